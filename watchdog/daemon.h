// The daemon's entry and its tick: which job runs when, and in what order.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "watchdog/user.h"

namespace watchdog {

// The tick loop's own process-lifetime state; nothing of it is saved, so a restarted
// daemon begins with a guard refresh.
struct TickState {
  // Wall-clock seconds since the epoch at or after which the guard refresh is next due.
  double next_guard = 0;
  // The console's owner at the previous tick (nullopt: no one), once there was a tick.
  bool console_seen = false;
  std::optional<uid_t> console;
};

// Everything one tick calls, in tick order; every member must be bound. production_jobs()
// binds the daemon's own functions; in-process tests bind recorders and controlled clocks.
struct TickJobs {
  std::function<std::optional<uid_t>()> console_uid;
  std::function<StateDir(uid_t uid)> user_state_dir;
  // Told every tick, before any other job, who holds the console and where their state
  // files lie: the agent check's session grace and the tamper reports kept for lack of a
  // session token follow the console.
  std::function<void(std::optional<uid_t> uid, const StateDir& state_dir)> console_noted;
  std::function<bool(const StateDir& state_dir)> disable_is_due;
  // Ends the process in production; a test's version may return, and the tick then stops.
  std::function<void(std::optional<uid_t> uid, const StateDir& state_dir)> teardown;
  // Seconds since the epoch, with fractions; read once per tick.
  std::function<double()> wall_clock;
  std::function<void(const StateDir& state_dir)> refresh_guard;
  std::function<void()> refresh_backups;
  // Its list of restored paths is not used by the tick.
  std::function<void(const StateDir& state_dir)> restore_missing;
  std::function<void(uid_t uid, const StateDir& state_dir)> ensure_agent;
};

// The daemon's jobs and the system's wall clock.
TickJobs production_jobs();

// One pass over the jobs, without the sleep that follows it. Relies on every job
// handling its own failures: nothing here catches.
void tick(TickState& state, const TickJobs& jobs);

// The whole program: the --clear-domain-hosts switch, the root check, the --uninstall
// switch, or "started" and then ticks every TICK_SECONDS for ever. Answers the exit status
// when it ends by itself.
int daemon_main(int argc, char** argv);

}  // namespace watchdog
