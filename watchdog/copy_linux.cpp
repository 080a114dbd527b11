#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "watchdog/copy_platform.h"

namespace watchdog::copy_platform {

void times_of(const struct stat& st, struct timespec out[2]) {
  out[0] = st.st_atim;
  out[1] = st.st_mtim;
}

struct timespec change_time_of(const struct stat& st) { return st.st_ctim; }

namespace {

struct timespec from_statx(const struct statx_timestamp& t) {
  return {static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)};
}

// The flags that chattr +i and +a set, which Linux enforces even against root.
constexpr int LOCKING_FLAGS = FS_IMMUTABLE_FL | FS_APPEND_FL;

// No flags on this file system, or on this kind of file.
bool no_flags(int err) {
  return err == ENOTTY || err == ENOTSUP || err == EOPNOTSUPP || err == EINVAL;
}

// No extended attributes on this file system.
bool no_xattrs(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

constexpr std::string_view USER_NAMESPACE = "user.";

// The user-namespace attribute names of `fd`, counted against what is left of `allowed`.
int user_names(int fd, std::uint64_t allowed, std::uint64_t& used, std::string& names) {
  for (;;) {
    ssize_t n = flistxattr(fd, nullptr, 0);
    if (n < 0) return errno;
    if (used + static_cast<std::uint64_t>(n) > allowed) return EFBIG;
    names.assign(static_cast<std::size_t>(n), '\0');
    n = flistxattr(fd, names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<std::size_t>(n));
      used += static_cast<std::uint64_t>(n);
      break;
    }
    if (errno != ERANGE) return errno;
  }
  std::string kept;
  for (std::size_t i = 0; i < names.size();) {
    std::string_view name(names.c_str() + i);
    i += name.size() + 1;
    if (name.substr(0, USER_NAMESPACE.size()) == USER_NAMESPACE) (kept += name) += '\0';
  }
  names = std::move(kept);
  return 0;
}

}  // namespace

// AT_STATX_DONT_SYNC takes the attributes the kernel holds: the root of a FUSE or network
// file system mounted at `name` has them from its mount, so its device is known without a
// request to a server that may never answer. The path itself is looked up in `dirfd`'s own
// file system.
int entry_status(int dirfd, const char* name, struct stat& st) {
  struct statx sx;
  if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
            STATX_BASIC_STATS, &sx) != 0) {
    if (errno != ENOSYS) return errno;
    return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  }
  st = {};
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
  st.st_mode = sx.stx_mode;
  st.st_nlink = sx.stx_nlink;
  st.st_uid = sx.stx_uid;
  st.st_gid = sx.stx_gid;
  st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_blksize = sx.stx_blksize;
  st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
  st.st_atim = from_statx(sx.stx_atime);
  st.st_mtim = from_statx(sx.stx_mtime);
  st.st_ctim = from_statx(sx.stx_ctime);
  return 0;
}

// Linux clones through copy_file_range where the file system can (btrfs, XFS).
int clone_new(int, int, const char*) {
  errno = EOPNOTSUPP;
  return -1;
}

int copy_range(int in, int out, off_t offset, off_t length, off_t& copied) {
  copied = 0;
  loff_t in_at = offset, out_at = offset;
  while (copied < length) {
    // Never more than the range: the range ends at the size the source had when it was
    // opened, and a source that grows meanwhile must not carry the copy past it.
    const auto want = static_cast<std::size_t>(std::min<off_t>(length - copied, 1 << 30));
    ssize_t n = copy_file_range(in, &in_at, out, &out_at, want, 0);
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Some file systems answer 0 at once where they cannot copy between the two files, and
    // others refuse; 0 is also the source's end. The plain loop takes over from here and
    // reads to the end of the range or the real end of the file, whichever comes first.
    if (n == 0 || errno == EXDEV || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL ||
        errno == EBADF) {
      off_t more = 0;
      int err = copy_range_plain(in, out, offset + copied, length - copied, more);
      copied += more;
      return err;
    }
    return errno;
  }
  return 0;
}

// A copy carries no flags here, the locking ones included (the owners record notes those).
int set_flags(int, const struct stat&) { return 0; }

