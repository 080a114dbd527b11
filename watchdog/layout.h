// The daemon's built-in constants, and the one seam through which tests and the sandbox
// move its absolute paths and the service's base URL.
#pragma once

#include <string>
#include <string_view>

namespace watchdog {

inline constexpr std::string_view AGENT_LABEL = "com.morrowfen.agent";
inline constexpr std::string_view WATCHDOG_LABEL = "com.morrowfen.watchdog";
inline constexpr std::string_view SYSTEM_AGENT_PLIST = "/Library/LaunchAgents/com.morrowfen.agent.plist";
inline constexpr std::string_view SYSTEM_WATCHDOG_PLIST =
    "/Library/LaunchDaemons/com.morrowfen.watchdog.plist";
inline constexpr std::string_view SYSTEM_STATE_DIR = "/Library/Application Support/Morrowfen";
inline constexpr std::string_view GUARD_PATH = "/Library/Application Support/Morrowfen/guard.json";
inline constexpr std::string_view RESTORE_DIR = "/Library/Application Support/Morrowfen/restore";
inline constexpr std::string_view CONSOLE_PATH = "/dev/console";
// Where launchd sends the daemon's standard output and error (StandardOutPath and
// StandardErrorPath of its property list), and what newsyslog rotates.
inline constexpr std::string_view LOG_PATH = "/Library/Logs/morrowfen-watchdog.log";
inline constexpr int TICK_SECONDS = 10;
inline constexpr int GUARD_POLL_SECONDS = 60;
inline constexpr int HTTP_TIMEOUT = 10;
inline constexpr std::string_view PRODUCTION_SERVER_URL = "https://api.morrowfen.com";
// The rest of what the package installs, which only the uninstall removes: the daemon's
// own bundle, its program within the bundle (the command that runs the uninstall), and
// the log's rotation entry.
inline constexpr std::string_view WATCHDOG_BUNDLE =
    "/Library/PrivilegedHelperTools/Morrowfen Watchdog.app";
inline constexpr std::string_view WATCHDOG_BUNDLE_PROGRAM = "Contents/MacOS/watchdog";
inline constexpr std::string_view NEWSYSLOG_ENTRY = "/etc/newsyslog.d/com.morrowfen.watchdog.conf";

// Production: empty root, production URL. The sandbox executable puts every built-in
// absolute path under `root` and may point `server_url` at a local test service; paths
// that come from data (a home directory, a bundle path) are never moved.
struct Layout {
  std::string root;
  std::string server_url{PRODUCTION_SERVER_URL};

  // `builtin` is one of the absolute paths above (or another built-in absolute path).
  std::string path(std::string_view builtin) const { return root + std::string(builtin); }
};

// The layout in force for this process; the production form unless set_layout was called.
const Layout& layout();
// Called once, before the first tick, by the sandbox executable and by tests only.
void set_layout(Layout l);

}  // namespace watchdog
