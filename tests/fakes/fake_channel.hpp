#pragma once
// In-memory stand-ins for the transport: channels that record what a command sends,
// a channel opener for calls, and an event sink that records broadcasts.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ipc/dispatcher.hpp"

namespace bv::test {

// Records every value sent, in order; safe to send from any thread.
class RecordingChannel : public ipc::Channel {
public:
  void send(const Json& value) override;
  bool gone() const override { return gone_.load(); }
  // Marks the channel's page as gone, as a reload would.
  void set_gone() { gone_ = true; }
  std::vector<Json> values() const;
  std::size_t size() const;
  // Waits until at least `n` values arrived; false on time-out.
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Json> values_;
  std::atomic<bool> gone_{false};
};

// Hands out channel handles for call arguments and opens them again in the dispatcher.
// Handles look like {"id": N}; anything else opens to null (an invalid handle).
class FakeChannels {
public:
  // Creates a channel and returns the handle to put under the argument's key.
  Json handle(const std::string& label);
  std::shared_ptr<RecordingChannel> channel(const std::string& label) const;
  ipc::ChannelOpener opener() const;

private:
  struct State {
    std::mutex mu;
    std::map<std::uint64_t, std::shared_ptr<RecordingChannel>> by_id;
    std::map<std::string, std::shared_ptr<RecordingChannel>> by_label;
    std::uint64_t next = 1;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Records every broadcast event as (name, payload), in order.
class RecordingEventSink : public ipc::EventSink {
public:
  void emit(std::string_view event, const Json& payload) override;
  std::vector<std::pair<std::string, Json>> events() const;

private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
};

}  // namespace bv::test
