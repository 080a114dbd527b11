#include "watchdog/agent.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service_fixture.h"
#include "test_util.h"
#include "watchdog/layout.h"
#include "watchdog/run.h"
#include "watchdog/service.h"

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
    forget_reports();
    watchdog::set_runner([this](const Cmd& cmd) {
      cmds_.push_back(cmd);
      return 0;
    });
    // The query is the one command whose output is read.
    watchdog::set_capturing_runner([this](const Cmd& cmd, watchdog::CommandOutput& out) {
      cmds_.push_back(cmd);
      if (query_status_ == 0) out.text = printed_ ? job_block(*printed_) : "{\n}\n";
      return query_status_;
    });
  }
  void TearDown() override {
    watchdog::set_agent_clocks({});
    watchdog::set_runner({});
    watchdog::set_capturing_runner({});
    forget_reports();
    ServiceSuite::TearDown();
  }

  // As a restart would: no disappearance reported or on its way, no report kept.
  void forget_reports() {
    {
      watchdog_test::StdoutCapture quiet;
      watchdog::send_kept_reports(std::nullopt, std::nullopt);
    }
    watchdog::reset_agent_gone_reported();
  }

  std::string our_plist() const { return root_ / AGENT_PLIST.substr(1); }

  // The block `launchctl print` shows for a job loaded from `plist`.
  static std::string job_block(const std::string& plist) {
    return "gui/501/com.morrowfen.agent = {\n\tactive count = 1\n\tpath = " + plist +
           "\n\ttype = LaunchAgent\n\tstate = running\n\n\tprogram = /bin/true\n"
           "\targuments = {\n\t\t/bin/true\n\t}\n}\n";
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
    return {"launchctl", "bootstrap", "gui/" + std::to_string(uid), our_plist()};
  }
  Cmd enable(uid_t uid) const {
    return {"launchctl", "enable", "gui/" + std::to_string(uid) + "/com.morrowfen.agent"};
  }
  Cmd bootout(uid_t uid) const {
    return {"launchctl", "bootout", "gui/" + std::to_string(uid) + "/com.morrowfen.agent"};
  }
  // What a tick runs to load the agent: enabled before the load as well as after it.
  std::vector<Cmd> loading(uid_t uid) const { return {enable(uid), load(uid), enable(uid)}; }
  static std::string gone_line(uid_t uid) {
    return "agent not loaded for uid " + std::to_string(uid) + " \xE2\x80\x94 bootstrapping";
  }

  watchdog::StateDir state_;
  std::vector<Cmd> cmds_;
  int query_status_ = 0;
  // The `path` the query's output shows when it exits 0 (nullopt: no such line); set to
  // the agent's own list in each test.
  std::optional<std::string> printed_ = our_plist();
};

