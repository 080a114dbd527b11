// When the system booted: a daemon that starts soon after it may find a user at the
// console whose agents launchd has yet to load.
#pragma once

#include <optional>

namespace watchdog {

// The wall-clock time of the system's boot in seconds since the epoch, or nullopt when it
// cannot be had. macOS: the kernel's kern.boottime. Linux: the btime line of /proc/stat
// (under the layout's root, so a sandbox can give a boot time of its own). Never fails.
std::optional<double> boot_time();

}  // namespace watchdog
