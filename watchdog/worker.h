// Workers for the jobs that may wait on something the console user controls: files in
// their home, the agent's bundle and the folder it sits in, the network between the
// daemon and the service. Any of these can hold a system call for as long as the user
// likes (a FUSE or network file system that never answers, a router that paces the
// service's bytes), and on Linux and macOS a thread waiting there cannot be woken. The
// tick's thread must never be that thread: it starts the job on a worker, goes on with
// its other jobs (above all the agent check), and takes the outcome later.
//
// A worker has one thread of its own, started with its first job and kept between jobs,
// so that a job costs a hand-over and a wake-up, not a thread. It runs one job at a time.
// A job has a whole-job deadline; once it has passed, the tick takes the job as failed
// even if the thread is still stuck, and the worker refuses new jobs until the stuck job
// returns, after which the same thread serves the next one. So a stalling file system or
// network costs that one thread, never a pile of them, and no new thread is started in
// its place: a second thread would meet the same stalled mount or network and make every
// later job wait out its own bound there instead of being refused at once. What follows
// from an outcome (log lines, reports, the hosts policy, the guard) runs on the tick's
// thread, in the job's `finished` or `overdue` handler, so process-wide state stays
// single-threaded.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>

namespace watchdog {

// What a job's work can ask while it runs: whether the tick has stopped waiting for it.
// A job that moves step by step (a tree walk, a transfer loop) checks between steps and
// ends early, leaving nothing half done in place; a step stuck in the kernel cannot.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Deadline(Clock::time_point at) : at_(at) {}
  // True once the deadline has passed or the tick has given the job up.
  bool passed() const { return abandoned_.load(std::memory_order_relaxed) || Clock::now() >= at_; }
  Clock::time_point at() const { return at_; }
  void abandon() { abandoned_.store(true, std::memory_order_relaxed); }

 private:
  Clock::time_point at_;
  std::atomic<bool> abandoned_{false};
};

struct Job {
  // Runs on the worker's thread. It may outlive the tick's interest in it, so it owns
  // whatever it touches (captures by value or through a shared_ptr). An exception counts
  // as the job having finished; the work must record its own failures for `finished`.
  std::function<void(const Deadline& deadline)> work;
  // Runs on the tick's thread once the work has returned within the deadline; what the
  // work wrote is then visible.
  std::function<void()> finished;
  // Runs on the tick's thread, instead of `finished`, when the deadline passed first.
  std::function<void()> overdue;
  std::chrono::milliseconds deadline{0};
};

class Worker {
 public:
  Worker();
  // Lets the thread go: an idle one ends at once, a stuck one when its job returns. The
  // outcome of an outstanding job is dropped. Never waits.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Hands `job` to the worker's thread, starting that thread first if the worker has none
  // yet. False, without starting the job, while an earlier job is outstanding (running,
  // or finished but not yet taken, or given up but still stuck) or when no thread can be
  // had (a later start tries again).
  bool start(Job job);

  // Whether a job is outstanding: start() would refuse.
  bool busy();

  // Takes the outcome of the outstanding job if it has one now: runs `finished` when its
  // work has returned, or `overdue` once its deadline has passed; lets go of a job that
  // was given up once its thread has ended. Never waits. Answers whether anything changed.
  bool take();

  // Waits at most `bound` for the outstanding job's work to return, then takes what there
  // is to take. For callers that need the answer within the tick and can live without it.
  bool wait_and_take(std::chrono::milliseconds bound);

  // For a caller that waits on several workers at once (the pause between ticks): the
  // descriptor that turns readable when the outstanding job's work returns, or -1 when
  // there is nothing to wait for; and when its deadline passes, if it has yet to be taken.
  int ready_fd();
  std::optional<Deadline::Clock::time_point> due();

 private:
  struct Thread;
  struct Running;
  bool start_thread();
  void forget_if_ended();
  std::shared_ptr<Thread> thread_;
  std::unique_ptr<Running> running_;
};

// The daemon's workers, one per kind of thing the user controls, so that a job stuck on
// one never makes another count as absent or failed.
Worker& user_files_worker();  // reads (and the one removal) of the user's state files
Worker& bundle_worker();      // status calls, walks and copies of the agent's bundle
Worker& network_worker();     // calls of the service

// The pause between ticks: waits until `until`, taking the outcomes of `workers` as they
// come, so that an answer is acted on as soon as it arrives while the tick keeps its
// pace. `after_take` runs after every round in which a worker changed (a handler ran or
// a stuck job ended), to start work that waited for a free worker. Once no worker has a
// job outstanding, the rest of the pause is a plain sleep.
void pause_taking_outcomes(std::initializer_list<Worker*> workers,
                           Deadline::Clock::time_point until,
                           const std::function<void()>& after_take = {});

}  // namespace watchdog
