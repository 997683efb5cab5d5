#pragma once
// The one owner of an open file descriptor.
#include <unistd.h>

#include <utility>

namespace bv {

// Owns one descriptor (or none: -1) and closes it when dropped or reset; a failed close
// is not reported, since the descriptor is gone either way. Moving hands the descriptor
// on and leaves none behind; copies are refused.
class FileDescriptor {
public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  // The descriptor, still owned here; -1 when none is held.
  int get() const { return fd_; }
  // Whether a descriptor is held (an open that failed leaves none).
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; the caller owns it from now on.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor now, if one is held.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

}  // namespace bv
