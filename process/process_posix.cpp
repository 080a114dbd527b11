// POSIX branch of the process runner: posix_spawnp, output to /dev/null (or standard
// output to a pipe, for run_capturing), a polled wait with a deadline. One calling thread
// only: the wait reaps exactly the child it started, but a SIGCHLD handler elsewhere that
// reaps everything would steal its status.
//
// Each child leads a process group of its own, so that a time-out ends the whole job: a
// command that ignores SIGTERM and leaves helpers behind (a stuck launchctl, a flush tool
// that forks) takes them with it instead of leaving them to run on under init. Only a
// descendant that leaves the group on purpose (setsid, setpgid) escapes this.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "process/describe.h"
#include "process/fd.h"
#include "process/process.h"
#include "process/spawn_platform.h"

extern char** environ;

namespace process {

void close_quietly(int fd) noexcept { (void)::close(fd); }
namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Owns the spawn attribute objects so that every early return destroys them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// Fills `setup`; answers 0 or an errno value. `output` is the write end of the pipe that
// takes the child's standard output, or -1 to throw it away.
int prepare(SpawnSetup& setup, int output) {
  if (int err = posix_spawn_file_actions_init(&setup.actions)) return err;
  setup.actions_ok = true;
  // Opened in the child only, so the parent never holds a descriptor that could leak into
  // a concurrent spawn; fd 2 (and fd 1 without a pipe) must survive the exec, hence no
  // O_CLOEXEC on this one. dup2 clears the flag on the pipe's copy.
  if (int err = posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null",
                                                 O_WRONLY, 0)) {
    return err;
  }
  if (int err = output >= 0
                    ? posix_spawn_file_actions_adddup2(&setup.actions, output, STDOUT_FILENO)
                    : posix_spawn_file_actions_adddup2(&setup.actions, STDERR_FILENO,
                                                       STDOUT_FILENO)) {
    return err;
  }
  // The daemon's worker threads call libraries that may hold a descriptor without the
  // close-on-exec flag (OpenSSL's read of a trust file, a socket flagged in a second step)
  // at the moment the tick's thread starts a program; only 0, 1 and 2 may reach it.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP;
  if (int err = close_other_descriptors(&setup.actions, &flags)) return err;

  if (int err = posix_spawnattr_init(&setup.attr)) return err;
  setup.attr_ok = true;
  // The daemon ignores SIGPIPE, and ignored dispositions survive exec: without resetting
  // them a child writing into a closed pipe would loop on EPIPE instead of dying.
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigset_t none;
  sigemptyset(&none);
  if (int err = posix_spawnattr_setsigdefault(&setup.attr, &all)) return err;
  if (int err = posix_spawnattr_setsigmask(&setup.attr, &none)) return err;
  // Group 0: the child's own id becomes its group's, set before the exec, so there is no
  // moment in which the child runs in the caller's group.
  if (int err = posix_spawnattr_setpgroup(&setup.attr, 0)) return err;
  return posix_spawnattr_setflags(&setup.attr, flags);
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// waitpid that survives signals; answers the waitpid result.
pid_t wait_child(pid_t pid, int* status, int flags) {
  pid_t r;
  do {
    r = waitpid(pid, status, flags);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Ends the child's whole process group, then reaps the child. Until it is reaped the
// child holds its id, so the group's id cannot have passed to an unrelated process. The
// child itself is signalled too, in case it moved to another group.
void kill_and_reap(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  int status = 0;
  wait_child(pid, &status, 0);
}

// The read end of the pipe that takes a child's standard output, and what came from it.
struct Capture {
  Fd pipe;  // non-blocking; closed once the pipe has reached its end
  std::size_t cap = 0;
  std::string kept;
  bool cut = false;

  // Reads what the pipe holds now, without waiting: the first `cap` bytes are kept, the
  // rest is dropped. Closes the pipe at its end, or on an error, which leaves nothing more
  // to read.
  void drain() {
    char buf[4096];
    while (pipe) {
      const ssize_t n = ::read(pipe.get(), buf, sizeof buf);
      if (n > 0) {
        const std::size_t take = std::min(cap - kept.size(), static_cast<std::size_t>(n));
        kept.append(buf, take);
        if (take < static_cast<std::size_t>(n)) cut = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      pipe.reset();
    }
  }
};

Result run_child(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                 Capture* capture) {
  Result result;
  if (argv.empty()) {
    result.error = "empty command";
    return result;
  }
  const std::string& program = argv.front();

  // The write end is the child's alone once it has started: the parent's copy is closed
  // then, so that the pipe ends when the child (and whatever it left holding it) does.
  Fd write_end;
  if (capture != nullptr) {
    int fds[2];
    if (int err = open_pipe(fds)) {
      result.error = "cannot start " + program + ": " + errno_text(err);
      return result;
    }
    capture->pipe.reset(fds[0]);
    write_end.reset(fds[1]);
    const int flags = fcntl(fds[0], F_GETFL);
    if (flags < 0 || fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) != 0) {
      result.error = "cannot start " + program + ": " + errno_text(errno);
      return result;
    }
  }

  SpawnSetup setup;
  if (int err = prepare(setup, write_end ? write_end.get() : -1)) {
    result.error = "cannot start " + program + ": " + errno_text(err);
    return result;
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  // glibc and macOS report a failed exec (missing program, no permission) here.
  if (int err =
          posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, args.data(), environ)) {
    result.error = "cannot start " + program + ": " + errno_text(err);
    return result;
  }
  write_end.reset();

  // Polling instead of a blocking wait with an alarm or a thread: no signal handler to
  // install in the daemon, and nothing that a faked clock could stall. The pause grows so
  // that a quick command costs a few milliseconds and a slow one little CPU.
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;
  long pause_ms = 1;
  for (;;) {
    int status = 0;
    pid_t r = wait_child(pid, &status, WNOHANG);
    if (r == pid) {
      if (capture != nullptr) capture->drain();
      if (WIFEXITED(status)) {
        result.status = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        result.status = 128 + WTERMSIG(status);
      } else {
        result.status = 1;  // not reachable without WUNTRACED; never report success
      }
      return result;
    }
    if (r < 0) {
      int err = errno;
      kill_and_reap(pid);
      result.error = "cannot wait for " + program + ": " + errno_text(err);
      return result;
    }
    auto now = clock::now();
    if (now >= deadline) {
      kill_and_reap(pid);
      result.error = timeout_text(argv, timeout);
      return result;
    }
    // The pipe is emptied between the pauses rather than waited on: a child that fills it
    // waits at most one pause, and a poll's time-out, in whole milliseconds, is what a
    // faked clock turns into a busy loop (libfaketime divides it by its speed).
    if (capture != nullptr) capture->drain();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    sleep_ms(std::min<long>(pause_ms, std::max<long>(1, static_cast<long>(left))));
    pause_ms = std::min<long>(pause_ms * 2, 50);
  }
}

}  // namespace

Result run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  return run_child(argv, timeout, nullptr);
}

Captured run_capturing(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                       std::size_t cap) {
  Capture capture;
  capture.cap = cap;
  Captured out;
  out.result = run_child(argv, timeout, &capture);
  out.output = std::move(capture.kept);
  out.cut = capture.cut;
  return out;
}

}  // namespace process