TEST_F(AgentTest, EachCallFollowsWhatLaunchdAndTheInstallShow) {
  // The query's output, when it exits 0: what `path` it shows.
  const std::string ours = our_plist();
  const std::optional<std::string> no_path;
  const std::string users = "/Users/ann/Library/LaunchAgents/com.morrowfen.agent.plist";
  struct Case {
    const char* name;
    bool reported_before;  // an earlier call found the agent gone and reported it
    uid_t uid;
    int query_status;
    Install install;
    bool runs_load;  // the log line, then enable, load and enable
    Lines restored;  // built-in paths of "restored {path}" lines, before the agent's line
    int reports;
    bool reported_after;
    std::optional<std::string> printed = std::string();  // empty: the agent's own list
    bool boots_out = false;  // the job under the label goes first
  };
  const Case cases[] = {
      {"loaded", false, 501, 0, Install::PRESENT, false, {}, 0, false},
      {"loaded clears an earlier report", true, 501, 0, Install::PRESENT, false, {}, 0, false},
      // launchd's output is no interface: without a path line, the status alone counts.
      {"loaded, the output silent on its origin", true, 501, 0, Install::PRESENT, false, {}, 0,
       false, no_path},
      {"a job of the user's under the label", false, 501, 0, Install::PRESENT, true, {}, 1, true,
       users, true},
      {"still an impostor", true, 501, 0, Install::PRESENT, true, {}, 0, true, users, true},
      {"an impostor, the agent's list deleted without a backup", false, 501, 0, Install::GONE,
       false, {}, 0, false, users},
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
      printed_ = ours;
      watchdog_test::StdoutCapture quiet;
      watchdog::ensure_agent(501, state_);
    }
    install(c.install);
    svc().reset();
    cmds_.clear();
    query_status_ = c.query_status;
    printed_ = c.printed && c.printed->empty() ? ours : c.printed;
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
      if (c.boots_out) want_cmds.push_back(bootout(c.uid));
      for (const Cmd& cmd : loading(c.uid)) want_cmds.push_back(cmd);
      want_lines.push_back(gone_line(c.uid));
    }
    EXPECT_EQ(cmds_, want_cmds) << c.name;
    EXPECT_EQ(messages, want_lines) << c.name << ": " << show(messages);
    EXPECT_EQ(tamper_reports(), c.reports) << c.name;

    // The flag shows in whether the next disappearance is reported.
    install(Install::PRESENT);
    query_status_ = 113;
    printed_ = ours;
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
      // Once launchd has loaded the agent in the session, a missing agent was removed.
      {"the grace ends when the agent is seen loaded",
       LONG_AGO,
       {{0, none}, {10, 501, 0, 0}, {20, 501, 113, 1}}},
      {"a boot's grace ends the same way", 60, {{0, 501, 0, 0}, {10, 501, 113, 1}}},
      // Fast user switching and back, the agent booted out before the first look after
      // each return: one excuse per user and hour, however often the console changes hands.
      {"round trips to the login window",
       LONG_AGO,
       {{0, 501, 0, 0},
        {10, none},
        {20, 501, 113, 0},
        {30, 501, 0, 0},
        {40, none},
        {50, 501, 113, 1},
        {60, 501, 0, 0},
        {70, none},
        {80, 501, 113, 1},
        {90, 501, 0, 0},
        {3610, none},
        {3620, 501, 113, 0},
        {3630, 501, 0, 0}}},
      {"each user has an excuse of their own",
       LONG_AGO,
       {{0, 501, 0, 0},
        {10, 502, 113, 0},
        {20, 502, 0, 0},
        {30, 501, 113, 0},
        {40, 501, 0, 0},
        {50, 502, 113, 1}}},
      // The agent missing since a reported disappearance needs no excuse: none is spent.
      {"an excuse is spent only on a report it holds back",
       LONG_AGO,
       {{0, 501, 113, 1},
        {10, none},
        {20, 501, 113, 0},
        {30, 501, 0, 0},
        {40, none},
        {50, 501, 113, 0},
        {60, 501, 0, 0}}},
      {"a login soon after a boot uses the excuse",
       20,
       {{0, 501, 113, 0}, {10, 501, 0, 0}, {20, none}, {30, 501, 113, 1}}},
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
          for (const Cmd& cmd : loading(*t.console)) want_cmds.push_back(cmd);
          want_lines.push_back(gone_line(*t.console));
        }
      }
      EXPECT_EQ(cmds_, want_cmds) << at;
      EXPECT_EQ(messages, want_lines) << at << ": " << show(messages);
    }
  }
  watchdog::set_agent_clocks({});
}

