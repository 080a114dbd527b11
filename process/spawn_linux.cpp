#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "process/spawn_platform.h"

namespace process {

// glibc 2.34 and later close every descriptor from 3 up in the child, after the file
// actions that come before this one have set up 0, 1 and 2.
int close_other_descriptors(posix_spawn_file_actions_t* actions, short*) {
  return posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

int open_pipe(int fds[2]) { return pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

}  // namespace process
