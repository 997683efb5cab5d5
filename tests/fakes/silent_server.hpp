#pragma once
// A server on 127.0.0.1 that accepts every connection and never answers: what a client
// meets when the far end hangs. Connections stay open until the server goes.
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bv::fake {

class SilentServer {
public:
  SilentServer();  // listening once constructed
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int connections();  // accepted so far
  // Waits until at least `count` connections were accepted; false after `limit`.
  bool wait_for_connections(int count, std::chrono::milliseconds limit);

private:
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written on destruction to end the accept loop
  std::uint16_t port_ = 0;
  std::mutex mu_;  // guards accepted_ and open_
  std::condition_variable accepted_changed_;
  int accepted_ = 0;
  std::vector<int> open_;
  std::thread loop_;
};

}  // namespace bv::fake
