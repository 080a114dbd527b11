#include "watchdog/bounded_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "test_util.h"
#include "watchdog/state_files.h"

namespace {

using namespace std::chrono_literals;
using watchdog::run_bounded;
using watchdog_test::TempTree;

// A pipe whose read end blocks an operation until the test writes to it: a stand-in for
// a file system that does not answer.
struct Gate {
  int fds[2] = {-1, -1};
  Gate() {
    if (pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
  }
  ~Gate() {
    close(fds[0]);
    close(fds[1]);
  }
  // An operation that waits for open(); it owns nothing of the test but the number.
  std::function<void()> waiter() const {
    const int fd = fds[0];
    return [fd] {
      char c;
      while (read(fd, &c, 1) < 0 && errno == EINTR) {
      }
    };
  }
  void open() const { ASSERT_EQ(write(fds[1], "x", 1), 1); }
};

// Waits until an earlier stuck operation has been seen to end; the answer only says
// whether that happened before the test's own time-out.
bool drained() {
  for (int i = 0; i < 2000; ++i) {
    if (run_bounded([] {})) return true;
    usleep(1000);
  }
  return false;
}

TEST(RunBounded, OutcomeOfAnOperationThatEnds) {
  auto seen = std::make_shared<int>(0);
  EXPECT_TRUE(run_bounded([seen] { *seen = 42; }));
  EXPECT_EQ(*seen, 42);  // what the operation did is visible to the caller
  EXPECT_FALSE(run_bounded([] { throw std::runtime_error("failed read"); }));
  EXPECT_TRUE(run_bounded([] {}));  // a throw leaves nothing stuck behind
}

// One operation that overran holds the way: later ones are refused without being
// started (no pile of stuck threads), reads of good files count as absent, and all of
// it ends once the stuck one does.
TEST(RunBounded, StuckOperationRefusesOthersUntilItEnds) {
  TempTree tree;
  const std::string good = tree.write("session.json", R"({"token": "t"})");
  Gate gate;
  auto started = std::make_shared<std::atomic<int>>(0);
  EXPECT_FALSE(run_bounded(gate.waiter(), 50ms));
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(run_bounded([started] { ++*started; })) << "attempt " << i;
    EXPECT_FALSE(watchdog::read_json(good)) << "attempt " << i;
  }
  EXPECT_EQ(started->load(), 0);
  gate.open();
  ASSERT_TRUE(drained());
  EXPECT_TRUE(watchdog::read_json(good));
}

// Leaving the process while an operation is stuck, as the teardown does (a return from
// main is exit()): it may neither wait for the helper thread nor end in std::terminate
// or a crash in the static destructors.
TEST(RunBounded, ProcessExitsNormallyWithAStuckOperation) {
  Gate gate;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) std::exit(run_bounded(gate.waiter(), 20ms) ? 3 : 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "status " << status;
}

}  // namespace
