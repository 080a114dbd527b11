#include "watchdog/daemon.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "domain_hosts/domain_hosts.h"
#include "watchdog/agent.h"
#include "watchdog/backups.h"
#include "watchdog/guard.h"
#include "watchdog/layout.h"
#include "watchdog/log.h"
#include "watchdog/service.h"
#include "watchdog/teardown.h"
#include "watchdog/uninstall.h"
#include "watchdog/user.h"
#include "watchdog/worker.h"

namespace watchdog {
namespace {

double system_wall_clock() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A switch is a whole argument, anywhere after the program's name.
bool has_switch(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == name) return true;
  }
  return false;
}

// Whoever starts the program hands down its signal dispositions and mask, and a shell or
// a tool may hand down ones that break it: with SIGCHLD ignored the kernel reaps every
// child itself, so the runner finds nothing to wait for and calls a successful command a
// failure; with SIGTERM ignored or blocked, launchd's SIGTERM no longer stops the daemon
// and only its SIGKILL a few seconds later does. The daemon has no use for either, nor
// for any blocked signal, so both go back to the default and the mask is emptied.
void reset_inherited_signals() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(SIGCHLD, &default_action, nullptr);
  sigaction(SIGTERM, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The pause between ticks: the outcomes of the jobs the tick left to its workers are taken
// as they arrive, a tamper report that waited for the network worker starts as soon as
// the worker is free (at once, when the tick left it free), and one that waited past its
// deadline is logged as failed on time.
void pause_between_ticks(Deadline::Clock::time_point end) {
  start_waiting_service_calls();
  for (;;) {
    const auto due = waiting_service_calls_due();
    pause_taking_outcomes({&bundle_worker(), &network_worker()}, due ? std::min(*due, end) : end,
                          start_waiting_service_calls);
    start_waiting_service_calls();
    if (Deadline::Clock::now() >= end) return;
  }
}

}  // namespace

TickJobs production_jobs() {
  TickJobs jobs;
  jobs.console_uid = console_uid;
  jobs.user_state_dir = user_state_dir;
  // The agent check keeps its own record of the console's owner, tick by tick, ticks
  // without a console user included, to know when a session begins; a tamper report kept
  // for want of a session token goes out, or is dropped, as the console's owner says.
  jobs.console_noted = [](std::optional<uid_t> uid, const StateDir& state_dir) {
    note_console_owner(uid);
    send_kept_reports(uid, state_dir);
  };
  jobs.wall_clock = system_wall_clock;
  jobs.refresh_guard = refresh_guard;
  jobs.refresh_backups = refresh_backups;
  jobs.restore_missing = [](const StateDir& state_dir) { restore_missing(state_dir); };
  jobs.ensure_agent = ensure_agent;
  jobs.disable_is_due = disable_is_due;
  jobs.teardown = teardown;
  return jobs;
}

void tick(TickState& state, const TickJobs& jobs) {
  // 1. Who is at the console, and where their state files lie.
  const std::optional<uid_t> uid = jobs.console_uid();
  const StateDir state_dir = uid ? jobs.user_state_dir(*uid) : std::nullopt;
  jobs.console_noted(uid, state_dir);
  // The hosts policy and the guard are the console owner's: when it changes hands (to a
  // user, to no one, to another user) they follow at this tick, not at the next refresh.
  const bool console_changed = state.console_seen && uid != state.console;
  state.console_seen = true;
  state.console = uid;

  // 2. A due disable request ends the process here.
  if (jobs.disable_is_due(state_dir)) {
    jobs.teardown(uid, state_dir);
    return;
  }

  // 3. Guard and backups, once a minute, with or without a console user, and at once when
  // the console has changed hands. The schedule hangs on this one reading, so a slow
  // refresh does not push the next one back, and a clock set back waits out the distance
  // while one set forward refreshes at once.
  const double now = jobs.wall_clock();
  if (now >= state.next_guard || console_changed) {
    jobs.refresh_guard(state_dir);
    jobs.refresh_backups();
    state.next_guard = now + GUARD_POLL_SECONDS;
  }

  // 4. Put back deleted install files, every tick.
  jobs.restore_missing(state_dir);

  // 5. Keep the agent loaded for the console user.
  if (uid) jobs.ensure_agent(*uid, state_dir);
}

int daemon_main(int argc, char** argv) {
  // Before anything can log: a closed standard output must give EPIPE to log, which
  // drops the line, rather than a signal that ends the daemon (or the switch's run).
  signal(SIGPIPE, SIG_IGN);
  reset_inherited_signals();
  tzset();

  if (has_switch(argc, argv, "--clear-domain-hosts")) {
    const bool cleared =
        domain_hosts::reconcile(nullptr, true, [](const std::string& line) { log(line); });
    return cleared ? 0 : 1;
  }

  if (geteuid() != 0) {
    static constexpr std::string_view refusal = "watchdog must run as root\n";
    ssize_t ignored = write(STDERR_FILENO, refusal.data(), refusal.size());
    (void)ignored;
    return 1;
  }

  if (has_switch(argc, argv, "--uninstall")) return uninstall();

  // launchd holds the log open for the daemon's life; newsyslog renames it when it grows.
  follow_log_file(layout().path(LOG_PATH));
  log("started");
  // Before any call starts on the network worker: the HTTP library's global set-up is
  // for one thread.
  service_init();
  TickState state;
  const TickJobs jobs = production_jobs();
  for (;;) {
    tick(state, jobs);
    // A fixed pause after the jobs: a long tick is not made up for.
    pause_between_ticks(Deadline::Clock::now() + std::chrono::seconds(TICK_SECONDS));
  }
}

}  // namespace watchdog
