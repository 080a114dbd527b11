#include "watchdog/agent.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "service_fixture.h"
#include "test_util.h"
#include "watchdog/layout.h"
#include "watchdog/run.h"

namespace {

using watchdog::BOOT_WINDOW_SECONDS;
using Cmd = std::vector<std::string>;
using Lines = std::vector<std::string>;

const std::string AGENT_PLIST = "/Library/LaunchAgents/com.morrowfen.agent.plist";
const std::string WATCHDOG_PLIST = "/Library/LaunchDaemons/com.morrowfen.watchdog.plist";
const std::string RESTORE = "/Library/Application Support/Morrowfen/restore/";
const std::string PLIST_TEXT =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>Label</key><string>com.morrowfen.agent</string></dict></plist>\n";

std::string show(const Lines& v) {
  std::string out;
  for (const auto& s : v) out += "[" + s + "] ";
  return out;
}

// What the install looks like when the agent is found unloaded.
enum class Install {
  PRESENT,                // the agent's property list is in place
  GONE_WITH_BACKUP,       // it was deleted; its backup exists
  GONE,                   // it was deleted before any backup was made
  GONE_OTHER_RESTORABLE,  // it and its backup are gone; the watchdog's list can come back
};

// launchd answered by the runner seam: the query gives `query_status`, everything else 0;
// every command is recorded.
class AgentTest : public watchdog_test::ServiceSuite {
 protected:
  void SetUp() override {
    ServiceSuite::SetUp();
    state_ = watchdog::UserDir{watchdog_test::state_user(),
                               root_ / "home/ann/Library/Application Support/Morrowfen"};
    root_.write_user("home/ann/Library/Application Support/Morrowfen/session.json",
                     R"({"token": "t"})");
    watchdog::reset_agent_gone_reported();
    watchdog::set_runner([this](const Cmd& cmd) {
      cmds_.push_back(cmd);
      return cmd.size() > 1 && cmd[1] == "print" ? query_status_ : 0;
    });
  }
  void TearDown() override {
    watchdog::set_agent_clocks({});
    watchdog::set_runner({});
    watchdog::reset_agent_gone_reported();
    ServiceSuite::TearDown();
  }

  void install(Install how) {
    std::error_code ec;
    std::filesystem::remove(root_ / AGENT_PLIST.substr(1), ec);
    std::filesystem::remove_all(root_ / RESTORE.substr(1), ec);
    std::filesystem::remove(root_ / WATCHDOG_PLIST.substr(1), ec);
    root_.write(WATCHDOG_PLIST.substr(1), "watchdog list");
    switch (how) {
      case Install::PRESENT:
        root_.write(AGENT_PLIST.substr(1), PLIST_TEXT);
        break;
      case Install::GONE_WITH_BACKUP:
        root_.write(RESTORE.substr(1) + "com.morrowfen.agent.plist", PLIST_TEXT);
        break;
      case Install::GONE:
        break;
      case Install::GONE_OTHER_RESTORABLE:
        root_.write(RESTORE.substr(1) + "com.morrowfen.watchdog.plist", "watchdog list");
        std::filesystem::remove(root_ / WATCHDOG_PLIST.substr(1));
        break;
    }
  }

  int tamper_reports() {
    int n = 0;
    for (const auto& r : svc().requests()) {
      if (r.find("path")->as_string() == "/devices/tamper") ++n;
    }
    return n;
  }

  Cmd query(uid_t uid) const {
    return {"launchctl", "print", "gui/" + std::to_string(uid) + "/com.morrowfen.agent"};
  }
  Cmd load(uid_t uid) const {
    return {"launchctl", "bootstrap", "gui/" + std::to_string(uid), root_ / AGENT_PLIST.substr(1)};
  }
  Cmd enable(uid_t uid) const {
    return {"launchctl", "enable", "gui/" + std::to_string(uid) + "/com.morrowfen.agent"};
  }
  static std::string gone_line(uid_t uid) {
    return "agent not loaded for uid " + std::to_string(uid) + " \xE2\x80\x94 bootstrapping";
  }

