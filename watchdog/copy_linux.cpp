#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "watchdog/copy_platform.h"

namespace watchdog::copy_platform {

void times_of(const struct stat& st, struct timespec out[2]) {
  out[0] = st.st_atim;
  out[1] = st.st_mtim;
}

// Linux clones through copy_file_range where the file system can (btrfs, XFS).
int clone_new(int, int, const char*) {
  errno = EOPNOTSUPP;
  return -1;
}

int copy_bytes(int in, int out, off_t limit) {
  bool copied = false;
  while (limit > 0) {
    ssize_t n = copy_file_range(in, nullptr, out, nullptr,
                                static_cast<std::size_t>(std::min<off_t>(limit, 1 << 30)), 0);
    if (n > 0) {
      copied = true;
      limit -= n;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // Not offered between these two files: the offsets have moved by what was copied, so
    // the plain loop goes on from there.
    if (errno == EXDEV || errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL ||
        errno == EBADF) {
      return copy_bytes_plain(in, out, limit);
    }
    return errno;
  }
  // Some file systems answer 0 at once where they cannot copy between the two files; the
  // plain loop then reads up to the limit or the real end, whichever comes first.
  return copied ? 0 : copy_bytes_plain(in, out, limit);
}

int set_flags(int, const struct stat&) { return 0; }

// Linux cannot change a link's permission bits (links are always 0777) and has no flags.
int stamp_link(int dirfd, const char* name, const struct stat& st) {
  struct timespec times[2];
  times_of(st, times);
  return utimensat(dirfd, name, times, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int rename_new(const char* from, const char* to) {
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
}

}  // namespace watchdog::copy_platform
