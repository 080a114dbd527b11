#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "watchdog/bundle.h"

namespace watchdog {

std::string system_executable_path() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buf.size()) {
      std::string path(buf.data(), static_cast<std::size_t>(n));
      // The kernel marks an executable that was replaced or removed since it started.
      constexpr std::string_view deleted = " (deleted)";
      if (path.size() > deleted.size() && path.ends_with(deleted)) {
        path.resize(path.size() - deleted.size());
      }
      return std::filesystem::path(path).lexically_normal().string();
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace watchdog
