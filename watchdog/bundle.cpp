#include "watchdog/bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "watchdog/plist.h"

namespace watchdog {

namespace {

std::string executable_override;

}  // namespace

std::optional<std::string> read_plist_file(const std::string& path) {
  const long limit = MAX_PLIST_BYTES;
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= limit) {
    std::string data;
    char buf[16384];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        out = std::move(data);
        break;
      }
      data.append(buf, static_cast<std::size_t>(n));
      // The file may have grown since fstat.
      if (static_cast<long>(data.size()) > limit) break;
    }
  }
  close(fd);
  return out;
}

void set_executable_path(std::string path) { executable_override = std::move(path); }

std::string executable_path() {
  return executable_override.empty() ? system_executable_path() : executable_override;
}

std::string bundle_version_for(const std::string& executable) {
  try {
    std::filesystem::path contents = std::filesystem::path(executable).parent_path().parent_path();
    auto data = read_plist_file((contents / "Info.plist").string());
    if (!data) return "unknown";
    auto version = plist_top_string(*data, "CFBundleShortVersionString");
    if (!version || version->empty()) return "unknown";
    return *version;
  } catch (...) {
    return "unknown";
  }
}

std::string bundle_version() { return bundle_version_for(executable_path()); }

}  // namespace watchdog
