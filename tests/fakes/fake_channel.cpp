/*
 * Sent values and events are stored under a mutex and handed out as copies, so a test can inspect
 * them while other threads still send. The number in a handle leads the opener to the same channel
 * the test finds by label.
 */
#include "fakes/fake_channel.hpp"

namespace bv::test {

void RecordingChannel::send(const Json& value) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    values_.push_back(value);
  }
  cv_.notify_all();
}

std::vector<Json> RecordingChannel::values() const {
  std::lock_guard<std::mutex> lock(mu_);
  return values_;
}

std::size_t RecordingChannel::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return values_.size();
}

bool RecordingChannel::wait_for(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The count is tested before any waiting, so values that have already arrived return true at
  // once.
  return cv_.wait_for(lock, timeout, [&] { return values_.size() >= n; });
}

Json FakeChannels::handle(const std::string& label) {
  auto ch = std::make_shared<RecordingChannel>();
  std::lock_guard<std::mutex> lock(state_->mu);
  std::uint64_t id = state_->next++;
  state_->by_id[id] = ch;
  // A reused label points to the newest channel, while the older handle still opens its own.
  state_->by_label[label] = ch;
  return Json{{"id", id}};
}

std::shared_ptr<RecordingChannel> FakeChannels::channel(const std::string& label) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->by_label.find(label);
  return it == state_->by_label.end() ? nullptr : it->second;
}

ipc::ChannelOpener FakeChannels::opener() const {
  // Shares ownership of the state, so the opener outlives this object and sees channels added
  // later.
  return [state = state_](const Json& handle) -> ipc::ChannelPtr {
    if (!handle.is_object() || !handle.contains("id") || !handle["id"].is_number_unsigned())
      return nullptr;
    std::lock_guard<std::mutex> lock(state->mu);
    auto it = state->by_id.find(handle["id"].get<std::uint64_t>());
    return it == state->by_id.end() ? nullptr : it->second;
  };
}

void RecordingEventSink::emit(std::string_view event, const Json& payload) {
  std::lock_guard<std::mutex> lock(mu_);
  events_.emplace_back(std::string(event), payload);
}

std::vector<std::pair<std::string, Json>> RecordingEventSink::events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return events_;
}

}  // namespace bv::test
