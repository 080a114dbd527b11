// The user's way out: a disable request that has come due removes everything the daemon
// guards, and the daemon then boots itself out of launchd and exits.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "watchdog/user.h"

namespace watchdog {

// Whether "{state_dir}/disable_request.json" holds an `unlock_at` at or before the wall
// clock. `unlock_at` is a JSON number, true (1) or false (0), or a text that holds a
// decimal number between optional white space; anything else, a missing or unreadable
// file, one that is not the user's own, and NaN are never due. A reading the user's file
// system does not answer in time keeps what the last answered one found (state_member).
// Never throws, logs nothing.
bool disable_is_due(const StateDir& state_dir);

// Clears the hosts section, boots the agent out of every GUI domain that has it (see
// bootout_agent), removes the agent's property list, the guard file, the backup tree, the
// daemon's property list and the request (only as the user's own regular file, never
// through a link), then boots the daemon's own job out and exits with status 0. Every step
// is tried whatever became of the ones before it; each failure is one log line. Returns
// only when a test has replaced the exit function with one that returns.
void teardown(std::optional<uid_t> uid, const StateDir& state_dir);

// Deletes the directory entry at `path` (a link itself, never a directory) and logs
// "removed {path}"; nothing at `path` logs nothing; any other failure logs
// "could not remove {path}: {e}". Answers whether nothing is left at `path`. Never throws.
bool remove(const std::string& path);

// The agent's service target in the GUI domain of `uid`: "gui/{uid}/com.morrowfen.agent".
std::string agent_service(uid_t uid);

// Whether launchd has `service` ("{domain}/{label}") loaded: launchctl print of it exits
// 0, the one status launchctl documents. A launchctl that cannot be started or hangs
// answers no.
bool service_loaded(const std::string& service);

// Boots the agent out of the console user's GUI domain without asking first, and out of
// the GUI domain of every other user of gui_users in which service_loaded finds it: with
// fast user switching, users logged in behind the console's owner keep GUI domains of their
// own, and an agent left loaded there would outlive its property list. Logs nothing of its
// own; a launchctl that fails is logged by run.
void bootout_agent(std::optional<uid_t> console);

// In-process test seams; the shipped daemon never calls them. An empty function restores
// the default: the system's wall clock in seconds since the epoch, and std::exit.
void set_disable_clock(std::function<double()> clock);
void set_teardown_exit(std::function<void(int status)> exit_fn);

}  // namespace watchdog
