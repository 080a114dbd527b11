#include "watchdog/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "process/fd.h"

namespace watchdog {
namespace {

// The mode newsyslog gives the log it creates at a rotation (its entry in
// packaging/macos), so the file looks the same whoever made it.
constexpr mode_t LOG_MODE = 0644;

// The log file that standard output follows (see follow_log_file). Tick's thread only, as
// log() is.
struct FollowedLog {
  bool on = false;
  std::string path;
};

FollowedLog& followed_log() {
  static auto* f = new FollowedLog;
  return *f;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the log's path again and puts it on standard output and error, when the file
// there is no longer standard output. Whatever is at the path may have been put there by
// someone else: no link is followed (O_NOFOLLOW for a symbolic one, one name only for a
// hard one), a FIFO cannot hold the open (O_NONBLOCK), and only a plain file is taken.
// Any failure leaves standard output as it was: the line goes to the rotated file, which
// is still whole, and the next line tries again.
void reopen_if_rotated() {
  const FollowedLog& f = followed_log();
  if (!f.on) return;
  struct stat out {}, at{};
  if (fstat(STDOUT_FILENO, &out) != 0) return;
  if (lstat(f.path.c_str(), &at) == 0 && same_file(out, at)) return;

  process::Fd fd(open(
      f.path.c_str(),
      O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, LOG_MODE));
  if (!fd) return;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return;
  if (fcntl(fd.get(), F_SETFL, O_APPEND) != 0) return;  // O_NONBLOCK off again
  // The copies lose close-on-exec, as standard output and error have none from launchd.
  if (dup2(fd.get(), STDOUT_FILENO) < 0) return;
  if (fd.get() == STDERR_FILENO) {
    fd.release();  // standard error was closed and is now the log: keep it
  } else {
    (void)dup2(fd.get(), STDERR_FILENO);
  }
}

void append_escaped_byte(std::string& out, unsigned char b) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\x";
  out += HEX[b >> 4];
  out += HEX[b & 0xF];
}

// A message may carry what someone else chose: a file name in the user's bundle, a reason
// phrase from the network. One event must stay one line that nobody can end early or
// follow with a forged one, and no terminal reading the log may take orders from it, so
// C0 controls, DEL and the C1 controls in their UTF-8 form (C2 80 to C2 9F) are written
// as \xNN. Other bytes, UTF-8 or not, pass unchanged.
void append_message(std::string& out, std::string_view msg) {
  for (std::size_t i = 0; i < msg.size(); ++i) {
    const auto b = static_cast<unsigned char>(msg[i]);
    if (b < 0x20 || b == 0x7F) {
      append_escaped_byte(out, b);
    } else if (b == 0xC2 && i + 1 < msg.size() &&
               static_cast<unsigned char>(msg[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(msg[i + 1]) <= 0x9F) {
      append_escaped_byte(out, b);
      append_escaped_byte(out, static_cast<unsigned char>(msg[++i]));
    } else {
      out += static_cast<char>(b);
    }
  }
}

}  // namespace

void follow_log_file(const std::string& path) {
  FollowedLog& f = followed_log();
  f.on = false;
  // A terminal or a pipe is no file at any path: then the path is not even looked at.
  struct stat out {}, at{};
  if (fstat(STDOUT_FILENO, &out) != 0 || !S_ISREG(out.st_mode)) return;
  if (lstat(path.c_str(), &at) != 0 || !same_file(out, at)) return;
  try {
    f.path = path;
  } catch (...) {
    return;  // out of memory: the log stays where it is, as before this existed
  }
  f.on = true;
}

void log(std::string_view msg) {
  char ts[32] = "";
  time_t now = time(nullptr);
  struct tm local {};
  if (localtime_r(&now, &local) == nullptr ||
      strftime(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    ts[0] = '\0';  // an unformattable clock still leaves the message worth having
  }

  std::string line;
  try {
    line.reserve(msg.size() + 48);
    line.append("[").append(ts).append("] watchdog: ");
    append_message(line, msg);
    line.append("\n");
  } catch (...) {
    return;  // out of memory: the line is dropped like any other unwritable line
  }

  // Before the line, so that the whole of it goes to one file or the other.
  reopen_if_rotated();

  // One write for the whole line, so that lines of concurrent writers to the same file
  // (a --clear-domain-hosts run beside the daemon) do not interleave. No stdio buffer
  // is involved, so each line has reached the descriptor when this returns.
  // SIGPIPE is ignored by daemon_main, so a closed reader gives EPIPE here, not death.
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace watchdog
