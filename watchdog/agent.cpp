#include "watchdog/agent.h"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "watchdog/backups.h"
#include "watchdog/boot_time.h"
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

// The console owner of the last tick, and until when (monotonic seconds) the session that
// began with the last change of owner is in its grace. Nothing is seen before the first
// tick.
bool console_seen = false;
std::optional<uid_t> console_owner;
std::optional<double> grace_until;

AgentClocks clocks;

double monotonic_now() {
  if (clocks.monotonic) return clocks.monotonic();
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double wall_now() {
  if (clocks.wall) return clocks.wall();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A boot time that cannot be had, or one ahead of the clock, is no recent boot: the
// daemon then keeps the rule that a missing agent is reported.
bool booted_recently() {
  const std::optional<double> boot = clocks.boot_time ? clocks.boot_time() : boot_time();
  if (!boot) return false;
  const double up = wall_now() - *boot;
  return up >= 0 && up < BOOT_WINDOW_SECONDS;
}

bool in_grace() { return grace_until && monotonic_now() < *grace_until; }

std::string gui_domain(uid_t uid) { return "gui/" + std::to_string(uid); }

std::string agent_target(uid_t uid) { return gui_domain(uid) + "/" + std::string(AGENT_LABEL); }

// Through a symbolic link; a dangling link or a path that cannot be examined is missing.
bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

void note_console_owner(std::optional<uid_t> uid) {
  try {
    const bool first = !console_seen;
    console_seen = true;
    if (uid && (first ? booted_recently() : uid != console_owner)) {
      grace_until = monotonic_now() + SESSION_GRACE_SECONDS;
    }
    console_owner = uid;
  } catch (...) {
    // A seam's clock may throw; the owner is noted again at the next tick.
  }
}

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
    // At the start of a session launchd may simply not have loaded the agent yet: it is
    // loaded all the same, but nothing is reported and the disappearance stays unreported.
    if (!_agent_gone_reported && !in_grace()) {
      _agent_gone_reported = true;
      report_tamper(state_dir, TAMPER_KIND);
    }
    // Neither status tells anything the next tick's query would not: not examined.
    run({"launchctl", "bootstrap", gui_domain(uid), plist});
    run({"launchctl", "enable", agent_target(uid)});
  } catch (...) {
    // Only allocation can throw here; the next tick checks again.
  }
}

void reset_agent_gone_reported() {
  _agent_gone_reported = false;
  console_seen = false;
  console_owner.reset();
  grace_until.reset();
}

void set_agent_clocks(AgentClocks c) { clocks = std::move(c); }

}  // namespace watchdog
