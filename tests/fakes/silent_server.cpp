/*
 * Listens on a loopback port and runs one thread that accepts connections and holds their
 * descriptors open without reading or writing. The thread polls the listener together with a pipe;
 * the destructor writes to the pipe, joins the thread and then closes the descriptors. The mutex
 * covers the count and the list, and each accept wakes the callers waiting for a number of
 * connections.
 */
#include "fakes/silent_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace bv::fake {

SilentServer::SilentServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so bind picks a free one and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("silent server could not listen");
  port_ = ntohs(addr.sin_port);
  loop_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Checked before accepting, so pending connections cannot delay the end.
      if (fds[1].revents) return;
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      open_.push_back(conn);
      ++accepted_;
      accepted_changed_.notify_all();
    }
  });
}

SilentServer::~SilentServer() {
  const char byte = 0;
  if (::write(wake_[1], &byte, 1) < 0) {
  }
  loop_.join();
  // No lock is needed: the only other user of the list has been joined.
  for (int fd : open_) ::close(fd);
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

int SilentServer::connections() {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

bool SilentServer::wait_for_connections(int count, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  return accepted_changed_.wait_for(lock, limit, [&] { return accepted_ >= count; });
}

}  // namespace bv::fake
