// The one owner of a C-runtime descriptor that every library of the tree uses: the hosts
// library and the daemon both hold files open across calls that may throw.
#pragma once

#include <utility>

namespace process {

// Closes a C-runtime descriptor and ignores the result (for cleanup paths, where nothing
// useful can follow a failed close).
void close_quietly(int fd) noexcept;

// Move-only owner of a C-runtime descriptor (POSIX open, Windows _open/_wopen).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) close_quietly(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace process
