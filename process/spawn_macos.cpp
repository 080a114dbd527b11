#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "process/spawn_platform.h"

namespace process {

// With POSIX_SPAWN_CLOEXEC_DEFAULT every descriptor that no file action names is closed
// in the child; standard input, which the runner leaves as it is, is named to be kept.
int close_other_descriptors(posix_spawn_file_actions_t* actions, short* flags) {
  if (int err = posix_spawn_file_actions_addinherit_np(actions, STDIN_FILENO)) return err;
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
}

// No pipe2 here: the flag is set in a second step. A program that another thread starts in
// between could inherit an end only through a spawn that keeps unnamed descriptors, and
// this runner's spawns keep none.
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
