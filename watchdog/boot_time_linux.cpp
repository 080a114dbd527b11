#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "watchdog/boot_time.h"
#include "watchdog/layout.h"

namespace watchdog {
namespace {

// /proc/stat grows with the number of processors (a few kilobytes on most machines); a
// file past this is no /proc/stat.
constexpr std::size_t MAX_STAT_BYTES = std::size_t{1} << 20;

std::optional<std::string> read_small(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> data(std::in_place);
  char buf[8192];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0 || data->size() + static_cast<std::size_t>(n) > MAX_STAT_BYTES) {
      data.reset();
      break;
    }
    data->append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return data;
}

}  // namespace

std::optional<double> boot_time() {
  try {
    const std::optional<std::string> stat = read_small(layout().path("/proc/stat"));
    if (!stat) return std::nullopt;
    // "btime {seconds since the epoch}" on a line of its own.
    constexpr std::string_view KEY = "btime ";
    std::size_t at = 0;
    if (!stat->starts_with(KEY)) {
      at = stat->find("\nbtime ");
      if (at == std::string::npos) return std::nullopt;
      ++at;
    }
    const char* digits = stat->c_str() + at + KEY.size();
    char* end = nullptr;
    errno = 0;
    const long long seconds = std::strtoll(digits, &end, 10);
    if (end == digits || errno != 0 || seconds <= 0 || (*end != '\n' && *end != '\0')) {
      return std::nullopt;
    }
    return static_cast<double>(seconds);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace watchdog
