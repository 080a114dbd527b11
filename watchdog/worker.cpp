#include "watchdog/worker.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace watchdog {
namespace {

using Clock = Deadline::Clock;

// A pipe whose ends are closed on exec. pipe() and the flag are two steps because macOS
// has no pipe2; no program can be started in between, since only the tick's thread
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

// Milliseconds from now until `t`, rounded up so that a wait that ends on time has
// really reached `t`; 0 when it has passed.
int ms_until(Clock::time_point t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Nothing is ever written to a job's pipe, so any readiness of the read end is the
// hang-up that the end of its work causes.
bool hung_up(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  int n;
  while ((n = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
  }
  return n > 0;
}

// nanosleep rather than poll for the plain pause: a sleep call is how a test that moves
// a fake clock forward knows that the daemon is between ticks with nothing outstanding.
void sleep_until(Clock::time_point t) {
  for (;;) {
    const auto left = t - Clock::now();
    if (left <= Clock::duration::zero()) return;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    nanosleep(&ts, nullptr);
  }
}

// One job as the worker's thread holds it: it may outlive the Worker's interest in it.
struct JobState {
  std::function<void(const Deadline&)> work;
  Deadline deadline;
  std::atomic<bool> ended{false};
  int done_fd = -1;  // write end of the job's pipe: closed when the work has returned
  explicit JobState(Clock::time_point at) : deadline(at) {}
  ~JobState() {
    if (done_fd >= 0) close(done_fd);  // a job handed over to a thread that has gone
  }
};

}  // namespace

// What the worker's thread shares with the Worker. The thread owns it too, so a Worker
// may go while its thread is stuck in a job.
struct Worker::Thread {
  std::mutex mutex;
  std::condition_variable wake;
  std::shared_ptr<JobState> next;  // handed over, not yet taken up by the thread
  bool quit = false;

  // The thread's life. It waits on a condition variable without a time-out (one with a
  // time-out on the steady clock would hang under a faked clock), and holds the mutex
  // only to take up a job, never while one runs: the tick's hand-over never waits on a
  // job, and an idle thread holds no lock that anyone else could need.
  static void serve(const std::shared_ptr<Thread>& self) {
    for (;;) {
      std::shared_ptr<JobState> job;
      {
        std::unique_lock<std::mutex> lock(self->mutex);
        self->wake.wait(lock, [&self] { return self->next != nullptr || self->quit; });
        if (self->quit) return;
        job = std::move(self->next);
      }
      try {
        job->work(job->deadline);
      } catch (...) {
      }
      job->work = nullptr;  // what the work owns goes with it, now and on this thread
      job->ended.store(true, std::memory_order_release);
      close(job->done_fd);
      job->done_fd = -1;
    }
  }
};

struct Worker::Running {
  std::shared_ptr<JobState> job;
  int fd = -1;  // read end; hangs up when the work has returned
  std::function<void()> finished, overdue;
  bool given_up = false;  // overdue was taken; only the work's return is awaited

  bool ended() {
    if (!job->ended.load(std::memory_order_acquire) && !hung_up(fd, 0)) return false;
    // The flag is set before the pipe closes; reading it after the hang-up orders what
    // the work wrote before what `finished` reads.
    return job->ended.load(std::memory_order_acquire);
  }
  ~Running() {
    if (fd >= 0) close(fd);
  }
};

Worker::Worker() = default;

Worker::~Worker() {
  if (!thread_) return;
  {
    std::lock_guard<std::mutex> lock(thread_->mutex);
    thread_->quit = true;
  }
  thread_->wake.notify_one();
}

bool Worker::start_thread() {
  auto thread = std::make_shared<Thread>();
  try {
    // Never joined: a stuck job cannot be, and an idle thread ends with the process.
    std::thread([thread] { Thread::serve(thread); }).detach();
  } catch (...) {
    return false;
  }
  thread_ = std::move(thread);
  return true;
}

void Worker::forget_if_ended() {
  if (running_ && running_->given_up && running_->ended()) running_.reset();
}

bool Worker::busy() {
  forget_if_ended();
  return running_ != nullptr;
}

bool Worker::start(Job job) {
  if (busy()) return false;
  if (!thread_ && !start_thread()) return false;
  auto running = std::make_unique<Running>();
  running->job = std::make_shared<JobState>(Clock::now() + job.deadline);
  int fds[2];
  if (!make_pipe(fds)) return false;
  running->fd = fds[0];
  running->job->done_fd = fds[1];
  running->job->work = std::move(job.work);
  running->finished = std::move(job.finished);
  running->overdue = std::move(job.overdue);
  {
    std::lock_guard<std::mutex> lock(thread_->mutex);
    thread_->next = running->job;
  }
  thread_->wake.notify_one();
  running_ = std::move(running);
  return true;
}

bool Worker::take() {
  if (!running_) return false;
  if (running_->given_up) {
    forget_if_ended();
    return running_ == nullptr;
  }
  std::function<void()> handler;
  if (running_->ended()) {
    handler = std::move(running_->finished);
    running_.reset();  // free before the handler, which may start the next job
  } else if (running_->job->deadline.passed()) {
    running_->job->deadline.abandon();
    running_->given_up = true;
    handler = std::move(running_->overdue);
  } else {
    return false;
  }
  try {
    if (handler) handler();
  } catch (...) {
    // Handlers log their own failures; one that still throws must not end the loop.
  }
  return true;
}

bool Worker::wait_and_take(std::chrono::milliseconds bound) {
  if (!running_ || running_->given_up) return take();
  const Clock::time_point until = std::min(Clock::now() + bound, running_->job->deadline.at());
  while (!running_->ended() && Clock::now() < until) hung_up(running_->fd, ms_until(until));
  return take();
}

int Worker::ready_fd() {
  forget_if_ended();
  return running_ ? running_->fd : -1;
}

std::optional<Clock::time_point> Worker::due() {
  if (!running_ || running_->given_up) return std::nullopt;
  return running_->job->deadline.at();
}

Worker& user_files_worker() {
  static Worker* w = new Worker;  // never destroyed: a stuck thread may outlive main
  return *w;
}

Worker& bundle_worker() {
  static Worker* w = new Worker;
  return *w;
}

Worker& network_worker() {
  static Worker* w = new Worker;
  return *w;
}

void pause_taking_outcomes(std::initializer_list<Worker*> workers, Clock::time_point until,
                           const std::function<void()>& after_take) {
  std::vector<pollfd> fds;
  for (;;) {
    bool changed = false;
    for (Worker* w : workers) changed |= w->take();
    if (changed && after_take) after_take();

    fds.clear();
    Clock::time_point wake = until;
    for (Worker* w : workers) {
      if (int fd = w->ready_fd(); fd >= 0) fds.push_back({fd, POLLIN, 0});
      if (auto d = w->due()) wake = std::min(wake, *d);
    }
    if (fds.empty()) {
      sleep_until(until);
      return;
    }
    if (Clock::now() >= until) return;
    while (poll(fds.data(), fds.size(), ms_until(wake)) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace watchdog
