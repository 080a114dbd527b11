// Test-only entry: the daemon's own code with every built-in absolute path moved under
// MORROWFEN_SANDBOX_ROOT and, optionally, the service at MORROWFEN_SANDBOX_SERVER_URL.
// The agent bundle's signature is checked by the stand-in (verify_bundle_standin.h),
// against the test team unless MORROWFEN_SANDBOX_TEAM_ID names another; set and empty, it
// switches the check off, as a build without a team identifier has it.
// Never installed; the shipped entry is main.cpp, which reads no environment.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "domain_hosts/domain_hosts.h"
#include "watchdog/daemon.h"
#include "watchdog/layout.h"
#include "watchdog/verify_bundle.h"
#include "watchdog/verify_bundle_standin.h"

namespace {

int refuse(std::string_view why) {
  std::string msg = "watchdog-sandbox: " + std::string(why) + "\n";
  ssize_t ignored = write(STDERR_FILENO, msg.data(), msg.size());
  (void)ignored;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const char* root_env = std::getenv("MORROWFEN_SANDBOX_ROOT");
  if (root_env == nullptr || root_env[0] == '\0') {
    return refuse("MORROWFEN_SANDBOX_ROOT must be set to an absolute directory");
  }
  std::string root = root_env;
  struct stat st {};
  if (root.front() != '/' || stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return refuse("MORROWFEN_SANDBOX_ROOT is not an existing absolute directory: " + root);
  }
  // "ROOT/" + "/etc/hosts" would work too, but doubled separators make confusing logs.
  while (!root.empty() && root.back() == '/') root.pop_back();

  watchdog::Layout layout;
  layout.root = root;
  if (const char* url = std::getenv("MORROWFEN_SANDBOX_SERVER_URL"); url && url[0] != '\0') {
    layout.server_url = url;
  }
  watchdog::set_layout(layout);
  std::string team(watchdog::STANDIN_TEAM);
  if (const char* t = std::getenv("MORROWFEN_SANDBOX_TEAM_ID")) team = t;
  watchdog::set_signature_check({team, watchdog::standin_verify_bundle});
  domain_hosts::set_system_root(root);
  return watchdog::daemon_main(argc, argv);
}
