#include "watchdog/worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "watchdog/bounded_io.h"

namespace {

using namespace std::chrono_literals;
using watchdog::Deadline;
using watchdog::Job;
using watchdog::Worker;
using Clock = Deadline::Clock;

// A pipe whose read end holds a job until the test opens it: a stand-in for a file system
// or a network peer that does not answer.
struct Gate {
  int fds[2] = {-1, -1};
  Gate() {
    if (pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
  }
  ~Gate() {
    close(fds[0]);
    close(fds[1]);
  }
  void hold() const {
    char c;
    while (read(fds[0], &c, 1) < 0 && errno == EINTR) {
    }
  }
  void open() const { ASSERT_EQ(write(fds[1], "x", 1), 1); }
};

// What the handlers of one job saw, in order.
struct Seen {
  std::vector<std::string> events;
};

Job recorded(std::shared_ptr<Seen> seen, std::function<void(const Deadline&)> work,
             std::chrono::milliseconds deadline) {
  Job job;
  job.work = std::move(work);
  job.finished = [seen] { seen->events.push_back("finished"); };
  job.overdue = [seen] { seen->events.push_back("overdue"); };
  job.deadline = deadline;
  return job;
}

// Waits (for the test's own sake, not as an assertion) until the worker lets go of a job
// whose thread has ended.
bool freed(Worker& w) {
  for (int i = 0; i < 5000; ++i) {
    w.take();
    if (!w.busy()) return true;
    usleep(1000);
  }
  return false;
}

// The process's threads as the kernel lists them. Threads of other tests' workers may end
// meanwhile, never start: a count can only be asserted not to grow.
long thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return std::distance(begin(tasks), end(tasks));
}

bool thread_alive(pid_t tid) {
  return std::filesystem::exists("/proc/self/task/" + std::to_string(tid));
}

// Waits (for the test's own sake) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) return true;
    usleep(1000);
  }
  return false;
}

TEST(Worker, FinishedJobIsTakenOnceWithWhatItWrote) {
  Worker w;
  auto seen = std::make_shared<Seen>();
  auto result = std::make_shared<int>(0);
  Job job = recorded(seen, [result](const Deadline&) { *result = 42; }, 10s);
  job.finished = [seen, result] { seen->events.push_back("finished " + std::to_string(*result)); };
  ASSERT_TRUE(w.start(std::move(job)));
  EXPECT_FALSE(w.start(recorded(seen, [](const Deadline&) {}, 10s))) << "one job at a time";
  EXPECT_TRUE(w.wait_and_take(10s));
  EXPECT_EQ(seen->events, std::vector<std::string>{"finished 42"});
  EXPECT_FALSE(w.busy());
  EXPECT_FALSE(w.take()) << "nothing left to take";

  // A work that throws has ended all the same and frees the worker.
  seen->events.clear();
  ASSERT_TRUE(w.start(recorded(seen, [](const Deadline&) { throw std::runtime_error("x"); }, 10s)));
  EXPECT_TRUE(w.wait_and_take(10s));
  EXPECT_EQ(seen->events, std::vector<std::string>{"finished"});
  EXPECT_FALSE(w.busy());
}

