#pragma once
// A small memory file system mounted for one test, that the test can fill up, free again
// or turn read-only. Mounting needs a mount namespace of the test's own (the CTest entry
// runs the suites under `unshare`, which sets BV_OWN_MOUNT_NAMESPACE); elsewhere
// `available()` is false and the test skips.
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_support.hpp"

namespace bv::test {

class SmallDisk {
public:
  static bool available() { return std::getenv("BV_OWN_MOUNT_NAMESPACE") != nullptr; }

  explicit SmallDisk(std::size_t bytes) {
    std::filesystem::create_directories(root());
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", root().c_str(), "tmpfs", 0, options.c_str()) != 0)
      error_ = std::string("mount: ") + std::strerror(errno);
  }
  ~SmallDisk() { ::umount2(root().c_str(), MNT_DETACH); }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Empty when the file system is mounted, else why not.
  const std::string& error() const { return error_; }
  std::filesystem::path root() const { return tmp_ / "disk"; }

  // Writes a filler file until the disk holds no free byte.
  void fill(const std::string& name = "filler") const {
    std::ofstream out(root() / name, std::ios::binary);
    const std::string block(64 * 1024, 'f');
    while (out.write(block.data(), block.size())) {
    }
    // The last partial block: byte by byte up to the end.
    out.clear();
    while (out.put('f') && out.flush()) {
    }
  }
  void free(const std::string& name = "filler") const { std::filesystem::remove(root() / name); }

  // Remounts the disk read-only.
  bool read_only() const {
    return ::mount(nullptr, root().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

private:
  TempDir tmp_;
  std::string error_;
};

}  // namespace bv::test
