// The lock flags' calls, through a test's stand-in where one is in place, and their removal
// from entries of root's own trees.
#include <errno.h>
#include <unistd.h>

#include "watchdog/copy_platform.h"

namespace watchdog::copy_platform {

namespace {

// Set by tests before any job runs, and only then.
LockCalls stand_in;

}  // namespace

void set_lock_calls(const LockCalls& calls) { stand_in = calls; }

int lock_flags(int fd, unsigned& locks) {
  return stand_in.get ? stand_in.get(fd, locks) : system_lock_flags(fd, locks);
}

int lock_flags_at(int dirfd, const char* name, unsigned& locks) {
  return stand_in.get_at ? stand_in.get_at(dirfd, name, locks)
                         : system_lock_flags_at(dirfd, name, locks);
}

int set_lock_flags(int fd, unsigned locks) {
  return stand_in.set ? stand_in.set(fd, locks) : system_set_lock_flags(fd, locks);
}

int unlock(int fd) {
  unsigned locks = 0;
  if (int err = lock_flags(fd, locks)) return err;
  return locks ? set_lock_flags(fd, 0) : 0;
}

// One status call for an entry that carries no lock, as nearly all do.
int unlock_at(int dirfd, const char* name) {
  unsigned locks = 0;
  if (int err = lock_flags_at(dirfd, name, locks)) return err == ENOENT ? 0 : err;
  if (!locks) return 0;
  int fd = open_entry(dirfd, name);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  int err = unlock(fd);
  close(fd);
  return err;
}

}  // namespace watchdog::copy_platform
