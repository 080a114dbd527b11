#include "watchdog/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace watchdog {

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
    line.append("[").append(ts).append("] watchdog: ").append(msg).append("\n");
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
