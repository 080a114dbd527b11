#include "process/spawn_platform.h"

namespace process {

// Plain POSIX has no way to close the unknown rest: the children of this branch get what
// the caller did not mark close-on-exec. Its one user outside macOS and Linux, the hosts
// library, opens every descriptor of its own close-on-exec.
int close_other_descriptors(posix_spawn_file_actions_t*, short*) { return 0; }

}  // namespace process
