#include "watchdog/agent.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "watchdog/backups.h"
#include "watchdog/layout.h"
#include "watchdog/log.h"
#include "watchdog/run.h"
#include "watchdog/service.h"

namespace watchdog {
namespace {

// Whether this disappearance of the agent has been reported: set before the report is
// attempted, cleared by the next check that finds the agent loaded. One flag for the
// process, whoever holds the console; a restarted daemon begins with false.
bool _agent_gone_reported = false;

std::string gui_domain(uid_t uid) { return "gui/" + std::to_string(uid); }

std::string agent_target(uid_t uid) { return gui_domain(uid) + "/" + std::string(AGENT_LABEL); }

// Through a symbolic link; a dangling link or a path that cannot be examined is missing.
bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

bool agent_loaded(uid_t uid) { return run({"launchctl", "print", agent_target(uid)}) == 0; }

void ensure_agent(uid_t uid, const StateDir& state_dir) {
  try {
    if (agent_loaded(uid)) {
      _agent_gone_reported = false;
      return;
    }
    const std::string plist = layout().path(SYSTEM_AGENT_PLIST);
    // Without its property list the agent cannot be loaded; only a restore can help, and
    // when nothing came back there is nothing to report or run.
    if (!exists(plist) && restore_missing(state_dir).empty()) return;

    log("agent not loaded for uid " + std::to_string(uid) + " \u2014 bootstrapping");
    if (!_agent_gone_reported) {
      _agent_gone_reported = true;
      report_tamper(state_dir, "app.removed");
    }
    // Neither status tells anything the next tick's query would not: not examined.
    run({"launchctl", "bootstrap", gui_domain(uid), plist});
    run({"launchctl", "enable", agent_target(uid)});
  } catch (...) {
    // Only allocation can throw here; the next tick checks again.
  }
}

void reset_agent_gone_reported() { _agent_gone_reported = false; }

}  // namespace watchdog
