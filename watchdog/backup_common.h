// What the files of the backups share: the small path and descriptor helpers of their jobs.
#pragma once

#include <fcntl.h>

#include <string>
#include <system_error>
#include <utility>

#include "process/fd.h"

namespace watchdog {

// The system's text for an error number.
inline std::string errno_text(int err) { return std::generic_category().message(err); }

// A directory opened through symbolic links; for places only root writes (the backup tree)
// and for the folder a bundle lies in, whose entries are then opened without following.
inline process::Fd open_directory(const std::string& path) {
  return process::Fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
}

// The directory a path lies in and its last component.
inline std::pair<std::string, std::string> split_path(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace watchdog
