#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "test_util.h"
#include "watchdog/log.h"
#include "watchdog/run.h"

namespace {

using namespace std::chrono_literals;
using watchdog_test::StdoutCapture;
using watchdog_test::TempTree;

std::string local_stamp(time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  return buf;
}

// Every event is one line: control bytes in a message, whoever chose them (a file name
// in the user's bundle, a reason phrase from the network), come out in a visible form,
// so no message can end its line early or forge another. Everything else passes as it is.
TEST(Log, WritesOneStampedLinePerMessage) {
  struct Case {
    std::string msg, shown;
  };
  const Case cases[] = {
      {"started", "started"},
      {"", ""},
      {"%s %n {} \\u00e9", "%s %n {} \\u00e9"},  // no formatting of any kind
      {"Gr\xc3\xbc\xc3\x9f"
       "e",
       "Gr\xc3\xbc\xc3\x9f"
       "e"},  // UTF-8 passes through as bytes
      {"agent not loaded for uid 501 \u2014 bootstrapping",
       "agent not loaded for uid 501 \u2014 bootstrapping"},  // 0x80 and 0x94 inside a character
      {"two\nlines", "two\\x0alines"},
      {"restored /A.app/x\n[2026-12-15 10:00:00] watchdog: Teardown complete. Booting self out.",
       "restored /A.app/x\\x0a[2026-12-15 10:00:00] watchdog: Teardown complete. Booting self out."},
      {"cr\rtab\tesc\x1b[2Jdel\x7fnul" + std::string(1, '\0') + "end",
       "cr\\x0dtab\\x09esc\\x1b[2Jdel\\x7fnul\\x00end"},
      // C1 controls in their UTF-8 form (NEL, CSI), not the same bytes inside other characters.
      {"nel\xc2\x85" "csi\xc2\x9b" "2J\xc2\xa0nbsp", "nel\\xc2\\x85csi\\xc2\\x9b2J\xc2\xa0nbsp"},
  };
  for (const Case& c : cases) {
    StdoutCapture out;
    time_t before = time(nullptr);
    watchdog::log(c.msg);
    time_t after = time(nullptr);
    std::string text = out.text();
    // The stamp is local time taken during the call; accept either second it spans.
    std::string expected_before = "[" + local_stamp(before) + "] watchdog: " + c.shown + "\n";
    std::string expected_after = "[" + local_stamp(after) + "] watchdog: " + c.shown + "\n";
    EXPECT_THAT(text, ::testing::AnyOf(expected_before, expected_after)) << c.msg;
  }
}

TEST(Log, FollowsTheLocalTimeZone) {
  std::string old_tz = getenv("TZ") ? getenv("TZ") : "";
  bool had_tz = getenv("TZ") != nullptr;
  // Three hours east of UTC, no daylight saving: the stamp must differ from UTC by 3 h.
  setenv("TZ", "XYZ-3", 1);
  tzset();
  std::string text;
  time_t before = time(nullptr);
  {
    StdoutCapture out;
    watchdog::log("zone");
    text = out.text();
  }
  if (had_tz) {
    setenv("TZ", old_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();

  time_t shifted = before + 3 * 3600;
  struct tm utc {};
  gmtime_r(&shifted, &utc);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H", &utc);
  EXPECT_EQ(text.substr(0, 14), "[" + std::string(buf)) << text;
}

// Logging must never fail its caller, whatever standard output has become.
TEST(Log, UnwritableStandardOutputDropsTheLine) {
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);  // as the daemon does at start

  int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  close(pipe_fds[0]);                                  // nobody reads: EPIPE
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);  // ENOSPC

  struct Case {
    const char* what;
    int fd;  // -1: standard output closed
  };
  const Case cases[] = {{"closed", -1}, {"broken pipe", pipe_fds[1]}, {"disk full", full}};
  for (const Case& c : cases) {
    if (c.what == std::string("disk full") && full < 0) continue;
    if (c.fd < 0) {
      close(STDOUT_FILENO);
    } else {
      dup2(c.fd, STDOUT_FILENO);
    }
    watchdog::log("dropped");
    dup2(saved, STDOUT_FILENO);
    SUCCEED() << c.what;  // reaching here is the assertion: no signal, no exception
  }
  close(pipe_fds[1]);
  if (full >= 0) close(full);
  close(saved);
  sigaction(SIGPIPE, &old, nullptr);
}

class Run : public ::testing::Test {
 protected:
  void TearDown() override {
    watchdog::set_run_timeout(watchdog::RUN_TIMEOUT);
    watchdog::set_runner({});
  }
};

TEST_F(Run, StatusOrLoggedFailure) {
  TempTree tree;
  std::string missing = tree / "missing";
  watchdog::set_run_timeout(300ms);
  struct Case {
    std::vector<std::string> cmd;
    int status;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {{"sh", "-c", "exit 0"}, 0, {}},
      {{"sh", "-c", "exit 3"}, 3, {}},  // a non-zero status is no failure of run
      {{"sh", "-c", "exit 1"}, 1, {}},
      {{"sh", "-c", "kill $$"}, 128 + SIGTERM, {}},
      {{missing, "-x"},
       1,
       {missing + " failed: cannot start " + missing + ": No such file or directory"}},
      {{"no-such-program-here"},
       1,
       {"no-such-program-here failed: cannot start no-such-program-here: No such file or "
        "directory"}},
      {{"sleep", "30"}, 1, {"sleep failed: sleep 30 timed out after 0.3 seconds"}},
  };
  for (const Case& c : cases) {
    StdoutCapture out;
    int status = watchdog::run(c.cmd);
    EXPECT_EQ(status, c.status) << c.cmd.front() << " " << c.cmd.back();
    EXPECT_EQ(out.messages(), c.log) << c.cmd.front() << " " << c.cmd.back();
  }
}

// The real runner keeps what the command wrote, up to RUN_OUTPUT_CAP; a failure is logged
// as for run.
TEST_F(Run, CapturingRunKeepsTheOutputUpToTheCap) {
  struct Case {
    std::vector<std::string> cmd;
    int status;
    std::string text;
    bool cut;
    std::vector<std::string> log;
  };
  const std::string over = "head -c " + std::to_string(watchdog::RUN_OUTPUT_CAP + 1) +
                           " /dev/zero | tr '\\0' x; exit 4";
  const Case cases[] = {
      {{"sh", "-c", "echo out; echo err >&2"}, 0, "out\n", false, {}},
      {{"sh", "-c", over}, 4, std::string(watchdog::RUN_OUTPUT_CAP, 'x'), true, {}},
      {{"no-such-program-here"},
       1,
       "",
       false,
       {"no-such-program-here failed: cannot start no-such-program-here: No such file or "
        "directory"}},
  };
  for (const Case& c : cases) {
    StdoutCapture log;
    watchdog::CommandOutput out;
    EXPECT_EQ(watchdog::run_capturing(c.cmd, out), c.status) << c.cmd.back();
    EXPECT_EQ(out.text, c.text) << c.cmd.back();
    EXPECT_EQ(out.cut, c.cut) << c.cmd.back();
    EXPECT_EQ(log.messages(), c.log) << c.cmd.back();
  }
}

TEST_F(Run, ReplacementRunnerStartsNothing) {
  TempTree tree;
  std::string marker = tree / "ran";
  std::vector<std::vector<std::string>> seen;
  watchdog::set_runner([&](const std::vector<std::string>& cmd) {
    seen.push_back(cmd);
    return 113;
  });
  std::vector<std::string> cmd{"touch", marker};
  EXPECT_EQ(watchdog::run(cmd), 113);
  EXPECT_EQ(seen, std::vector<std::vector<std::string>>{cmd});
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  // A capturing run goes to the same replacement while it has none of its own.
  watchdog::CommandOutput out{"left over", true};
  EXPECT_EQ(watchdog::run_capturing(cmd, out), 113);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(out.text, "");
  EXPECT_FALSE(out.cut);
  EXPECT_NE(access(marker.c_str(), F_OK), 0);

  watchdog::set_runner({});
  EXPECT_EQ(watchdog::run(cmd), 0);
  EXPECT_EQ(access(marker.c_str(), F_OK), 0);
}

}  // namespace
