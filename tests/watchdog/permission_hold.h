// A fanotify permission listener that stops a call of the code under test at an exact
// point while the test changes the file system under it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace watchdog_test {

// Calls `act` at each permission event of `mask` (an open, a read) on `path` by anyone,
// before that call goes on: a fanotify permission listener holds it until `act` has
// returned, which puts what `act` does at an exact point of the code under test. `act`
// answers whether to go on being called; every event is counted.
class PermissionHold {
 public:
  PermissionHold(const std::string& path, uint64_t mask, std::function<bool()> act)
      : act_(std::move(act)) {
    fan_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (fan_ < 0) return;
    if (fanotify_mark(fan_, FAN_MARK_ADD, mask, AT_FDCWD, path.c_str()) != 0) {
      ADD_FAILURE() << "fanotify_mark " << path << ": " << std::strerror(errno);
    }
    stop_ = eventfd(0, EFD_CLOEXEC);
    listener_ = std::thread([this] { listen(); });
  }
  ~PermissionHold() {
    if (fan_ < 0) return;
    uint64_t one = 1;
    (void)write(stop_, &one, sizeof one);
    listener_.join();
    close(stop_);
    close(fan_);
  }
  PermissionHold(const PermissionHold&) = delete;
  PermissionHold& operator=(const PermissionHold&) = delete;

  // False where this system does not permit permission events (the test then skips).
  bool usable() const { return fan_ >= 0; }
  int events() const { return events_; }

 private:
  void listen() {
    bool acting = true;
    std::array<pollfd, 2> fds{{{fan_, POLLIN, 0}, {stop_, POLLIN, 0}}};
    while (poll(fds.data(), fds.size(), -1) > 0 && !(fds[1].revents & POLLIN)) {
      alignas(fanotify_event_metadata) char buf[4096];
      ssize_t n = read(fan_, buf, sizeof buf);
      if (n <= 0) continue;
      auto* ev = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (; FAN_EVENT_OK(ev, n); ev = FAN_EVENT_NEXT(ev, n)) {
        ++events_;
        if (acting) acting = act_();
        fanotify_response r{ev->fd, FAN_ALLOW};
        (void)write(fan_, &r, sizeof r);
        close(ev->fd);
      }
    }
  }

  std::function<bool()> act_;
  int fan_ = -1;
  int stop_ = -1;
  std::atomic<int> events_{0};
  std::thread listener_;
};

// `act` while the first open of `path` (a file or a directory) waits for it.
struct OnFirstOpen : PermissionHold {
  OnFirstOpen(const std::string& path, std::function<void()> act)
      : PermissionHold(path, FAN_OPEN_PERM | FAN_ONDIR, [act = std::move(act)] {
          act();
          return false;
        }) {}
};

}  // namespace watchdog_test
