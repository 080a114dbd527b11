// What the files of the backups share: the small path and descriptor helpers of their jobs.
#pragma once

#include <errno.h>
#include <fcntl.h>

#include <string>
#include <system_error>
#include <utility>

#include "process/fd.h"

namespace watchdog {

// The system's text for an error number.
inline std::string errno_text(int err) { return std::generic_category().message(err); }

// Why a move into place (copy_platform::rename_new) failed.
inline std::string rename_error(int err) {
  if (err == EEXIST) return "destination exists";
  if (err == ENOTSUP) {
    return "this volume cannot move it into place without the risk of replacing what stands "
           "there";
  }
  return errno_text(err);
}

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
