#include "watchdog/bounded_io.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace watchdog {
namespace {

// One operation: the helper thread runs it, records whether it returned, and closes the
// write end of its pipe when done; the hang-up on the read end is what the caller waits
// for.
struct Job {
  std::function<void()> op;
  std::atomic<bool> returned{false};
};

std::mutex gate;
// The read end of the pipe of an operation that overran and has not finished yet, or -1.
int stuck_fd = -1;

// A pipe whose ends are closed on exec. pipe() and the flag are two steps because macOS
// has no pipe2; no program can be started in between, since only the loop's thread
// starts programs and it is the one here.
bool make_pipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  if (fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  return true;
}

// Whether the write end of the pipe has been closed, waiting at most `bound` (zero: just
// look). Nothing is ever written, so any readiness is the hang-up.
bool finished(int fd, std::chrono::milliseconds bound) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    const long long ms = std::clamp<long long>(left.count(), 0, INT_MAX);
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(ms));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace

bool run_bounded(std::function<void()> op, std::chrono::milliseconds bound) {
  std::lock_guard<std::mutex> lock(gate);
  if (stuck_fd >= 0) {
    if (!finished(stuck_fd, std::chrono::milliseconds{0})) return false;
    close(stuck_fd);
    stuck_fd = -1;
  }

  int fds[2];
  if (!make_pipe(fds)) return false;
  auto job = std::make_shared<Job>();
  job->op = std::move(op);
  try {
    const int done_fd = fds[1];
    std::thread([job, done_fd] {
      try {
        job->op();
        job->returned.store(true, std::memory_order_release);
      } catch (...) {
      }
      job->op = nullptr;  // what op owns goes with it, on this thread
      close(done_fd);
    }).detach();
  } catch (...) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }

  if (!finished(fds[0], bound)) {
    stuck_fd = fds[0];
    return false;
  }
  close(fds[0]);
  return job->returned.load(std::memory_order_acquire);
}

}  // namespace watchdog
