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

// A pipe whose ends are closed on exec and never block: the thread writes one byte per
// job, and the tick looks for it without waiting. pipe() and the
// flags are separate steps because macOS has no pipe2; no program can be started in
// between, since only the tick's thread starts programs and it is the one here.
bool make_pipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    const int flags = fcntl(fds[i], F_GETFL);
    if (fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0 || flags < 0 ||
        fcntl(fds[i], F_SETFL, flags | O_NONBLOCK) != 0) {
      close(fds[0]);
      close(fds[1]);
      return false;
    }
  }
  return true;
}

// Milliseconds from now until `t`, rounded up so that a wait that ends on time has
// really reached `t`; 0 when it has passed.
int ms_until(Clock::time_point t) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

void wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, timeout_ms) < 0 && errno == EINTR) {
  }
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

// One job as its thread holds it: it may outlive the Worker's interest in it.
struct JobState {
  std::function<void(const Deadline&)> work;
  Deadline deadline;
  std::atomic<bool> ended{false};
  explicit JobState(Clock::time_point at) : deadline(at) {}
};

}  // namespace

// What the worker's thread shares with the Worker. The thread owns it too, so a Worker
// may go while its thread is stuck in a job; the last owner closes the pipe.
struct Worker::Thread {
  std::mutex mutex;
  std::condition_variable wake;
  std::shared_ptr<JobState> next;  // handed over, not yet taken up by the thread
  bool quit = false;
  int done_read = -1;  // one byte per job whose work has returned
  int done_write = -1;
  ~Thread() {
    if (done_read >= 0) close(done_read);
    if (done_write >= 0) close(done_write);
  }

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
      job.reset();
      // The tick reads this byte before it hands over another job: the pipe never holds
      // more than one, and the write never waits.
      const char byte = 0;
      while (write(self->done_write, &byte, 1) < 0 && errno == EINTR) {
      }
    }
  }
};

struct Worker::Running {
  std::shared_ptr<JobState> job;
  std::function<void()> finished, overdue;
  // Overdue was taken: only the work's return is awaited.
  bool given_up = false;
  // The thread's byte for this job has been read.
  bool byte_read = false;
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
  int fds[2];
  if (!make_pipe(fds)) return false;
  thread->done_read = fds[0];
  thread->done_write = fds[1];
  try {
    // Never joined: a stuck job cannot be, and an idle thread ends with the process.
    std::thread([thread] { Thread::serve(thread); }).detach();
  } catch (...) {
    return false;  // `thread` closes the pipe
  }
  thread_ = std::move(thread);
  return true;
}

// The thread writes one byte when a job's work has returned, and only one job is
// outstanding at a time, so the byte read is the outstanding job's.
bool Worker::job_ended() {
  if (!running_->byte_read) {
    char byte;
    ssize_t n;
    while ((n = read(thread_->done_read, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) return false;
    running_->byte_read = true;
  }
  // The flag is set before the byte is written; reading it after the byte orders what
  // the work wrote before what `finished` reads.
  return running_->job->ended.load(std::memory_order_acquire);
}

void Worker::forget_if_ended() {
  if (running_ && running_->given_up && job_ended()) running_.reset();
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
  if (job_ended()) {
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
  while (!job_ended() && Clock::now() < until) wait_readable(thread_->done_read, ms_until(until));
  return take();
}

int Worker::ready_fd() {
  forget_if_ended();
  return running_ ? thread_->done_read : -1;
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
