#include "watchdog/restored_locks.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "process/fd.h"
#include "watchdog/backup_common.h"
#include "watchdog/copy_platform.h"

namespace watchdog {

namespace {

using process::Fd;

// The entry `path` below the open directory `top`, each directory above it opened without
// following a link, the entry itself as open_entry opens it. Empty when there is none, or
// when the path has a component that could lead out ("", ".", "..").
Fd open_below(int top, const std::string& path) {
  Fd dir(fcntl(top, F_DUPFD_CLOEXEC, 0));
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string part = path.substr(start, slash == std::string::npos ? slash : slash - start);
    if (part.empty() || part == "." || part == "..") return Fd();
    if (!dir) return Fd();
    if (slash == std::string::npos) return Fd(copy_platform::open_entry(dir.get(), part.c_str()));
    dir = Fd(openat(dir.get(), part.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    start = slash + 1;
  }
}

}  // namespace

std::vector<StagedLock> staged_locks(int top, const Owners& owners) {
  std::vector<StagedLock> out;
  for (const auto& [path, noted] : owners) {
    if (noted.locks == 0) continue;
    Fd entry = path.empty() ? Fd(fcntl(top, F_DUPFD_CLOEXEC, 0)) : open_below(top, path);
    struct stat st;
    if (entry && fstat(entry.get(), &st) == 0)
      out.push_back({path, st.st_dev, st.st_ino, noted.locks});
  }
  return out;
}

std::string lock_in_place(int top, const std::vector<StagedLock>& staged) {
  const StagedLock* top_lock = nullptr;
  for (const StagedLock& s : staged) {
    if (s.path.empty()) {
      top_lock = &s;
      continue;
    }
    Fd entry = open_below(top, s.path);
    struct stat st;
    if (!entry || fstat(entry.get(), &st) != 0 || st.st_dev != s.dev || st.st_ino != s.ino) {
      continue;  // moved or replaced by its owner: nothing of root's to lock there
    }
    if (int err = copy_platform::set_lock_flags(entry.get(), s.locks)) {
      return "cannot lock " + s.path + ": " + errno_text(err);
    }
  }
  if (top_lock) {
    if (int err = copy_platform::set_lock_flags(top, top_lock->locks)) {
      return "cannot lock its top: " + errno_text(err);
    }
  }
  return "";
}

int with_lock_lifted(int fd, const std::function<void()>& step) {
  unsigned locks = 0;
  const bool lifted = copy_platform::lock_flags(fd, locks) == 0 && locks != 0 &&
                      copy_platform::set_lock_flags(fd, 0) == 0;
  step();
  return lifted ? copy_platform::set_lock_flags(fd, locks) : 0;
}

}  // namespace watchdog
