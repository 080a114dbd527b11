#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "watchdog/socket_platform.h"

namespace watchdog::socket_platform {

// macOS has no SOCK_CLOEXEC: the flag follows in a second step, and a child started in
// between would inherit the socket unless its spawn closes what it was not given.
int open_cloexec(int family, int type, int protocol) {
  int fd = socket(family, type, protocol);
  if (fd >= 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

}  // namespace watchdog::socket_platform
