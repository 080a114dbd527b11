#include "watchdog/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace watchdog {
namespace {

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
