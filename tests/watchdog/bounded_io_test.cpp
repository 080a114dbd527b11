#include "watchdog/bounded_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "test_util.h"
#include "watchdog/state_files.h"
#include "watchdog/teardown.h"

namespace {

using namespace std::chrono_literals;
using watchdog::BoundedEnd;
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
  EXPECT_EQ(run_bounded([seen] { *seen = 42; }).end, BoundedEnd::RETURNED);
  EXPECT_EQ(*seen, 42);  // what the operation did is visible to the caller
  // A throw is an answer (a file that could not be read), not a file system that is silent.
  const watchdog::Bounded threw = run_bounded([] { throw std::runtime_error("failed read"); });
  EXPECT_EQ(threw.end, BoundedEnd::THREW);
  EXPECT_FALSE(threw);
  EXPECT_TRUE(threw.answered());
  EXPECT_TRUE(run_bounded([] {}));  // a throw leaves nothing stuck behind
}

// An operation that overran, and one refused behind it, did not answer: nothing is known.
TEST(RunBounded, OverrunAndRefusalAreUnanswered) {
  Gate gate;
  const watchdog::Bounded overran = run_bounded(gate.waiter(), 20ms);
  const watchdog::Bounded refused = run_bounded([] {});
  gate.open();
  ASSERT_TRUE(drained());
  for (const auto& [name, b] : {std::pair{"overran", overran}, std::pair{"refused", refused}}) {
    EXPECT_EQ(b.end, BoundedEnd::UNANSWERED) << name;
    EXPECT_FALSE(b.answered()) << name;
  }
}

// While the user's file system does not answer, each state file reads as its last answered
// reading found it: a slow home neither signs the user out nor withdraws a due request.
// A file that answered "absent" (missing, not the user's, a falsy value) stays absent, a
// process that never had an answer knows nothing, and another state directory (another
// console user) starts from nothing. Once the file system answers again, it counts as it is.
TEST(StateReadings, UnansweredReadingKeepsTheLastAnswer) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // session.json at the answered reading; nullopt: none
    bool read_before;                   // false: no reading answered before the stall
    bool other_dir;                     // the stalled reading is of another state directory
    bool roots_file;                    // the file read before belongs to root, not the user
    std::optional<std::string> token;   // session_token while the file system is silent
    bool signed_out = false;  // then session.json is deleted and read again before the stall
  };
  const std::string a = R"({"token": "a"})";
  const Case cases[] = {
      {"signed in before", a, true, false, false, "a"},
      {"a token of every kind of character", R"({"token": "\u00e9\t\"q\" \ud83d\ude00"})", true,
       false, false, "\xc3\xa9\t\"q\" \xf0\x9f\x98\x80"},
      {"nothing read yet", a, false, false, false, std::nullopt},
      {"no file before", std::nullopt, true, false, false, std::nullopt},
      {"falsy token before", R"({"token": ""})", true, false, false, std::nullopt},
      {"root's file before", a, true, false, true, std::nullopt},
      {"another user's directory", a, true, true, false, std::nullopt},
      {"signed in, then signed out before", a, true, false, false, std::nullopt, true},
  };
  const uid_t user = watchdog_test::state_user();
  for (const Case& c : cases) {
    if (c.roots_file && geteuid() != 0) continue;  // giving a file to root needs root
    TempTree tree;
    const watchdog::UserDir dir{user, tree.path()};
    const watchdog::UserDir other{user, tree / "other"};
    watchdog::forget_state_readings();
    watchdog::set_disable_clock([] { return 1000.0; });
    if (c.before) tree.write_user("session.json", *c.before, c.roots_file ? 0 : user);
    tree.write_user("disable_request.json", R"({"unlock_at": 5})");
    if (c.read_before) {
      watchdog::session_token(dir);
      EXPECT_TRUE(watchdog::disable_is_due(dir)) << c.name;
    }
    if (c.signed_out) {
      std::filesystem::remove(tree / "session.json");
      EXPECT_FALSE(watchdog::session_token(dir)) << c.name;
    }
    // Now the file system holds every call: the files change without the daemon seeing it.
    tree.write_user("session.json", R"({"token": "b"})");
    std::filesystem::remove(tree / "disable_request.json");
    Gate gate;
    EXPECT_FALSE(run_bounded(gate.waiter(), 20ms)) << c.name;
    const watchdog::UserDir& asked = c.other_dir ? other : dir;
    std::optional<json::Value> token = watchdog::session_token(asked);
    EXPECT_EQ(token ? std::optional<std::string>(token->as_string()) : std::nullopt, c.token)
        << c.name;
    EXPECT_EQ(watchdog::disable_is_due(asked), c.read_before && !c.other_dir) << c.name;
    gate.open();
    ASSERT_TRUE(drained()) << c.name;
    // Answered again: what the files now hold.
    token = watchdog::session_token(dir);
    EXPECT_EQ(token ? token->as_string() : "-", "b") << c.name;
    EXPECT_FALSE(watchdog::disable_is_due(dir)) << c.name;
    watchdog::set_disable_clock(nullptr);
  }
  watchdog::forget_state_readings();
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
    EXPECT_FALSE(watchdog::read_json(good, geteuid())) << "attempt " << i;
  }
  EXPECT_EQ(started->load(), 0);
  gate.open();
  ASSERT_TRUE(drained());
  EXPECT_TRUE(watchdog::read_json(good, geteuid()));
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