  watchdog::StateDir state_;
  std::vector<Cmd> cmds_;
  int query_status_ = 0;
};

TEST_F(AgentTest, EachCallFollowsWhatLaunchdAndTheInstallShow) {
  struct Case {
    const char* name;
    bool reported_before;  // an earlier call found the agent gone and reported it
    uid_t uid;
    int query_status;
    Install install;
    bool runs_load;  // the log line, then load and enable
    Lines restored;  // built-in paths of "restored {path}" lines, before the agent's line
    int reports;
    bool reported_after;
  };
  const Case cases[] = {
      {"loaded", false, 501, 0, Install::PRESENT, false, {}, 0, false},
      {"loaded clears an earlier report", true, 501, 0, Install::PRESENT, false, {}, 0, false},
      {"booted out", false, 501, 113, Install::PRESENT, true, {}, 1, true},
      {"still booted out", true, 501, 113, Install::PRESENT, true, {}, 0, true},
      {"query failed to run", false, 501, 1, Install::PRESENT, true, {}, 1, true},
      {"flag is not per user", true, 502, 113, Install::PRESENT, true, {}, 0, true},
      {"list deleted, backup there",
       false,
       501,
       113,
       Install::GONE_WITH_BACKUP,
       true,
       {AGENT_PLIST},
       2,
       true},
      {"list deleted, no backup", false, 501, 113, Install::GONE, false, {}, 0, false},
      {"list deleted, no backup, reported", true, 501, 113, Install::GONE, false, {}, 0, true},
      {"list deleted, another item restored",
       false,
       501,
       113,
       Install::GONE_OTHER_RESTORABLE,
       true,
       {WATCHDOG_PLIST},
       2,
       true},
      {"loaded with the list deleted", true, 501, 0, Install::GONE, false, {}, 0, false},
  };
  for (const Case& c : cases) {
    watchdog::reset_agent_gone_reported();
    if (c.reported_before) {
      install(Install::PRESENT);
      query_status_ = 113;
      watchdog_test::StdoutCapture quiet;
      watchdog::ensure_agent(501, state_);
    }
    install(c.install);
    svc().reset();
    cmds_.clear();
    query_status_ = c.query_status;
    Lines messages;
    {
      watchdog_test::StdoutCapture out;
      watchdog::ensure_agent(c.uid, state_);
      messages = out.messages();
    }

    std::vector<Cmd> want_cmds{query(c.uid)};
    Lines want_lines;
    for (const auto& p : c.restored) want_lines.push_back("restored " + root_.path() + p);
    if (c.runs_load) {
      want_cmds.push_back(load(c.uid));
      want_cmds.push_back(enable(c.uid));
      want_lines.push_back(gone_line(c.uid));
    }
    EXPECT_EQ(cmds_, want_cmds) << c.name;
    EXPECT_EQ(messages, want_lines) << c.name << ": " << show(messages);
    EXPECT_EQ(tamper_reports(), c.reports) << c.name;

    // The flag shows in whether the next disappearance is reported.
    install(Install::PRESENT);
    query_status_ = 113;
    svc().reset();
    {
      watchdog_test::StdoutCapture quiet;
      watchdog::ensure_agent(501, state_);
    }
    EXPECT_EQ(tamper_reports(), c.reported_after ? 0 : 1) << c.name << " (flag after)";
  }
}

// A login is no tampering: launchd loads the user's agents a moment after the console
// changes hands, and a tick in between finds the agent missing. For the first
// SESSION_GRACE_SECONDS of a console session (the console's owner changing to a user, or a
// daemon started within BOOT_WINDOW_SECONDS of the boot finding a user there) a missing
// agent is loaded and enabled with the log line but without a report, and the
// disappearance stays unreported; after it, the rule holds unchanged.
TEST_F(AgentTest, GraceAtTheStartOfAConsoleSession) {
  struct Tick {
    double t;                      // seconds since the daemon started, on both clocks
    std::optional<uid_t> console;  // nullopt: the login window
    int query = 0;                 // launchctl print's status: 0 loaded, 113 not loaded
    int reports = 0;               // reports sent by this tick
  };
  struct Case {
    const char* name;
    std::optional<double> booted_ago;  // at the daemon's start; nullopt: boot time unknown
    std::vector<Tick> ticks;
  };
  const std::optional<uid_t> none;
  const double LONG_AGO = 86400;
  const Case cases[] = {
      {"login, then launchd loads the agent",
       LONG_AGO,
       {{0, none}, {10, 501, 113, 0}, {20, 501, 0, 0}, {60, 501, 113, 1}}},
      {"bootout early in the session is repaired, reported once the grace is over",
       LONG_AGO,
       {{0, none},
        {10, 501, 113, 0},
        {20, 501, 113, 0},
        {39.9, 501, 113, 0},
        {40, 501, 113, 1},
        {50, 501, 113, 0}}},
      {"daemon restarted in the middle of a session", LONG_AGO, {{0, 501, 113, 1}}},
      {"daemon started soon after the boot, the console already the user's",
       60,
       {{0, 501, 113, 0}, {10, 501, 0, 0}, {40, 501, 113, 1}}},
      {"daemon started soon after the boot at the login window",
       20,
       {{0, none}, {25, 501, 113, 0}, {54.9, 501, 113, 0}, {55, 501, 113, 1}}},
      {"daemon started just past the boot window", BOOT_WINDOW_SECONDS, {{0, 501, 113, 1}}},
      {"boot time unknown", std::nullopt, {{0, 501, 113, 1}}},
      {"boot time ahead of the clock", -100, {{0, 501, 113, 1}}},
      {"another user takes the console",
       LONG_AGO,
       {{0, 501, 0, 0}, {10, 502, 113, 0}, {40, 502, 113, 1}}},
      {"the same user back after a logout",
       LONG_AGO,
       {{0, 501, 0, 0}, {10, none}, {20, 501, 113, 0}, {50, 501, 113, 1}}},
      {"the same user on the console does not start a new grace",
       LONG_AGO,
       {{0, 501, 0, 0}, {10, 501, 113, 1}, {20, 501, 0, 0}, {30, 501, 113, 1}}},
  };
  static constexpr double WALL0 = 1.8e9;
  for (const Case& c : cases) {
    watchdog::reset_agent_gone_reported();
    install(Install::PRESENT);
    double now = 0;
    watchdog::set_agent_clocks({[&now] { return 1000 + now; }, [&now] { return WALL0 + now; },
                                [&c]() -> std::optional<double> {
                                  if (!c.booted_ago) return std::nullopt;
                                  return WALL0 - *c.booted_ago;
                                }});
    for (const Tick& t : c.ticks) {
      now = t.t;
      svc().reset();
      cmds_.clear();
      query_status_ = t.query;
      Lines messages;
      {
        watchdog_test::StdoutCapture out;
        watchdog::note_console_owner(t.console);
        if (t.console) watchdog::ensure_agent(*t.console, state_);
        messages = out.messages();
      }
      const std::string at = std::string(c.name) + " at " + std::to_string(t.t);
      EXPECT_EQ(tamper_reports(), t.reports) << at;
      std::vector<Cmd> want_cmds;
      Lines want_lines;
      if (t.console) {
        want_cmds.push_back(query(*t.console));
        if (t.query != 0) {
          // Loaded again with its line, in the grace as after it.
          want_cmds.push_back(load(*t.console));
          want_cmds.push_back(enable(*t.console));
          want_lines.push_back(gone_line(*t.console));
        }
      }
      EXPECT_EQ(cmds_, want_cmds) << at;
      EXPECT_EQ(messages, want_lines) << at << ": " << show(messages);
    }
  }
  watchdog::set_agent_clocks({});
}

// The real runner: a launchctl that cannot be started counts as "not loaded", and the load
// and enable commands are attempted all the same, each failure logged by the runner.
TEST_F(AgentTest, MissingLaunchctlIsNotLoadedAndEveryCommandIsTried) {
  watchdog::set_runner({});
  install(Install::PRESENT);
  watchdog_test::TempTree empty_bin;
  const char* old = getenv("PATH");
  const std::string saved = old ? old : "";
  setenv("PATH", empty_bin.path().c_str(), 1);
  Lines messages;
  {
    watchdog_test::StdoutCapture out;
    watchdog::ensure_agent(501, state_);
    messages = out.messages();
  }
  setenv("PATH", saved.c_str(), 1);
  ASSERT_EQ(messages.size(), 4u) << show(messages);
  EXPECT_EQ(messages[0].rfind("launchctl failed: ", 0), 0u) << messages[0];
  EXPECT_EQ(messages[1], gone_line(501));
  EXPECT_EQ(messages[2].rfind("launchctl failed: ", 0), 0u) << messages[2];
  EXPECT_EQ(messages[3].rfind("launchctl failed: ", 0), 0u) << messages[3];
  EXPECT_EQ(tamper_reports(), 1);
}

}  // namespace
