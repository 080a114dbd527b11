#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process/process.h"

namespace {

using namespace std::chrono_literals;
using Cmd = std::vector<std::string>;

std::string join(const Cmd& cmd) {
  std::string out;
  for (const auto& a : cmd) out += (out.empty() ? "" : " ") + a;
  return out;
}

std::string temp_dir() {
  std::string tmpl = ::testing::TempDir() + "process_testXXXXXX";
  EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ProcessRun, ExitStatusIsPassedThroughUnchanged) {
  struct Case {
    Cmd cmd;
    int status;
  };
  const Case cases[] = {
      {{"true"}, 0},
      {{"false"}, 1},
      {{"sh", "-c", "exit 3"}, 3},
      {{"sh", "-c", "exit 255"}, 255},
      {{"/bin/sh", "-c", "exit 7"}, 7},  // a name with a slash is not looked up on PATH
      {{"sh", "-c", "exit $#", "sh", "a b", "", "c"}, 3},  // arguments arrive unsplit
  };
  for (const auto& c : cases) {
    auto r = process::run(c.cmd, 10s);
    EXPECT_EQ(r.error, "") << join(c.cmd);
    EXPECT_EQ(r.status, c.status) << join(c.cmd);
  }
}

TEST(ProcessRun, ProgramThatCannotStartIsAnErrorNamingIt) {
  std::string dir = temp_dir();
  std::string not_exec = dir + "/not-executable";
  std::ofstream(not_exec) << "#!/bin/sh\nexit 0\n";
  struct Case {
    std::string program;
    std::string description;
  };
  const Case cases[] = {
      {"no-such-program-anywhere", "No such file or directory"},
      {dir + "/missing", "No such file or directory"},
      {not_exec, "Permission denied"},
      {dir, "Permission denied"},  // a directory
  };
  for (const auto& c : cases) {
    auto r = process::run({c.program}, 10s);
    EXPECT_EQ(r.error, "cannot start " + c.program + ": " + c.description) << c.program;
    EXPECT_NE(r.status, 0) << c.program;
  }
}

TEST(ProcessRun, HangingProgramIsKilledAndReaped) {
  std::string pid_file = temp_dir() + "/pid";
  Cmd cmd{"sh", "-c", "echo $$ > " + pid_file + "; exec sleep 30"};
  auto r = process::run(cmd, 300ms);
  EXPECT_EQ(r.error, join(cmd) + " timed out after 0.3 seconds");
  EXPECT_NE(r.status, 0);

  pid_t pid = std::atoi(read_file(pid_file).c_str());
  ASSERT_GT(pid, 0);
  // A zombie still answers kill(pid, 0); only a reaped child is gone.
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// A command that ignores SIGTERM and leaves helpers of its own behind, as a stuck launchctl
// or a flush tool that forks might: at its time-out nothing of it lives on. Every process
// of the job holds the write end of a named pipe (a child gets no descriptor of the
// runner's caller, so the job opens it by name), and the read end sees its end once the
// last of them is gone, whoever reaps them.
TEST(ProcessRun, TimeOutEndsEveryProcessTheCommandStarted) {
  struct Case {
    const char* name;
    std::string script;  // $1: the pipe to hold; "started" once the job is complete
  };
  const Case cases[] = {
      {"grandchildren in the background",
       "exec 3>\"$1\"; trap '' TERM; sleep 30 & sleep 30 & echo started >&3; wait"},
      {"a grandchild of a grandchild",
       "exec 3>\"$1\"; trap '' TERM; (sleep 30 & echo started >&3; wait) & wait"},
      {"the command itself exec'd away",
       "exec 3>\"$1\"; trap '' TERM; sleep 30 & echo started >&3; exec sleep 30"},
  };
  for (const Case& c : cases) {
    const std::string fifo = temp_dir() + "/job";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << c.name;
    // Opened for reading first, without waiting, so that the job's open for writing
    // finds a reader and does not block.
    const int in = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(in, 0) << c.name;
    auto r = process::run({"sh", "-c", c.script, "sh", fifo}, 500ms);
    EXPECT_NE(r.error, "") << c.name;

    std::string seen;
    pollfd p{in, POLLIN, 0};
    char buf[64];
    // A job that outlived its command holds the pipe for its 30 seconds; a wait of ten
    // cannot pass by chance.
    bool ended = false;
    for (;;) {
      if (poll(&p, 1, 10000) != 1) break;
      ssize_t n = read(in, buf, sizeof buf);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) {
        ended = n == 0;
        break;
      }
      seen.append(buf, static_cast<std::size_t>(n));
    }
    close(in);
    EXPECT_EQ(seen, "started\n") << c.name << ": the job never got going";
    EXPECT_TRUE(ended) << c.name << ": a process of the job outlived the time-out";
  }
}

TEST(ProcessRun, TimeoutIsNamedInWholeSeconds) {
  auto r = process::run({"sleep", "30"}, 1000ms);
  EXPECT_EQ(r.error, "sleep 30 timed out after 1 second");
}

// A child's output must neither reach our streams nor block the child: 4 MB is far more
// than any pipe buffer.
TEST(ProcessRun, OutputIsThrownAway) {
  std::string sink = temp_dir() + "/sink";
  int fd = open(sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  int saved_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  int saved_err = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  dup2(fd, STDOUT_FILENO);
  dup2(fd, STDERR_FILENO);
  auto r = process::run(
      {"sh", "-c", "echo to-stdout; echo to-stderr >&2; head -c 4000000 /dev/zero"}, 10s);
  dup2(saved_out, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  close(saved_out);
  close(saved_err);
  close(fd);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(sink), "");
}

TEST(ProcessRun, StandardInputIsInherited) {
  auto r = process::run({"sh", "-c", "test -e /proc/$$/fd/0"}, 10s);
  EXPECT_EQ(r.status, 0);
}

// The daemon ignores SIGPIPE and a caller may block signals; the child must still get
// default dispositions and an empty mask, or it would survive what should end it.
TEST(ProcessRun, SignalDeathIsNonZeroWhateverTheParentIgnoresOrBlocks) {
  struct Case {
    int signal;
    bool ignore_in_parent;
    bool block_in_parent;
  };
  const Case cases[] = {
      {SIGTERM, false, false},
      {SIGKILL, false, false},
      {SIGPIPE, true, false},
      {SIGTERM, false, true},
  };
  for (const auto& c : cases) {
    struct sigaction old_action {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigset_t set, old_mask;
    sigemptyset(&set);
    sigaddset(&set, c.signal);
    if (c.ignore_in_parent) sigaction(c.signal, &ignore, &old_action);
    if (c.block_in_parent) sigprocmask(SIG_BLOCK, &set, &old_mask);

    std::string script = "kill -" + std::to_string(c.signal) + " $$; exit 0";
    auto r = process::run({"sh", "-c", script}, 10s);

    if (c.block_in_parent) sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    if (c.ignore_in_parent) sigaction(c.signal, &old_action, nullptr);
    EXPECT_EQ(r.error, "") << script;
    EXPECT_EQ(r.status, 128 + c.signal)
        << script << " ignored=" << c.ignore_in_parent << " blocked=" << c.block_in_parent;
  }
}

// Only the three standard descriptors reach a child. The hosts lock is held through a
// close-on-exec descriptor; were it inherited, a child would keep the lock alive after the
// daemon let go of it. And while a worker thread runs, a library may hold a descriptor
// opened without the flag (a trust file, a socket made in two steps) at the very moment
// the tick's thread starts launchctl: that one must not reach the child either.
TEST(ProcessRun, OnlyTheStandardDescriptorsReachTheChild) {
  std::string dir = temp_dir();
  int lock_fd = open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(flock(lock_fd, LOCK_EX | LOCK_NB), 0);
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  int plain_fd = open((dir + "/plain").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(plain_fd, 0);

  const std::string check = "test -e /proc/$$/fd/$1";
  for (int fd : {lock_fd, pipe_fds[0], pipe_fds[1], plain_fd}) {
    auto r = process::run({"sh", "-c", check, "sh", std::to_string(fd)}, 10s);
    EXPECT_EQ(r.status, 1) << "descriptor " << fd << " leaked";
  }
  // Control: the same check sees the standard descriptors.
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    auto r = process::run({"sh", "-c", check, "sh", std::to_string(fd)}, 10s);
    EXPECT_EQ(r.status, 0) << "descriptor " << fd << " missing";
  }

  close(plain_fd);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  close(lock_fd);
}

// run_capturing keeps the first bytes of standard output up to the cap and reads the rest
// away, so that neither a chatty child blocks nor the caller's memory grows; standard
// error is still dropped, and only the three standard descriptors reach the child.
TEST(ProcessRun, CapturedOutputIsKeptUpToTheCap) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t cap;
    std::string output;
    bool cut;
    int status;
  };
  const Case cases[] = {
      {"a few lines", "printf 'a\\nb'", 64, "a\nb", false, 0},
      {"standard error is not captured", "echo err >&2; echo out", 64, "out\n", false, 0},
      {"exactly the cap", "printf 12345678", 8, "12345678", false, 0},
      {"one byte over the cap", "printf 123456789", 8, "12345678", true, 0},
      // Far more than a pipe holds: the child runs to its end.
      {"megabytes", "head -c 4000000 /dev/zero | tr '\\0' x", 65536, std::string(65536, 'x'),
       true, 0},
      {"the status passes through", "echo x; exit 3", 64, "x\n", false, 3},
      {"nothing written", "true", 64, "", false, 0},
      {"no descriptor beyond the standard three",
       "for n in 3 4 5 6 7 8 9 10 11 12 13 14 15; do test -e /proc/$$/fd/$n && echo $n; done; "
       "true",
       64, "", false, 0},
  };
  for (const Case& c : cases) {
    auto r = process::run_capturing({"sh", "-c", c.script}, 10s, c.cap);
    EXPECT_EQ(r.result.error, "") << c.name;
    EXPECT_EQ(r.result.status, c.status) << c.name;
    EXPECT_EQ(r.output, c.output) << c.name;
    EXPECT_EQ(r.cut, c.cut) << c.name;
  }
}

// What a command left running in the background (holding the pipe) is not waited for:
// the run ends with the command, with what it wrote.
TEST(ProcessRun, CaptureEndsWithTheCommandNotWithThePipe) {
  const std::string pid_file = temp_dir() + "/pid";
  auto r = process::run_capturing(
      {"sh", "-c", "echo x; sleep 30 & echo $! > \"$0\"", pid_file}, 10s, 64);
  EXPECT_EQ(r.result.error, "");
  EXPECT_EQ(r.output, "x\n");
  const pid_t left = std::atoi(read_file(pid_file).c_str());
  if (left > 0) kill(left, SIGKILL);
}

TEST(ProcessRun, CapturedOutputOfACommandThatTimesOutIsWhatCameBeforeIt) {
  auto r = process::run_capturing({"sh", "-c", "echo early; exec sleep 30"}, 500ms, 64);
  EXPECT_EQ(r.result.error, "sh -c echo early; exec sleep 30 timed out after 0.5 seconds");
  EXPECT_EQ(r.output, "early\n");
}

TEST(ProcessRun, EmptyCommandIsAnError) {
  auto r = process::run({}, 10s);
  EXPECT_NE(r.error, "");
  EXPECT_NE(r.status, 0);
}

}  // namespace
