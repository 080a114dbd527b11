#include <unistd.h>

#include "process/spawn_platform.h"

namespace process {

// With POSIX_SPAWN_CLOEXEC_DEFAULT every descriptor that no file action names is closed
// in the child; standard input, which the runner leaves as it is, is named to be kept.
int close_other_descriptors(posix_spawn_file_actions_t* actions, short* flags) {
  if (int err = posix_spawn_file_actions_addinherit_np(actions, STDIN_FILENO)) return err;
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return 0;
}

}  // namespace process
