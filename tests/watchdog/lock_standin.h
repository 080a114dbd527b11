// Flags that lock an entry, for the tests of the copies and the backups on Linux: either
// the kernel's own (chattr +i, which Linux enforces against root as macOS enforces chflags
// uchg), where this run may set them, or a stand-in for the lock-flag calls
// (copy_platform::set_lock_calls) that keeps each entry's locks itself, by device and
// inode, on any file system and without privilege.
//
// The stand-in cannot make the kernel refuse anything, so it enforces its locks after the
// fact: an entry whose change time moved while it was locked (written, truncated, renamed,
// removed, given new times or a new mode; what macOS refuses on a locked entry) is a
// violation, whether it is seen while the lock stands or when the lock is taken off (a
// removal that unlocks what it removes would hide it otherwise). It also remembers where
// each lock was set, as the path of the locked entry at that moment.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "watchdog/copy_platform.h"

namespace watchdog_test {

// The lock a test puts on an entry, as its owner's chflags uchg would.
inline constexpr unsigned IMMUTABLE = FS_IMMUTABLE_FL;

enum class LockKind { stand_in, kernel };

inline const char* name_of(LockKind k) { return k == LockKind::kernel ? "Kernel" : "StandIn"; }

// Whether this run can set the kernel's immutable flag under `dir` (root with
// CAP_LINUX_IMMUTABLE, on a file system that has it); "" when it can, else why not.
inline std::string kernel_locks_unavailable(const std::string& dir) {
  const std::string probe = dir + "/lock-probe";
  int fd = open(probe.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::string("cannot make a file to probe: ") + std::strerror(errno);
  int err = watchdog::copy_platform::system_set_lock_flags(fd, IMMUTABLE);
  unsigned locks = 0;
  if (!err) err = watchdog::copy_platform::system_lock_flags(fd, locks);
  watchdog::copy_platform::system_set_lock_flags(fd, 0);
  close(fd);
  unlink(probe.c_str());
  if (err) return std::string("chattr +i is refused here: ") + std::strerror(err);
  if (locks != IMMUTABLE) return "this file system keeps no immutable flag";
  return "";
}

class LockStandIn {
 public:
  LockStandIn() {
    watchdog::copy_platform::LockCalls calls;
    calls.get = get;
    calls.get_at = get_at;
    calls.set = set;
    watchdog::copy_platform::set_lock_calls(calls);
  }
  ~LockStandIn() {
    watchdog::copy_platform::set_lock_calls({});
    std::lock_guard<std::mutex> hold(mutex());
    for (auto& [key, e] : entries()) close(e.fd);
    entries().clear();
    unlocked_violations().clear();
  }
  LockStandIn(const LockStandIn&) = delete;
  LockStandIn& operator=(const LockStandIn&) = delete;

  // What happened to locked entries that macOS would have refused, one line each.
  static std::vector<std::string> violations() {
    std::lock_guard<std::mutex> hold(mutex());
    std::vector<std::string> out = unlocked_violations();
    for (const auto& [key, e] : entries()) {
      if (std::string v = violation(e); !v.empty()) out.push_back(v);
    }
    return out;
  }

  // Where the lock of the entry at `path` was set (the entry's path then); "" if it has none.
  static std::string where_locked(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return "";
    std::lock_guard<std::mutex> hold(mutex());
    auto it = entries().find({st.st_dev, st.st_ino});
    return it == entries().end() ? "" : it->second.where;
  }

 private:
  struct Entry {
    unsigned locks;
    int fd;  // keeps the inode, to see what became of it
    struct timespec ctime;
    std::string where;
  };
  using Key = std::pair<dev_t, ino_t>;

  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::map<Key, Entry>& entries() {
    static std::map<Key, Entry> e;
    return e;
  }

  // Those seen as their locks were taken off.
  static std::vector<std::string>& unlocked_violations() {
    static std::vector<std::string> v;
    return v;
  }

  static std::string violation(const Entry& e) {
    struct stat now;
    if (fstat(e.fd, &now) != 0) return "";
    if (now.st_nlink == 0) return e.where + ": removed while locked";
    if (now.st_ctim.tv_sec != e.ctime.tv_sec || now.st_ctim.tv_nsec != e.ctime.tv_nsec) {
      return e.where + ": changed while locked";
    }
    return "";
  }

  static unsigned locks_of(const struct stat& st) {
    auto it = entries().find({st.st_dev, st.st_ino});
    return it == entries().end() ? 0 : it->second.locks;
  }

  static int get(int fd, unsigned& locks) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    std::lock_guard<std::mutex> hold(mutex());
    locks = locks_of(st);
    return 0;
  }

  static int get_at(int dirfd, const char* name, unsigned& locks) {
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    std::lock_guard<std::mutex> hold(mutex());
    locks = locks_of(st);
    return 0;
  }

  static int set(int fd, unsigned locks) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    std::error_code ec;
    std::string where =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
    std::lock_guard<std::mutex> hold(mutex());
    auto it = entries().find({st.st_dev, st.st_ino});
    if (it != entries().end()) {
      if (std::string v = violation(it->second); !v.empty()) unlocked_violations().push_back(v);
      close(it->second.fd);
      entries().erase(it);
    }
    if (locks != 0) {
      entries()[{st.st_dev, st.st_ino}] = {locks, fcntl(fd, F_DUPFD_CLOEXEC, 0), st.st_ctim, where};
    }
    return 0;
  }
};

// Puts `locks` on the entry at `path` (not followed) as its owner would, through the
// stand-in when one is in place, else the kernel's flags.
inline void set_locks(const std::string& path, unsigned locks) {
  int fd = watchdog::copy_platform::open_entry(AT_FDCWD, path.c_str());
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  EXPECT_EQ(watchdog::copy_platform::set_lock_flags(fd, locks), 0) << path;
  close(fd);
}

inline unsigned locks_at(const std::string& path) {
  unsigned locks = 0;
  int err = watchdog::copy_platform::lock_flags_at(AT_FDCWD, path.c_str(), locks);
  EXPECT_EQ(err, 0) << path << ": " << std::strerror(err);
  return locks;
}

// The entries below `root` (itself included, as "") that carry a lock.
inline std::vector<std::string> locked_below(const std::string& root) {
  std::vector<std::string> out;
  if (locks_at(root)) out.push_back("");
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_symlink()) continue;  // no flags on a link here
    if (locks_at(it->path())) out.push_back(std::filesystem::relative(it->path(), root).string());
  }
  return out;
}

// Takes every kernel lock off below `root`, so that the tree can be removed.
inline void unlock_all(const std::string& root) {
  std::error_code ec;
  if (!std::filesystem::exists(root, ec)) return;
  auto unlock = [](const std::string& p) {
    int fd = watchdog::copy_platform::open_entry(AT_FDCWD, p.c_str());
    if (fd < 0) return;
    watchdog::copy_platform::system_set_lock_flags(fd, 0);
    close(fd);
  };
  unlock(root);
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_symlink()) unlock(it->path());
  }
}

}  // namespace watchdog_test
