#include <sys/socket.h>

#include "watchdog/socket_platform.h"

namespace watchdog::socket_platform {

int open_cloexec(int family, int type, int protocol) {
  return socket(family, type | SOCK_CLOEXEC, protocol);
}

}  // namespace watchdog::socket_platform