int system_lock_flags(int fd, unsigned& locks) {
  locks = 0;
  int attr = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &attr) != 0) return no_flags(errno) ? 0 : errno;
  locks = static_cast<unsigned>(attr & LOCKING_FLAGS);
  return 0;
}

// statx reports the two flags without opening the entry, on the file systems that say so
// in its mask; on the others only the entry's own descriptor can tell.
int system_lock_flags_at(int dirfd, const char* name, unsigned& locks) {
  locks = 0;
  struct statx sx;
  if (statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC, STATX_TYPE,
            &sx) != 0) {
    return errno;
  }
  constexpr std::uint64_t REPORTED = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
  if ((sx.stx_attributes_mask & REPORTED) == REPORTED) {
    if (sx.stx_attributes & STATX_ATTR_IMMUTABLE) locks |= FS_IMMUTABLE_FL;
    if (sx.stx_attributes & STATX_ATTR_APPEND) locks |= FS_APPEND_FL;
    return 0;
  }
  if (!S_ISREG(sx.stx_mode) && !S_ISDIR(sx.stx_mode)) return 0;
  int fd = open_entry(dirfd, name);
  if (fd < 0) return errno;
  int err = system_lock_flags(fd, locks);
  close(fd);
  return err;
}

int system_set_lock_flags(int fd, unsigned locks) {
  int attr = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, &attr) != 0) return no_flags(errno) && locks == 0 ? 0 : errno;
  int want = (attr & ~LOCKING_FLAGS) | (static_cast<int>(locks) & LOCKING_FLAGS);
  if (want == attr) return 0;
  return ioctl(fd, FS_IOC_SETFLAGS, &want) == 0 ? 0 : errno;
}

// A link cannot be opened itself here, and has no flags.
int open_entry(int dirfd, const char* name) {
  return openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

int copy_xattrs(int in, int out, bool replace, std::uint64_t allowed, std::uint64_t& used) {
  used = 0;
  std::string names;
  if (replace) {
    std::uint64_t unused = 0;
    if (int err = user_names(out, UINT64_MAX, unused, names)) return no_xattrs(err) ? 0 : err;
    for (std::size_t i = 0; i < names.size(); i += std::string_view(names.c_str() + i).size() + 1) {
      if (fremovexattr(out, names.c_str() + i) != 0 && errno != ENODATA) return errno;
    }
  }
  if (int err = user_names(in, allowed, used, names)) return no_xattrs(err) ? 0 : err;
  std::string value;
  for (std::size_t i = 0; i < names.size(); i += std::string_view(names.c_str() + i).size() + 1) {
    const char* name = names.c_str() + i;
    ssize_t n;
    for (;;) {
      n = fgetxattr(in, name, nullptr, 0);
      if (n < 0) break;
      if (used + static_cast<std::uint64_t>(n) > allowed) return EFBIG;
      used += static_cast<std::uint64_t>(n);
      value.resize(static_cast<std::size_t>(n));
      n = fgetxattr(in, name, value.data(), value.size());
      if (n >= 0 || errno != ERANGE) break;  // ERANGE: it grew meanwhile, and is counted again
    }
    if (n < 0 && errno == ENODATA) continue;  // removed meanwhile
    if (n < 0) return errno;
    if (fsetxattr(out, name, value.data(), static_cast<std::size_t>(n), 0) != 0) {
      if (no_xattrs(errno)) return 0;
      if (errno != EPERM) return errno;
    }
  }
  return 0;
}

// Linux cannot change a link's permission bits (links are always 0777) and has no flags.
int stamp_link(int dirfd, const char* name, const struct stat& st) {
  struct timespec times[2];
  times_of(st, times);
  return utimensat(dirfd, name, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// A file system that cannot rename exclusively answers EINVAL.
int rename_exclusive(int from_dir, const char* from, int to_dir, const char* to) {
  if (renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  return errno == EINVAL ? ENOTSUP : errno;
}

int exchange(int from_dir, const char* from, int to_dir, const char* to) {
  return renameat2(from_dir, from, to_dir, to, RENAME_EXCHANGE) == 0 ? 0 : errno;
}

}  // namespace watchdog::copy_platform
