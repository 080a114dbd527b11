#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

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

int set_flags(int, const struct stat&) { return 0; }

// Linux cannot change a link's permission bits (links are always 0777) and has no flags.
int stamp_link(int dirfd, const char* name, const struct stat& st) {
  struct timespec times[2];
  times_of(st, times);
  return utimensat(dirfd, name, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int rename_new(int from_dir, const char* from, int to_dir, const char* to) {
  return renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

int exchange(int from_dir, const char* from, int to_dir, const char* to) {
  return renameat2(from_dir, from, to_dir, to, RENAME_EXCHANGE) == 0 ? 0 : errno;
}

}  // namespace watchdog::copy_platform
