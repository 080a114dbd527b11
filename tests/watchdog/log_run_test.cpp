#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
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
      // The edges of that range, U+0080 and U+009F; U+00A0 just above it, and a lead byte
      // that ends the message.
      {"\xc2\x80" "first\xc2\x9f" "last\xc2\xa0" "after\xc2",
       "\\xc2\\x80first\\xc2\\x9flast\xc2\xa0" "after\xc2"},
  };
  for (const Case& c : cases) {
    std::string text;
    time_t before, after;
    {
      // A failure is reported once the capture is over, where it can be seen.
      StdoutCapture out;
      before = time(nullptr);
      watchdog::log(c.msg);
      after = time(nullptr);
      text = out.text();
    }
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

// The messages of the log lines in `text`.
std::vector<std::string> messages_in(const std::string& text) {
  static const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] watchdog: (.*)\n)");
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

std::string read_fd(int fd) {
  std::string text;
  char buf[4096];
  for (off_t at = 0;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
}

std::string read_path(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text = read_fd(fd);
  close(fd);
  return text;
}

// Standard output and error on the log file, as launchd leaves them, for the time of a
// case; put back before anything is asserted, since the test's own output goes there too.
class LogOnFile {
 public:
  explicit LogOnFile(const std::string& path) {
    saved_out_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    saved_err_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    fflush(stdout);
    fflush(stderr);
    dup2(fd, STDOUT_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~LogOnFile() { restore(); }
  LogOnFile(const LogOnFile&) = delete;
  LogOnFile& operator=(const LogOnFile&) = delete;

  void restore() {
    if (saved_out_ < 0) return;
    dup2(saved_out_, STDOUT_FILENO);
    dup2(saved_err_, STDERR_FILENO);
    close(saved_out_);
    close(saved_err_);
    saved_out_ = saved_err_ = -1;
    // No later test's capture may be taken for a rotated log.
    watchdog::follow_log_file("");
  }

 private:
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// After newsyslog has renamed the log away (or anyone removed it), the next line goes to a
// fresh file at the log's path and none is lost. What is planted at the path meanwhile is
// not written through: the line goes on to the rotated file, and the first line after the
// path is clear again makes the fresh file.
TEST(Log, FollowsTheLogFileAcrossARotation) {
  struct Case {
    const char* what;
    std::function<void(const std::string& log, const std::string& other)> rotate;
    bool planted;  // something other than a fresh log stands at the path after `rotate`
  };
  const Case cases[] = {
      {"renamed away", [](auto& log, auto&) { rename(log.c_str(), (log + ".0").c_str()); }, false},
      {"removed", [](auto& log, auto&) { unlink(log.c_str()); }, false},
      {"renamed, a symbolic link planted",
       [](auto& log, auto& other) {
         rename(log.c_str(), (log + ".0").c_str());
         symlink(other.c_str(), log.c_str());
       },
       true},
      {"renamed, a hard link planted",
       [](auto& log, auto& other) {
         rename(log.c_str(), (log + ".0").c_str());
         link(other.c_str(), log.c_str());
       },
       true},
      // An open for writing would wait for a reader for ever.
      {"renamed, a FIFO planted",
       [](auto& log, auto&) {
         rename(log.c_str(), (log + ".0").c_str());
         mkfifo(log.c_str(), 0600);
       },
       true},
  };
  const mode_t umask_now = umask(0);
  umask(umask_now);
  for (const Case& c : cases) {
    TempTree tree;
    std::filesystem::create_directories(tree / "Library/Logs");
    const std::string log = tree / "Library/Logs/morrowfen-watchdog.log";
    const std::string other = tree.write("etc/sudoers", "");
    std::string old_text, new_text;
    struct stat made {};
    {
      LogOnFile on(log);
      int old_fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
      watchdog::follow_log_file(log);
      watchdog::log("before");
      c.rotate(log, other);
      watchdog::log("after");
      if (c.planted) unlink(log.c_str());
      watchdog::log("later");
      on.restore();
      old_text = read_fd(old_fd);
      close(old_fd);
      new_text = read_path(log);
      lstat(log.c_str(), &made);
    }
    using V = std::vector<std::string>;
    const V old_expected = c.planted ? V{"before", "after"} : V{"before"};
    const V new_expected = c.planted ? V{"later"} : V{"after", "later"};
    EXPECT_EQ(messages_in(old_text), old_expected) << c.what;
    EXPECT_EQ(messages_in(new_text), new_expected) << c.what;
    EXPECT_TRUE(S_ISREG(made.st_mode)) << c.what;
    EXPECT_EQ(made.st_mode & 07777, 0644u & ~umask_now) << c.what;
    EXPECT_EQ(read_path(other), "") << c.what;
  }
}

// A daemon whose output goes elsewhere (a terminal, the sandbox's pipe) never touches the
// log's path, whatever lies there or does not.
TEST(Log, LeavesTheLogFileAloneWhenOutputGoesElsewhere) {
  TempTree tree;
  const std::string log = tree / "morrowfen-watchdog.log";
  const std::string present = tree.write("present.log", "");
  StdoutCapture out;
  watchdog::follow_log_file(log);
  watchdog::log("one");
  watchdog::follow_log_file(present);
  watchdog::log("two");
  watchdog::follow_log_file("");
  EXPECT_EQ(out.messages(), (std::vector<std::string>{"one", "two"}));
  EXPECT_NE(access(log.c_str(), F_OK), 0);
  EXPECT_EQ(read_path(present), "");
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
