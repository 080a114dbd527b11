#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "watchdog/daemon.h"

namespace {

using watchdog::StateDir;
using watchdog::TickJobs;
using watchdog::TickState;
using Calls = std::vector<std::string>;

const watchdog::UserDir ANN_DIR{501, "/Users/ann/Library/Application Support/Morrowfen"};

std::string show(const StateDir& d) { return d ? d->path : "-"; }

// Every job of the tick recorded in call order, with what it was given; a clock that
// the test sets and that a slow refresh advances.
struct World {
  std::optional<uid_t> uid = 501;
  StateDir state_dir = ANN_DIR;
  bool disable_due = false;
  double clock = 1'000'000;
  double refresh_takes = 0;
  Calls calls;

  TickJobs jobs() {
    TickJobs j;
    j.console_uid = [this] {
      calls.push_back("console_uid");
      return uid;
    };
    j.user_state_dir = [this](uid_t u) {
      calls.push_back("user_state_dir " + std::to_string(u));
      return state_dir;
    };
    j.console_noted = [this](std::optional<uid_t> u, const StateDir& d) {
      calls.push_back("console_noted " + (u ? std::to_string(*u) : "-") + " " + show(d));
    };
    j.disable_is_due = [this](const StateDir& d) {
      calls.push_back("disable_is_due " + show(d));
      return disable_due;
    };
    j.teardown = [this](std::optional<uid_t> u, const StateDir& d) {
      calls.push_back("teardown " + (u ? std::to_string(*u) : "-") + " " + show(d));
    };
    j.wall_clock = [this] {
      calls.push_back("wall_clock");
      return clock;
    };
    j.refresh_guard = [this](const StateDir& d) {
      calls.push_back("refresh_guard " + show(d));
      clock += refresh_takes;
    };
    j.refresh_backups = [this] { calls.push_back("refresh_backups"); };
    j.restore_missing = [this](const StateDir& d) {
      calls.push_back("restore_missing " + show(d));
    };
    j.ensure_agent = [this](uid_t u, const StateDir& d) {
      calls.push_back("ensure_agent " + std::to_string(u) + " " + show(d));
    };
    return j;
  }
};

TEST(Tick, JobsRunInTickOrderWithWhatTheyAreGiven) {
  struct Case {
    const char* name;
    std::optional<uid_t> uid;
    StateDir state_dir;
    double next_guard;
    bool disable_due;
    Calls expected;
  };
  const std::string dir = show(ANN_DIR);
  const Case cases[] = {
      {"user, guard due",
       501,
       ANN_DIR,
       0,
       false,
       {"console_uid", "user_state_dir 501", "console_noted 501 " + dir, "disable_is_due " + dir,
        "wall_clock", "refresh_guard " + dir, "refresh_backups", "restore_missing " + dir,
        "ensure_agent 501 " + dir}},
      {"user, guard not due",
       501,
       ANN_DIR,
       2e9,
       false,
       {"console_uid", "user_state_dir 501", "console_noted 501 " + dir, "disable_is_due " + dir,
        "wall_clock", "restore_missing " + dir, "ensure_agent 501 " + dir}},
      // At the login window the state directory is not even looked up; the guard and the
      // backups still refresh, and only the agent step is left out.
      {"no console user",
       std::nullopt,
       ANN_DIR,
       0,
       false,
       {"console_uid", "console_noted - -", "disable_is_due -", "wall_clock", "refresh_guard -",
        "refresh_backups", "restore_missing -"}},
      {"uid without a user entry",
       501,
       std::nullopt,
       0,
       false,
       {"console_uid", "user_state_dir 501", "console_noted 501 -", "disable_is_due -",
        "wall_clock", "refresh_guard -", "refresh_backups", "restore_missing -",
        "ensure_agent 501 -"}},
      // A due request ends the tick before the clock is even read.
      {"disable due",
       501,
       ANN_DIR,
       0,
       true,
       {"console_uid", "user_state_dir 501", "console_noted 501 " + dir, "disable_is_due " + dir,
        "teardown 501 " + dir}},
  };
  for (const Case& c : cases) {
    World w;
    w.uid = c.uid;
    w.state_dir = c.state_dir;
    w.disable_due = c.disable_due;
    TickState state;
    state.next_guard = c.next_guard;
    watchdog::tick(state, w.jobs());
    EXPECT_EQ(w.calls, c.expected) << c.name;
  }
}

// Unbound jobs (the ones not built yet) are skipped without disturbing the rest.
// Each scenario is a run of ticks, 10 s apart unless the test moves the clock; each step
// gives the clock reading of its tick and whether that tick refreshes.
TEST(Tick, GuardSchedule) {
  struct Step {
    double clock;
    bool refreshes;
  };
  struct Scenario {
    const char* name;
    double refresh_takes;
    std::vector<Step> steps;
  };
  const double T = 1'000'000;
  std::vector<Scenario> scenarios = {
      {"first tick refreshes, then every 60 s",
       0,
       {{T, true},
        {T + 10, false},
        {T + 50, false},
        {T + 59.999, false},
        {T + 60, true},
        {T + 70, false},
        {T + 120, true}}},
      // Due 60 s after the reading that started it, not after it ended.
      {"a refresh that takes 25 s does not delay the next",
       25,
       {{T, true},
        {T + 35, false},
        {T + 45, false},
        {T + 55, false},
        {T + 60, true},
        {T + 95, false},
        {T + 120, true}}},
      // Ticks go on 10 s apart after the clock jumps back an hour: nothing until the
      // reading catches up with the due time, at most a minute beyond the hour.
      {"wall clock set back an hour",
       0,
       {{T, true}, {T - 3600 + 5, false}, {T - 1800, false}, {T + 55, false}, {T + 65, true}}},
      {"wall clock set forward", 0, {{T, true}, {T + 3600, true}, {T + 3610, false}}},
      {"first tick at the epoch's start still refreshes", 0, {{0, true}, {10, false}}},
  };
  for (const Scenario& s : scenarios) {
    World w;
    w.refresh_takes = s.refresh_takes;
    TickJobs j = w.jobs();
    TickState state;
    for (const Step& step : s.steps) {
      w.clock = step.clock;
      w.calls.clear();
      watchdog::tick(state, j);
      bool refreshed = std::count(w.calls.begin(), w.calls.end(), "refresh_guard " + ANN_DIR.path);
      bool backed_up = std::count(w.calls.begin(), w.calls.end(), "refresh_backups");
      EXPECT_EQ(refreshed, step.refreshes) << s.name << " at T" << std::showpos << step.clock - T;
      EXPECT_EQ(backed_up, step.refreshes) << s.name << " at T" << std::showpos << step.clock - T;
      EXPECT_EQ(std::count(w.calls.begin(), w.calls.end(), "wall_clock"), 1)
          << s.name << ": one reading per tick";
    }
  }
}

// The hosts policy and the guard are whoever holds the console's: a change of owner makes
// the refresh due at the same tick, with the new owner's state directory (or none), and the
// next one comes a minute after it. Each step: the tick's reading, the console's owner and
// the state directory the tick's refresh is given ("" for no refresh).
TEST(Tick, ConsoleChangingHandsMakesTheGuardDue) {
  const watchdog::UserDir BOB_DIR{502, "/Users/bob/Library/Application Support/Morrowfen"};
  struct Step {
    double clock;
    std::optional<uid_t> uid;
    std::string refreshed;
  };
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  };
  const double T = 1'000'000;
  const std::string ann = ANN_DIR.path, bob = BOB_DIR.path;
  const std::optional<uid_t> none;
  const Scenario scenarios[] = {
      {"to the login window and back",
       {{T, 501, ann},
        {T + 10, none, "-"},
        {T + 20, none, ""},
        {T + 30, 501, ann},
        {T + 40, 501, ""},
        {T + 89, 501, ""},
        {T + 90, 501, ann}}},
      {"to another user", {{T, 501, ann}, {T + 10, 502, bob}, {T + 20, 502, ""}}},
      {"the first tick at the login window", {{T, none, "-"}, {T + 10, 501, ann}}},
      {"a change on a tick that is due anyway refreshes once",
       {{T, 501, ann}, {T + 60, 502, bob}, {T + 70, 502, ""}}},
  };
  for (const Scenario& s : scenarios) {
    World w;
    TickJobs j = w.jobs();
    TickState state;
    for (const Step& step : s.steps) {
      w.clock = step.clock;
      w.uid = step.uid;
      w.state_dir = !step.uid ? StateDir() : *step.uid == 501 ? StateDir(ANN_DIR) : BOB_DIR;
      w.calls.clear();
      watchdog::tick(state, j);
      std::vector<std::string> refreshed;
      for (const std::string& c : w.calls) {
        if (c.starts_with("refresh_guard ")) refreshed.push_back(c.substr(14));
      }
      const std::vector<std::string> want =
          step.refreshed.empty() ? std::vector<std::string>{} : std::vector{step.refreshed};
      EXPECT_EQ(refreshed, want) << s.name << " at T" << std::showpos << step.clock - T;
    }
  }
}

// The whole hour-back case tick by tick: the first refresh after the jump comes on the
// first tick whose reading reaches the old due time, between 60 and 70 s past the hour.
TEST(Tick, ClockSetBackWaitsTheHourPlusUpToAMinute) {
  World w;
  TickJobs j = w.jobs();
  TickState state;
  const double T = 1'000'000;
  w.clock = T;
  watchdog::tick(state, j);
  w.clock = T - 3600 + 10;  // the jump happens just after the refresh
  int ticks_without_refresh = 0;
  for (;;) {
    w.calls.clear();
    watchdog::tick(state, j);
    if (std::count(w.calls.begin(), w.calls.end(), "refresh_guard " + ANN_DIR.path)) break;
    ++ticks_without_refresh;
    w.clock += 10;
    ASSERT_LT(ticks_without_refresh, 1000);
  }
  EXPECT_GE(w.clock, T + 60);
  EXPECT_LT(w.clock, T + 70);
  EXPECT_EQ(ticks_without_refresh, (3600 + 60) / 10 - 1);
}

}  // namespace
