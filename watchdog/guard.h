// Publication of guard.json: whether any of the console user's rules is active now. Only
// this daemon writes the file; when the answer cannot be had, nothing is written and the
// file goes stale, which its reader takes to mean that a rule is active.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "json/json.h"
#include "watchdog/user.h"

namespace watchdog {

// One guard refresh for the user whose state directory is given (nullopt: no console
// user). Without a user or a session, the hosts policy and the guard are settled at once.
// Otherwise the rules call starts on the network worker and this returns; the hosts
// policy, then the guard or the failure line, follow on the tick's thread when its
// outcome comes (in the pause between ticks), or once the call has passed its deadline.
// Never throws.
void refresh_guard(const StateDir& state_dir);

// Appends the stamps (updatedAt, ttlSeconds, watchdogVersion, watchdogExecutable) to the
// leading members in `data` and replaces GUARD_PATH in one rename. Failures are logged as
// "could not write guard state: {e}"; GUARD_PATH is then untouched. Never throws.
void write_guard(json::Object data);

// Test seam: the wall clock read for updatedAt, in seconds since the epoch. An empty
// function restores the system clock.
void set_guard_clock(std::function<double()> clock);

}  // namespace watchdog
