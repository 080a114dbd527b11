#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/acl.h>
#include <sys/clonefile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "watchdog/copy_platform.h"

namespace watchdog::copy_platform {

void times_of(const struct stat& st, struct timespec out[2]) {
  out[0] = st.st_atimespec;
  out[1] = st.st_mtimespec;
}

struct timespec change_time_of(const struct stat& st) { return st.st_ctimespec; }

namespace {

bool unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// The flags a copy takes from its source: those that say how the file may be used, but not
// those that lock it (chflags(2): "may not be changed", "may only be appended to"), which
// would keep root from ever merging into, or removing, its own copy. Flags that describe
// how the copy itself is stored (UF_COMPRESSED: a clone keeps the source's compression,
// bytes copied are written plain) or that only the system sets are the copy's own and are
// left as they are.
constexpr unsigned LOCKING_FLAGS = UF_IMMUTABLE | UF_APPEND | SF_IMMUTABLE | SF_APPEND;
constexpr unsigned COPIED_FLAGS = UF_NODUMP | UF_OPAQUE | UF_HIDDEN | SF_ARCHIVED;

unsigned flags_for(unsigned source, unsigned current) {
  return (source & COPIED_FLAGS) | (current & ~(COPIED_FLAGS | LOCKING_FLAGS));
}

// The names that listxattr(2) shows of `fd` without XATTR_SHOWCOMPRESSION: every attribute
// but those of a compressed file's data. Counted against what is left of `allowed`.
int shown_names(int fd, std::uint64_t allowed, std::uint64_t& used, std::string& names) {
  for (;;) {
    ssize_t n = flistxattr(fd, nullptr, 0, 0);
    if (n < 0) return errno;
    if (used + static_cast<std::uint64_t>(n) > allowed) return EFBIG;
    names.assign(static_cast<std::size_t>(n), '\0');
    n = flistxattr(fd, names.data(), names.size(), 0);
    if (n >= 0) {
      names.resize(static_cast<std::size_t>(n));
      used += static_cast<std::uint64_t>(n);
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
}

// A clone arrives with the source's flags, and with the ACL entries that its directory
// passes on to new files (without CLONE_ACL; older systems gave it the source's ACL).
// Flags that lock the file are taken off, as a copy carries none; the ACL is no part of a
// copy, and an entry of the bundle's owner would let them write, or change the mode of, a
// file that now belongs to root.
int prepare_clone(int fd, const struct stat& st) {
  if ((st.st_flags & LOCKING_FLAGS) && fchflags(fd, st.st_flags & ~LOCKING_FLAGS) != 0) {
    return errno;
  }
  acl_t empty = acl_init(0);
  if (!empty) return errno;
  int err = acl_set_fd_np(fd, empty, ACL_TYPE_EXTENDED) == 0 ? 0 : errno;
  acl_free(empty);
  return unsupported(err) || err == ENOENT ? 0 : err;
}

}  // namespace

// On APFS the clone shares the source's blocks, so a backup costs no space until one side
// changes. CLONE_NOOWNERCOPY keeps the clone owned by root instead of the bundle's owner.
// clonefile never writes through an existing name; the name is then opened again without
// following a link and must be the single-linked file that root just made. (Its extended
// attributes stay: they may hold a compressed file's data.)
int clone_new(int src, int dirfd, const char* name) {
  if (fclonefileat(src, dirfd, name, CLONE_NOFOLLOW | CLONE_NOOWNERCOPY) != 0) return -1;
  int fd = openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid()) {
    close(fd);
    errno = EEXIST;
    return -1;
  }
  if (int err = prepare_clone(fd, st)) {
    // The caller then makes the file anew under the same name and copies its bytes.
    close(fd);
    unlinkat(dirfd, name, 0);
    errno = err;
    return -1;
  }
  return fd;
}

// No in-kernel copy between two descriptors here: new files are cloned where the volume
// allows, and the rest (another volume, a file overwritten in place) goes through the loop.
int copy_range(int in, int out, off_t offset, off_t length, off_t& copied) {
  return copy_range_plain(in, out, offset, length, copied);
}

// A plain status: macOS has no way to take only what the kernel holds. A file system that
// never answers then holds the copy's worker, never the caller that waits for it.
int entry_status(int dirfd, const char* name, struct stat& st) {
  return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

// Read whole, as copyfile(3) reads them, the resource fork included (its `position`
// argument is for reading a fork in parts): the buffer is the size counted, and a value
// that grew meanwhile answers ERANGE instead of filling more (getxattr(2)). Unlike
// copyfile(3), the quarantine attribute is copied too, as a clone keeps it.
int copy_xattrs(int in, int out, bool replace, std::uint64_t allowed, std::uint64_t& used) {
  used = 0;
  std::string names;
  if (replace) {
    // Best effort: an attribute that the system keeps on the file stays.
    std::uint64_t unused = 0;
    if (int err = shown_names(out, UINT64_MAX, unused, names)) return unsupported(err) ? 0 : err;
    for (std::size_t i = 0; i < names.size(); i += std::string_view(names.c_str() + i).size() + 1) {
      fremovexattr(out, names.c_str() + i, 0);
    }
  }
  if (int err = shown_names(in, allowed, used, names)) return unsupported(err) ? 0 : err;
  std::string value;
  for (std::size_t i = 0; i < names.size(); i += std::string_view(names.c_str() + i).size() + 1) {
    const char* name = names.c_str() + i;
    ssize_t n;
    for (;;) {
      n = fgetxattr(in, name, nullptr, 0, 0, 0);
      if (n < 0) break;
      if (used + static_cast<std::uint64_t>(n) > allowed) return EFBIG;
      used += static_cast<std::uint64_t>(n);
      value.resize(static_cast<std::size_t>(n));
      n = fgetxattr(in, name, value.data(), value.size(), 0, 0);
      if (n >= 0 || errno != ERANGE) break;  // ERANGE: it grew meanwhile, and is counted again
    }
    if (n < 0 && errno == ENOATTR) continue;  // removed meanwhile
    if (n < 0) return errno;
    if (fsetxattr(out, name, value.data(), static_cast<std::size_t>(n), 0, 0) != 0) {
      if (unsupported(errno)) return 0;
      if (errno != EPERM) return errno;
    }
  }
  return 0;
}

int set_flags(int fd, const struct stat& st) {
  struct stat now;
  if (fstat(fd, &now) != 0) return errno;
  unsigned flags = flags_for(st.st_flags, now.st_flags);
  if (flags == now.st_flags || fchflags(fd, flags) == 0 || unsupported(errno)) return 0;
  return errno;
}

int stamp_link(int dirfd, const char* name, const struct stat& st) {
  struct timespec times[2];
  times_of(st, times);
  if (utimensat(dirfd, name, times, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (fchmodat(dirfd, name, st.st_mode & 07777, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if ((st.st_flags & COPIED_FLAGS) == 0) return 0;
  // O_SYMLINK opens the link itself; the type check keeps a name swapped meanwhile for
  // another kind of entry from receiving the flags, and opening such an entry neither
  // waits (a FIFO) nor takes a terminal as the daemon's controlling one.
  int fd = openat(dirfd, name, O_SYMLINK | O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat now;
  int err = 0;
  if (fstat(fd, &now) != 0) {
    err = errno;
  } else if (!S_ISLNK(now.st_mode)) {
    err = ELOOP;
  } else if (fchflags(fd, flags_for(st.st_flags, now.st_flags)) != 0 && !unsupported(errno)) {
    err = errno;
  }
  close(fd);
  return err;
}

int system_lock_flags(int fd, unsigned& locks) {
  struct stat st;
  locks = 0;
  if (fstat(fd, &st) != 0) return errno;
  locks = st.st_flags & LOCKING_FLAGS;
  return 0;
}

int system_lock_flags_at(int dirfd, const char* name, unsigned& locks) {
  struct stat st;
  locks = 0;
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  locks = st.st_flags & LOCKING_FLAGS;
  return 0;
}

int system_set_lock_flags(int fd, unsigned locks) {
  struct stat st;
  if (fstat(fd, &st) != 0) return errno;
  unsigned want = (st.st_flags & ~LOCKING_FLAGS) | (locks & LOCKING_FLAGS);
  if (want == st.st_flags || fchflags(fd, want) == 0) return 0;
  return unsupported(errno) && locks == 0 ? 0 : errno;
}

// O_SYMLINK opens a link itself (open(2)); anything else opens as it is.
int open_entry(int dirfd, const char* name) {
  return openat(dirfd, name, O_RDONLY | O_SYMLINK | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// rename(2): RENAME_EXCL works "on file systems that support it" (VOL_CAP_INT_RENAME_EXCL),
// and the others answer ENOTSUP, "flags has a value that is not supported by the file
// system".
int rename_exclusive(int from_dir, const char* from, int to_dir, const char* to) {
  if (renameatx_np(from_dir, from, to_dir, to, RENAME_EXCL) == 0) return 0;
  return unsupported(errno) ? ENOTSUP : errno;
}

int exchange(int from_dir, const char* from, int to_dir, const char* to) {
  return renameatx_np(from_dir, from, to_dir, to, RENAME_SWAP) == 0 ? 0 : errno;
}

}  // namespace watchdog::copy_platform