// The block of `launchctl print` tells where the job under the label was loaded from. Its
// `path` line is read by key at the first level of the job's block only; whatever cannot
// be read says nothing (nullopt), and a cut-off output never yields a cut-off path.
TEST(PrintedJobPath, ReadsThePathLineOfTheJobsOwnBlock) {
  const std::string ours = "/Library/LaunchAgents/com.morrowfen.agent.plist";
  const std::string head = "gui/501/com.morrowfen.agent = {\n\tactive count = 1\n";
  struct Case {
    const char* name;
    std::string output;
    bool cut;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"launchd's block", head + "\tpath = " + ours + "\n\tstate = running\n}\n", false, ours},
      {"no path line (a job submitted without a list)",
       head + "\tprogram = /bin/true\n\tstate = running\n}\n", false, std::nullopt},
      {"empty output", "", false, std::nullopt},
      {"no block at all", "path = " + ours + "\n", false, std::nullopt},
      {"a nested block's own path comes first",
       head + "\tevent triggers = {\n\t\tcom.x.watch => {\n\t\t\tpath = /tmp/w\n\t\t}\n\t}\n"
              "\tpath = /Users/ann/a.plist\n}\n",
       false, "/Users/ann/a.plist"},
      {"only a nested path", head + "\tendpoints = {\n\t\tpath = /tmp/w\n\t}\n}\n", false,
       std::nullopt},
      {"an arrow line is no key = value line",
       head + "\tenvironment = {\n\t\tpath => /x\n\t}\n\tpath => /y\n}\n", false,
       std::nullopt},
      {"odd spacing", head + "   path=" + ours + "  \t\r\n}\n", false, ours},
      {"tabs around the sign", head + "\t\tpath\t =\t" + ours + "\n}\n", false, ours},
      {"a path with spaces", head + "\tpath = /Users/ann/My Agents/a b.plist\n}\n", false,
       "/Users/ann/My Agents/a b.plist"},
      {"escapes are kept as printed", head + "\tpath = /Users/ann/a\\nb \"q\".plist\n}\n", false,
       "/Users/ann/a\\nb \"q\".plist"},
      {"a path that ends in a brace", head + "\tpath = /Users/ann/x = {\n}\n", false,
       "/Users/ann/x = {"},
      {"the first path line wins",
       head + "\tpath = /Users/ann/a.plist\n\tpath = " + ours + "\n}\n", false,
       "/Users/ann/a.plist"},
      {"keys that only contain the word",
       head + "\tpathname = " + ours + "\n\tspawn path = " + ours + "\n}\n", false,
       std::nullopt},
      {"an empty value", head + "\tpath = \n}\n", false, std::nullopt},
      {"a second block is about something else",
       head + "}\ngui/501/other = {\n\tpath = " + ours + "\n}\n", false, std::nullopt},
      {"cut in the middle of the path line", head + "\tpath = /Library/LaunchAg", true,
       std::nullopt},
      {"cut after the path line", head + "\tpath = " + ours + "\n\tstate = runn", true, ours},
      {"cut without a line end at all", "gui/501/com.morrowfen.ag", true, std::nullopt},
      {"an uncut output without its last line end", head + "\tpath = " + ours, false, ours},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(watchdog::printed_job_path(c.output, c.cut), c.path) << c.name;
  }
}

