#include "watchdog/daemon.h"
#include "watchdog/verify_bundle.h"

int main(int argc, char** argv) {
  // The maker's team identifier is built in (CMake's WATCHDOG_TEAM_ID); without one the
  // agent bundle's signature is not checked.
  watchdog::set_signature_check({WATCHDOG_TEAM_ID, watchdog::system_bundle_verifier()});
  return watchdog::daemon_main(argc, argv);
}
