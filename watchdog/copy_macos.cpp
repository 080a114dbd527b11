#include <errno.h>
#include <fcntl.h>
#include <sys/clonefile.h>
#include <sys/stat.h>
#include <unistd.h>

#include "watchdog/copy_platform.h"

namespace watchdog::copy_platform {

void times_of(const struct stat& st, struct timespec out[2]) {
  out[0] = st.st_atimespec;
  out[1] = st.st_mtimespec;
}

// On APFS the clone shares the source's blocks, so a backup costs no space until one side
// changes. CLONE_NOOWNERCOPY keeps the clone owned by root instead of the bundle's owner.
// clonefile never writes through an existing name; the name is then opened again without
// following a link and must be the single-linked file that root just made.
int clone_new(int src, int dirfd, const char* name) {
  if (fclonefileat(src, dirfd, name, CLONE_NOFOLLOW | CLONE_NOOWNERCOPY) != 0) return -1;
  int fd = openat(dirfd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
    close(fd);
    errno = EEXIST;
    return -1;
  }
  return fd;
}

int copy_bytes(int in, int out) { return copy_bytes_plain(in, out); }

int set_flags(int fd, const struct stat& st) {
  if (fchflags(fd, st.st_flags) == 0 || errno == ENOTSUP || errno == EOPNOTSUPP) return 0;
  return errno;
}

int stamp_link(int dirfd, const char* name, const struct stat& st) {
  struct timespec times[2];
  times_of(st, times);
  if (utimensat(dirfd, name, times, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (fchmodat(dirfd, name, st.st_mode & 07777, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (st.st_flags == 0) return 0;
  // O_SYMLINK opens the link itself; the type check keeps a name swapped meanwhile for
  // another kind of entry from receiving the flags.
  int fd = openat(dirfd, name, O_SYMLINK | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat now;
  int err = 0;
  if (fstat(fd, &now) != 0) {
    err = errno;
  } else if (!S_ISLNK(now.st_mode)) {
    err = ELOOP;
  } else if (fchflags(fd, st.st_flags) != 0 && errno != ENOTSUP && errno != EOPNOTSUPP) {
    err = errno;
  }
  close(fd);
  return err;
}

}  // namespace watchdog::copy_platform
