#include "watchdog/worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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
// and never doubled: the worker refuses new jobs until it ends, then takes them again. The
// stuck work learns that it was given up, so a job that moves step by step can stop.
TEST(Worker, OverdueJobHoldsTheWorkerUntilItsThreadEnds) {
  Worker w;
  Gate gate;
  auto seen = std::make_shared<Seen>();
  auto saw_given_up = std::make_shared<std::atomic<bool>>(false);
  const Gate* g = &gate;
  ASSERT_TRUE(w.start(recorded(
      seen,
      [g, saw_given_up](const Deadline& d) {
        g->hold();
        saw_given_up->store(d.passed());
      },
      30ms)));
  EXPECT_TRUE(w.wait_and_take(10s));
  EXPECT_EQ(seen->events, std::vector<std::string>{"overdue"});
  auto started = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(w.busy()) << "attempt " << i;
    EXPECT_FALSE(w.start(recorded(seen, [started](const Deadline&) { ++*started; }, 10s)))
        << "attempt " << i;
    EXPECT_FALSE(w.take()) << "attempt " << i;
  }
  gate.open();
  ASSERT_TRUE(freed(w));
  EXPECT_TRUE(saw_given_up->load());
  EXPECT_EQ(started->load(), 0);
  EXPECT_EQ(seen->events, std::vector<std::string>{"overdue"}) << "finished never runs late";
  ASSERT_TRUE(w.start(recorded(seen, [started](const Deadline&) { ++*started; }, 10s)));
  EXPECT_TRUE(w.wait_and_take(10s));
  EXPECT_EQ(started->load(), 1);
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
