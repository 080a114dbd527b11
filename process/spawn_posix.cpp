#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "process/spawn_platform.h"

namespace process {

// Plain POSIX has no way to close the unknown rest: the children of this branch get what
// the caller did not mark close-on-exec. Its one user outside macOS and Linux, the hosts
// library, opens every descriptor of its own close-on-exec.
int close_other_descriptors(posix_spawn_file_actions_t*, short*) { return 0; }

// No pipe2 in plain POSIX: the flag is set in a second step, and a program that another
// thread starts in between inherits the ends. The runner's callers here start programs
// from one thread.
int open_pipe(int fds[2]) {
  if (pipe(fds) != 0) return errno;
  for (int i = 0; i < 2; ++i) {
    if (fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int err = errno;
      close(fds[0]);
      close(fds[1]);
      return err;
    }
  }
  return 0;
}

}  // namespace process
