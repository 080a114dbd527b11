// Keeps the agent loaded in the console user's GUI domain. A user can boot it out of their
// own domain without any privilege, and can load a job of their own under its label; the
// daemon, out of their reach, loads the real one again.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "watchdog/user.h"

namespace watchdog {

// Whether launchd has the agent loaded in gui/{uid}: `launchctl print` of its service
// target exits 0, and the job it shows was loaded from the agent's property list (or the
// output does not say where from). A launchctl that cannot be started or hangs counts as
// not loaded.
bool agent_loaded(uid_t uid);

// The property list that the job shown by `launchctl print` was loaded from: the value of
// the first `path = …` line at the first level of the job's block (`{label} = {` … `}`);
// lines of nested blocks, `key => value` lines and a value that opens a block do not
// count. Spaces and tabs around key and value are dropped; the value is taken as printed,
// escapes and all. nullopt when there is no such line (or its value is empty). When
// `cut` says that the output was cut short, its last, unfinished line is not read, so
// that a path cut in the middle never counts. launchd documents none of this output; a
// missing line must be taken as "unknown", never as proof of anything.
std::optional<std::string> printed_job_path(std::string_view output, bool cut);

// How long after a login an agent found unloaded is loaded again without a report. launchd
// loads a user's agents within a second or two of the login, so a tick that falls in
// between finds the agent missing although nobody removed it. Thirty seconds is three
// ticks: room for a slow login (a FileVault unlock, many login items), yet short enough
// that a bootout later in the session is reported; one within it is still repaired at once.
// The grace ends as soon as the agent is seen loaded: from then on launchd has done its
// part, and a missing agent was removed.
inline constexpr double SESSION_GRACE_SECONDS = 30;

// However often the console changes hands (fast user switching costs the user two
// clicks), the grace excuses at most one missing agent per user in this many seconds;
// another one within it is reported like any other. A real login needs the excuse once,
// and only when a tick falls in the second or two before launchd loads the agent.
inline constexpr double GRACE_EXCUSE_PERIOD_SECONDS = 3600;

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

// One check per tick with a console user. When the agent is not loaded, or a job of
// someone else's holds its label: with its property list missing, first puts back what
// the backups can and gives up when nothing came back; then logs, reports the
// disappearance once (until the agent is next seen loaded), boots out the job that holds
// the label when it is not the agent, and runs launchctl enable, bootstrap and enable.
// A missing agent that the session's grace excuses is loaded all the same, without a
// report, and stays unreported, so one still missing after the grace is reported once.
// `state_dir` is only passed on to the restore and the report; left out, it is absent.
// Never throws.
void ensure_agent(uid_t uid, const StateDir& state_dir = std::nullopt);

// In-process test seams; the shipped daemon never calls them.
// Forgets the reported disappearance, the report on its way, the console owner and the
// excuses seen so far, as a restart would.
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
