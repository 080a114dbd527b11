#include <mach-o/dyld.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "watchdog/bundle.h"

namespace watchdog {

// _NSGetExecutablePath may give a relative path or one through a symbolic link; it is made
// absolute and normalised lexically, without resolving links, so the guard names the path
// launchd started.
std::string system_executable_path() {
  uint32_t size = 1024;
  std::vector<char> buf(size);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {
    buf.resize(size);
    if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  }
  std::filesystem::path path(buf.data());
  if (path.is_relative()) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return {};
    path = cwd / path;
  }
  return path.lexically_normal().string();
}

}  // namespace watchdog
