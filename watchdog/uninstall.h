// An administrator's way out: `watchdog --uninstall` removes the whole installation at
// once, without the user's disable request and its delay.
#pragma once

namespace watchdog {

// Boots the daemon's job out first, so that nothing it guards comes back, and stops there
// when launchd still has it; then removes the daemon's property list, the hosts section
// (flushed), the agent's job from every GUI domain that has it, the agent's property list,
// the system state directory with the guard file and the backups, and the log's rotation
// entry; and only when all of that is gone, the daemon's bundle, its program last, so that
// a run cut short anywhere leaves the command that finishes it. A second run passes over
// what is gone. Logs each removal and each failure; answers the exit status: 0 when
// nothing of the installation is left, else 1. The caller has checked for root.
int uninstall();

}  // namespace watchdog
