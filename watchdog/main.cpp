#include "watchdog/daemon.h"

int main(int argc, char** argv) { return watchdog::daemon_main(argc, argv); }
