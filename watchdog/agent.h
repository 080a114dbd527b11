// Keeps the agent loaded in the console user's GUI domain. A user can boot it out of their
// own domain without any privilege; the daemon, out of their reach, loads it again.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "watchdog/user.h"

namespace watchdog {

// Whether launchd has the agent loaded in gui/{uid}: `launchctl print` of its service
// target exits 0. A launchctl that cannot be started or hangs counts as not loaded.
bool agent_loaded(uid_t uid);

// How long after a login an agent found unloaded is loaded again without a report. launchd
// loads a user's agents within a second or two of the login, so a tick that falls in
// between finds the agent missing although nobody removed it. Thirty seconds is three
// ticks: room for a slow login (a FileVault unlock, many login items), yet short enough
// that a bootout later in the session is reported; one within it is still repaired at once.
inline constexpr double SESSION_GRACE_SECONDS = 30;

// A daemon that starts this soon after the system booted takes the console user it first
// finds as one who has just logged in. With automatic login the console is the user's
// before launchd has loaded their agents, and the daemon may start after that; a Mac takes
// a minute or two from boot to a loaded session, five minutes leave room for a slow one.
inline constexpr double BOOT_WINDOW_SECONDS = 300;

// Called on every tick with the console's owner (nullopt: no one, or root at the login
// window). When the owner changes to a user, that user's session begins, and with it the
// grace. The first call of the process counts as such a change only when the system booted
// less than BOOT_WINDOW_SECONDS ago, so that a daemon restarted in the middle of a session
// reports a missing agent as before.
void note_console_owner(std::optional<uid_t> uid);

// One check per tick with a console user. When the agent is not loaded: with its property
// list missing, first puts back what the backups can and gives up when nothing came back;
// then logs, reports the disappearance once (until the agent is next seen loaded),
// and runs launchctl bootstrap and enable. Within the first SESSION_GRACE_SECONDS of a
// console session no report is sent and the disappearance stays unreported, so an agent
// still missing after the grace is reported once. `state_dir` is only passed on to the
// restore and the report; left out, it is absent. Never throws.
void ensure_agent(uid_t uid, const StateDir& state_dir = std::nullopt);

// In-process test seams; the shipped daemon never calls them.
// Forgets the reported disappearance and the console owner seen so far, as a restart would.
void reset_agent_gone_reported();
// The clocks of the session grace; an empty member restores the system's: the monotonic
// clock and the wall clock in seconds (the epoch for the wall clock), and the system's boot
// time in wall-clock seconds (boot_time()).
struct AgentClocks {
  std::function<double()> monotonic;
  std::function<double()> wall;
  std::function<std::optional<double>()> boot_time;
};
void set_agent_clocks(AgentClocks clocks);

}  // namespace watchdog
