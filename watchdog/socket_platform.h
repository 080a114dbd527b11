// Opening the service call's sockets, which differs between systems (socket_linux.cpp,
// socket_macos.cpp).
#pragma once

namespace watchdog::socket_platform {

// A socket closed on exec, or -1 with errno set. The call's thread opens it while the
// tick's thread may be starting launchctl at that very moment: where the system can, the
// flag is set in the same step, so that no child can inherit the connection.
int open_cloexec(int family, int type, int protocol);

}  // namespace watchdog::socket_platform