// A job stuck past its deadline is taken as overdue once; its thread is never waited for
// and never doubled: the worker refuses new jobs until the stuck work returns, starts no
// thread in its place, then takes jobs again on the same thread. The stuck work learns
// that it was given up, so a job that moves step by step can stop.
TEST(Worker, OverdueJobHoldsTheWorkerUntilItsWorkReturns) {
  Worker w;
  Gate gate;
  auto seen = std::make_shared<Seen>();
  auto saw_given_up = std::make_shared<std::atomic<bool>>(false);
  auto stuck_on = std::make_shared<std::atomic<pid_t>>(0);
  const Gate* g = &gate;
  ASSERT_TRUE(w.start(recorded(
      seen,
      [g, saw_given_up, stuck_on](const Deadline& d) {
        stuck_on->store(gettid());
        g->hold();
        saw_given_up->store(d.passed());
      },
      30ms)));
  EXPECT_TRUE(w.wait_and_take(10s));
  EXPECT_EQ(seen->events, std::vector<std::string>{"overdue"});
  const long threads_while_stuck = thread_count();
  auto started = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(w.busy()) << "attempt " << i;
    EXPECT_FALSE(w.start(recorded(seen, [started](const Deadline&) { ++*started; }, 10s)))
        << "attempt " << i;
    EXPECT_FALSE(w.take()) << "attempt " << i;
  }
  EXPECT_LE(thread_count(), threads_while_stuck) << "no thread in the stuck one's place";
  gate.open();
  ASSERT_TRUE(freed(w));
  EXPECT_TRUE(saw_given_up->load());
  EXPECT_EQ(started->load(), 0);
  EXPECT_EQ(seen->events, std::vector<std::string>{"overdue"}) << "finished never runs late";
  auto ran_on = std::make_shared<std::atomic<pid_t>>(0);
  ASSERT_TRUE(w.start(recorded(
      seen,
      [started, ran_on](const Deadline&) {
        ran_on->store(gettid());
        ++*started;
      },
      10s)));
  EXPECT_TRUE(w.wait_and_take(10s));
  EXPECT_EQ(started->load(), 1);
  EXPECT_EQ(ran_on->load(), stuck_on->load()) << "the thread that was stuck serves again";
}

// A steady tick hands each worker a job or two: each must cost a hand-over, not a thread.
// Every job runs on the one thread the worker started with its first (the kernel's thread
// id, which a new thread would not share), and a worker that goes lets its idle thread end.
TEST(Worker, RunsEveryJobOnTheOneThreadItKeeps) {
  auto ran_on = std::make_shared<std::vector<pid_t>>();
  pid_t tid = 0;
  {
    Worker w;
    long threads_after_first = 0;
    for (int i = 0; i < 20; ++i) {
      Job job;
      job.work = [ran_on](const Deadline&) { ran_on->push_back(gettid()); };
      job.deadline = 10s;
      ASSERT_TRUE(w.start(std::move(job))) << "job " << i;
      ASSERT_TRUE(w.wait_and_take(10s)) << "job " << i;
      if (i == 0) threads_after_first = thread_count();
    }
    EXPECT_LE(thread_count(), threads_after_first);
    ASSERT_EQ(ran_on->size(), 20u);
    tid = ran_on->front();
    EXPECT_NE(tid, gettid()) << "jobs never run on the caller's thread";
    for (size_t i = 0; i < ran_on->size(); ++i) EXPECT_EQ((*ran_on)[i], tid) << "job " << i;
  }
  EXPECT_TRUE(eventually([tid] { return !thread_alive(tid); }))
      << "the idle thread of a worker gone";
}

// What a job's work owns, as a descriptor would be: closing one on the user's file system
// may wait as long as a read, so it must close on the worker's thread, not the tick's.
struct Owned {
  std::shared_ptr<std::atomic<pid_t>> released_on;
  explicit Owned(std::shared_ptr<std::atomic<pid_t>> on) : released_on(std::move(on)) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { released_on->store(gettid()); }
};

// The thread outlives its jobs, so what a job's work owns must not live on in it until
// the next job, nor be released on the tick's thread: it is gone, on the worker's thread,
// when the outcome is taken, and for a job given up, by the time the worker is free again.
TEST(Worker, WhatAJobOwnsGoesWithItsWorkOnItsThread) {
  Worker w;
  auto released_on = std::make_shared<std::atomic<pid_t>>(0);
  auto seen_when_taken = std::make_shared<pid_t>(0);
  Job job;
  job.work = [owned = std::make_shared<Owned>(released_on)](const Deadline&) {};
  job.finished = [released_on, seen_when_taken] { *seen_when_taken = released_on->load(); };
  job.deadline = 10s;
  ASSERT_TRUE(w.start(std::move(job)));
  ASSERT_TRUE(w.wait_and_take(10s));
  EXPECT_NE(*seen_when_taken, 0) << "finished";
  EXPECT_NE(*seen_when_taken, gettid()) << "finished";

  Gate gate;
  const Gate* g = &gate;
  auto stuck_released_on = std::make_shared<std::atomic<pid_t>>(0);
  Job stuck;
  stuck.work = [g, owned = std::make_shared<Owned>(stuck_released_on)](const Deadline&) {
    g->hold();
  };
  stuck.deadline = 30ms;
  ASSERT_TRUE(w.start(std::move(stuck)));
  ASSERT_TRUE(w.wait_and_take(10s));
  EXPECT_EQ(stuck_released_on->load(), 0) << "the stuck work still runs";
  gate.open();
  ASSERT_TRUE(freed(w));
  EXPECT_NE(stuck_released_on->load(), 0) << "given up";
  EXPECT_NE(stuck_released_on->load(), gettid()) << "given up";
}

