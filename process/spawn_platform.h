// The steps of starting a program that differ between systems (spawn_linux.cpp,
// spawn_macos.cpp, spawn_posix.cpp).
#pragma once

#include <spawn.h>

namespace process {

// Arranges for the child to get only the descriptors the file actions name, plus standard
// input: everything else the parent holds is closed in the child, whether or not it was
// marked close-on-exec. Answers 0 or an errno value. `flags` are the spawn attribute's
// flags, to which the function may add.
int close_other_descriptors(posix_spawn_file_actions_t* actions, short* flags);

// Opens a pipe whose two ends are close-on-exec, atomically where the system can. Answers
// 0 or an errno value.
int open_pipe(int fds[2]);

}  // namespace process
