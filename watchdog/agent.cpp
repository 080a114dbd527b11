#include "watchdog/agent.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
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

// Whether this disappearance of the agent has been reported: set once its report has gone
// out or failed with its logged line, cleared by the next check that finds the agent
// loaded. One flag for the process, whoever holds the console; a restarted daemon begins
// with false.
bool _agent_gone_reported = false;
// A report of this disappearance is on its way: waiting for the network worker, on the
// wire, or kept until a session token can be read. No second one is asked for meanwhile.
bool gone_report_pending = false;
// How often the agent has been seen loaded. A report's outcome counts for the
// disappearance it was asked for only while this has not moved.
std::uint64_t sightings = 0;

// The console owner of the last tick. Nothing is seen before the first tick.
bool console_seen = false;
std::optional<uid_t> console_owner;
// Until when (monotonic seconds) the session that began with the last change of owner is
// in its grace, and whether the grace has excused its missing agent already.
std::optional<double> grace_until;
bool grace_excused = false;
// Per user, when (monotonic seconds) a grace last excused a missing agent; entries older
// than GRACE_EXCUSE_PERIOD_SECONDS are dropped.
std::map<uid_t, double> last_excuse;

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

// Whether the session's grace excuses the agent that `uid`'s check finds missing. Within
// one grace it is one disappearance (the grace ends when the agent is seen loaded), so
// the excuse, once given, holds until the grace is over; a new grace gives one only when
// the user's last excuse is more than GRACE_EXCUSE_PERIOD_SECONDS old, and otherwise
// ends at once.
bool grace_excuses(uid_t uid) {
  const double now = monotonic_now();
  if (!grace_until || now >= *grace_until) return false;
  if (grace_excused) return true;
  std::erase_if(last_excuse, [now](const auto& e) {
    return now - e.second >= GRACE_EXCUSE_PERIOD_SECONDS || now < e.second;
  });
  if (last_excuse.contains(uid)) {
    grace_until.reset();
    return false;
  }
  last_excuse[uid] = now;
  grace_excused = true;
  return true;
}

std::string gui_domain(uid_t uid) { return "gui/" + std::to_string(uid); }

std::string agent_target(uid_t uid) { return gui_domain(uid) + "/" + std::string(AGENT_LABEL); }

// Through a symbolic link; a dangling link or a path that cannot be examined is missing.
bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string_view trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

enum class Found { AGENT, NOTHING, IMPOSTOR };

// What launchd holds under the agent's label in gui/{uid}. A job loaded from any other
// property list is an impostor: the user may load one of their own under the label, and
// `print` then succeeds as it would for the agent.
Found find_agent(uid_t uid) {
  CommandOutput out;
  if (run_capturing({"launchctl", "print", agent_target(uid)}, out) != 0) return Found::NOTHING;
  const std::optional<std::string> path = printed_job_path(out.text, out.cut);
  if (!path || *path == layout().path(SYSTEM_AGENT_PLIST)) return Found::AGENT;
  return Found::IMPOSTOR;
}

void seen_loaded() {
  _agent_gone_reported = false;
  gone_report_pending = false;
  ++sightings;
  // launchd has loaded the agent in this session: a later disappearance is a removal.
  grace_until.reset();
}

}  // namespace

std::optional<std::string> printed_job_path(std::string_view output, bool cut) {
  if (cut) output = output.substr(0, output.rfind('\n') + 1);  // npos + 1: nothing
  int depth = 0;
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    const std::string_view line = trim(output.substr(0, end));
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    // The key is looked at before the line's end: a path of the user's choosing may
    // itself end in "{".
    if (depth == 1) {
      const std::size_t eq = line.find('=');
      if (eq != std::string_view::npos && !line.substr(eq + 1).starts_with('>') &&
          trim(line.substr(0, eq)) == "path") {
        const std::string_view value = trim(line.substr(eq + 1));
        if (value.empty()) return std::nullopt;
        return std::string(value);
      }
    }
    if (line.starts_with('}')) {
      // The job's own block has ended: what follows is not about it.
      if (--depth <= 0) return std::nullopt;
    } else if (line.ends_with('{')) {
      ++depth;
    }
  }
  return std::nullopt;
}

void note_console_owner(std::optional<uid_t> uid) {
  try {
    const bool first = !console_seen;
    console_seen = true;
    if (uid && (first ? booted_recently() : uid != console_owner)) {
      grace_until = monotonic_now() + SESSION_GRACE_SECONDS;
      grace_excused = false;
    }
    console_owner = uid;
  } catch (...) {
    // A seam's clock may throw; the owner is noted again at the next tick.
  }
}

bool agent_loaded(uid_t uid) { return find_agent(uid) == Found::AGENT; }

void ensure_agent(uid_t uid, const StateDir& state_dir) {
  try {
    const Found found = find_agent(uid);
    if (found == Found::AGENT) {
      seen_loaded();
      return;
    }
    const std::string plist = layout().path(SYSTEM_AGENT_PLIST);
    // Without its property list the agent cannot be loaded; only a restore can help, and
    // when nothing came back there is nothing to report or run.
    if (!exists(plist) && restore_missing(state_dir).empty()) return;

    log("agent not loaded for uid " + std::to_string(uid) + " \u2014 bootstrapping");
    // At the start of a session launchd may simply not have loaded the agent yet: it is
    // loaded all the same, but nothing is reported and the disappearance stays unreported.
    // Only a report that would go out spends the grace's excuse.
    if (!_agent_gone_reported && !gone_report_pending && !grace_excuses(uid)) {
      gone_report_pending = true;
      report_tamper(state_dir, TAMPER_KIND, [asked_at = sightings] {
        if (asked_at != sightings) return;
        _agent_gone_reported = true;
        gone_report_pending = false;
      });
    }
    // No status is examined: the next tick's query tells whatever they would.
    if (found == Found::IMPOSTOR) run({"launchctl", "bootout", agent_target(uid)});
    // Enabled before the load: launchd refuses to load a disabled service, and the user
    // may disable the agent in their own domain between two ticks (enabled only after the
    // load, a disabled agent stayed out until the next tick, and one disabled again each
    // time stayed out for good). And after it, which clears a disable that came in
    // between, for the next tick.
    run({"launchctl", "enable", agent_target(uid)});
    run({"launchctl", "bootstrap", gui_domain(uid), plist});
    run({"launchctl", "enable", agent_target(uid)});
  } catch (...) {
    // Only allocation can throw here; the next tick checks again.
  }
}

void reset_agent_gone_reported() {
  _agent_gone_reported = false;
  gone_report_pending = false;
  ++sightings;
  console_seen = false;
  console_owner.reset();
  grace_until.reset();
  grace_excused = false;
  last_excuse.clear();
}

void set_agent_clocks(AgentClocks c) { clocks = std::move(c); }

}  // namespace watchdog