// The pause between ticks: outcomes are taken as they come, an overdue job at its deadline
// (well before the pause ends), and the pause still lasts until its end; after_take runs
// after each change.
TEST(Worker, PauseTakesOutcomesAsTheyCome) {
  Worker quick, stuck;
  Gate gate;
  auto seen = std::make_shared<Seen>();
  const Gate* g = &gate;
  const auto until = Clock::now() + 1s;
  Job q = recorded(seen, [](const Deadline&) {}, 10s);
  q.finished = [seen] { seen->events.push_back("quick finished"); };
  Job s = recorded(seen, [g](const Deadline&) { g->hold(); }, 100ms);
  s.overdue = [seen, until] {
    seen->events.push_back(Clock::now() < until ? "stuck overdue" : "stuck overdue at the end");
  };
  ASSERT_TRUE(quick.start(std::move(q)));
  ASSERT_TRUE(stuck.start(std::move(s)));
  int rounds = 0;
  watchdog::pause_taking_outcomes({&quick, &stuck}, until, [&rounds] { ++rounds; });
  EXPECT_GE(Clock::now(), until);
  std::sort(seen->events.begin(), seen->events.end());  // a busy machine may take both at once
  EXPECT_EQ(seen->events, (std::vector<std::string>{"quick finished", "stuck overdue"}));
  EXPECT_TRUE(rounds == 1 || rounds == 2) << rounds;
  EXPECT_FALSE(quick.busy());
  EXPECT_TRUE(stuck.busy());
  gate.open();
  EXPECT_TRUE(freed(stuck));
}

// A job whose work has ended is outstanding until its outcome is taken, however long that
// takes: the worker stays busy, and the next pause runs its `finished`, once.
TEST(Worker, AnEndedJobKeepsItsOutcomeUntilTaken) {
  Worker w;
  auto seen = std::make_shared<Seen>();
  ASSERT_TRUE(w.start(recorded(seen, [](const Deadline&) {}, 10s)));
  pollfd ended{w.ready_fd(), POLLIN, 0};  // turns readable once the work has returned
  ASSERT_EQ(poll(&ended, 1, 10000), 1);
  for (int look = 0; look < 2; ++look) {
    EXPECT_TRUE(w.busy()) << "look " << look;
    EXPECT_GE(w.ready_fd(), 0) << "look " << look;
    EXPECT_FALSE(w.start(recorded(seen, [](const Deadline&) {}, 10s))) << "look " << look;
  }
  EXPECT_EQ(seen->events, std::vector<std::string>{});
  watchdog::pause_taking_outcomes({&w}, Clock::now() + 10ms);
  EXPECT_EQ(seen->events, std::vector<std::string>{"finished"});
  EXPECT_FALSE(w.busy());
  watchdog::pause_taking_outcomes({&w}, Clock::now() + 10ms);
  EXPECT_EQ(seen->events, std::vector<std::string>{"finished"});
}

// A bounded read of the user's files: while one is stuck, the next is refused at once
// rather than waited on for its own bound (the 5 s here is a correctness margin against a
// wait of 60 s, not a speed goal).
TEST(RunBounded, RefusesAtOnceWhileAnEarlierOperationIsStuck) {
  Gate gate;
  const Gate* g = &gate;
  EXPECT_FALSE(watchdog::run_bounded([g] { g->hold(); }, 20ms));
  const auto before = Clock::now();
  EXPECT_FALSE(watchdog::run_bounded([] {}, 60s));
  EXPECT_LT(Clock::now() - before, 5s);
  gate.open();
  ASSERT_TRUE(freed(watchdog::user_files_worker()));
  EXPECT_TRUE(watchdog::run_bounded([] {}, 60s));
}

}  // namespace
