#include <sys/sysctl.h>
#include <sys/time.h>

#include "watchdog/boot_time.h"

namespace watchdog {

std::optional<double> boot_time() {
  int mib[2] = {CTL_KERN, KERN_BOOTTIME};
  struct timeval tv {};
  size_t size = sizeof tv;
  if (sysctl(mib, 2, &tv, &size, nullptr, 0) != 0 || size != sizeof tv || tv.tv_sec <= 0) {
    return std::nullopt;
  }
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

}  // namespace watchdog