// A report that has not gone out is not taken for one that has: with no session token it
// waits (the event, not the token) until a token can be read while its user holds the
// console, and only a report that went out or failed with its line counts for the
// disappearance. Each step is one tick as the daemon runs it.
TEST_F(AgentTest, ATamperReportIsNeverLost) {
  const uid_t ann = state_->uid;
  const std::string dropped = "tamper report failed (app.removed): no session token could be "
                              "read before uid " + std::to_string(ann) + " left the console";
  struct Step {
    bool at_console;
    bool token;
    int query;    // launchctl print's status: 0 loaded, 113 not loaded
    int reports;  // requests the service received during the step
    Lines lines;  // beside the agent's own line
  };
  struct Case {
    const char* name;
    std::string tamper_answer;  // queued for /devices/tamper; empty: 201
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"session.json aside for a tick around a bootout",
       "",
       {{true, false, 113, 0, {}}, {true, true, 0, 1, {}}, {true, true, 0, 0, {}}}},
      {"aside while the agent stays out: one report, once the token is back",
       "",
       {{true, false, 113, 0, {}},
        {true, false, 113, 0, {}},
        {true, true, 113, 1, {}},
        {true, true, 113, 0, {}},
        {true, true, 0, 0, {}},
        {true, true, 113, 1, {}}}},
      {"the console changes hands before the token is back",
       "",
       {{true, false, 113, 0, {}}, {false, false, 0, 0, {dropped}}, {true, true, 0, 0, {}}}},
      {"a report that failed with its line is not tried again",
       R"([{"status": 500}])",
       {{true, true, 113, 1,
         {"tamper report failed (app.removed): HTTP 500 Internal Server Error"}},
        {true, true, 113, 0, {}}}},
  };
  // Long after the boot: the first tick is no login.
  watchdog::set_agent_clocks({{}, {}, [] { return std::optional<double>(); }});
  for (const Case& c : cases) {
    forget_reports();
    install(Install::PRESENT);
    svc().reset();
    if (!c.tamper_answer.empty()) svc().script("/devices/tamper", c.tamper_answer);
    const std::string session =
        root_ / "home/ann/Library/Application Support/Morrowfen/session.json";
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      const std::string at = std::string(c.name) + ", tick " + std::to_string(i + 1);
      std::filesystem::remove(session);
      if (step.token) {
        root_.write_user("home/ann/Library/Application Support/Morrowfen/session.json",
                         R"({"token": "t"})");
      }
      query_status_ = step.query;
      Lines messages;
      int reports = 0;
      {
        watchdog_test::StdoutCapture out;
        const std::optional<uid_t> console =
            step.at_console ? std::optional<uid_t>(ann) : std::nullopt;
        watchdog::note_console_owner(console);
        watchdog::send_kept_reports(console, step.at_console ? state_ : std::nullopt);
        if (console) watchdog::ensure_agent(ann, state_);
        reports = tamper_reports();
        svc().reset();
        messages = out.messages();
      }
      Lines want = step.at_console && step.query != 0 ? Lines{gone_line(ann)} : Lines{};
      want.insert(want.end(), step.lines.begin(), step.lines.end());
      EXPECT_EQ(reports, step.reports) << at;
      EXPECT_EQ(messages, want) << at << ": " << show(messages);
    }
  }
}

// A tick that comes while the disappearance's report is still on the wire asks for no
// second one; the answer, when it comes, counts for the disappearance.
TEST_F(AgentTest, NoSecondReportWhileTheFirstIsOnTheWire) {
  svc().script("/devices/tamper", R"([{"hold": "report"}])");
  query_status_ = 113;
  install(Install::PRESENT);
  auto tamper_so_far = [this] {
    int n = 0;
    for (const auto& r : svc().requests_so_far()) {
      if (r.find("path")->as_string() == "/devices/tamper") ++n;
    }
    return n;
  };
  watchdog_test::StdoutCapture quiet;
  watchdog::ensure_agent(501, state_);
  // The service has it once its request has come; the answer is held.
  for (int i = 0; i < 6000 && tamper_so_far() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(tamper_so_far(), 1);
  watchdog::start_waiting_service_calls();
  watchdog::ensure_agent(501, state_);
  watchdog::start_waiting_service_calls();
  svc().release("report");
  EXPECT_EQ(tamper_reports(), 1);
  watchdog::ensure_agent(501, state_);
  EXPECT_EQ(tamper_reports(), 1) << "the answer counts for the disappearance";
  query_status_ = 0;
  watchdog::ensure_agent(501, state_);
  query_status_ = 113;
  watchdog::ensure_agent(501, state_);
  EXPECT_EQ(tamper_reports(), 2) << "a new disappearance after the agent was seen";
}

// The real runner: a launchctl that cannot be started counts as "not loaded", and the load
// and enable commands are attempted all the same, each failure logged by the runner.
TEST_F(AgentTest, MissingLaunchctlIsNotLoadedAndEveryCommandIsTried) {
  watchdog::set_runner({});
  watchdog::set_capturing_runner({});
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
  ASSERT_EQ(messages.size(), 5u) << show(messages);
  EXPECT_EQ(messages[1], gone_line(501));
  for (int i : {0, 2, 3, 4}) {
    EXPECT_EQ(messages[i].rfind("launchctl failed: ", 0), 0u) << messages[i];
  }
  EXPECT_EQ(tamper_reports(), 1);
}

}  // namespace
