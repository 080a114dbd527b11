// reconcile: the lease on a controlled monotonic clock, the host list of the active rules,
// and the owed DNS flush, against a real hosts file under a temporary system root. The
// flush commands go to a recording runner that succeeds or fails on demand.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain_hosts/domain_hosts.h"
#include "file_util.h"
#include "domain_hosts/internal.h"

namespace {

namespace fs = std::filesystem;
using domain_hosts_test::slurp;
using domain_hosts_test::spit;

const std::string USER_LINES = "127.0.0.1 localhost\n";

std::string section(const std::vector<std::string>& names) {
  std::string s = "# BEGIN MORROWFEN DOMAINS\n";
  for (const auto& n : names) s += "0.0.0.0 " + n + "\n:: " + n + "\n";
  return s + "# END MORROWFEN DOMAINS\n";
}

json::Value parse(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(json::Value());
}

class Reconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "reconcile-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    fs::create_directories(root / "etc");
    hosts = root / "etc/hosts";
    spit(hosts, USER_LINES);
    domain_hosts::set_system_root(root.string());
    domain_hosts::set_monotonic_clock([this] { return now; });
    domain_hosts::set_command_runner(
        [this](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
          std::string line;
          for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
          flushes.push_back(line);
          timeouts.push_back(timeout);
          process::Result r;
          std::string name = fs::path(argv[0]).filename().string();
          if (auto it = failing.find(name); it != failing.end()) {
            if (it->second < 0)
              r.error = argv[0] + " could not be started";
            else
              r.status = it->second;
          } else {
            r.status = 0;
          }
          return r;
        });
    domain_hosts::_last_success = 0;
    domain_hosts::_flush_pending = false;
  }

  void TearDown() override {
    domain_hosts::set_system_root("");
    domain_hosts::set_monotonic_clock(nullptr);
    domain_hosts::set_command_runner(nullptr);
    domain_hosts::_last_success = 0;
    domain_hosts::_flush_pending = false;
    fs::remove_all(root);
  }

  // Calls reconcile with `rules` as JSON text ("" for absent); clears the log and the
  // recorded flushes first.
  bool call(const std::string& rules, bool clear = false) {
    logs.clear();
    flushes.clear();
    timeouts.clear();
    std::optional<json::Value> v;
    if (!rules.empty()) v = parse(rules);
    return domain_hosts::reconcile(v ? &*v : nullptr, clear,
                                   [this](const std::string& line) { logs.push_back(line); });
  }

  double now = 1000;
  fs::path root, hosts;
  std::vector<std::string> logs, flushes;
  std::vector<std::chrono::milliseconds> timeouts;
  std::map<std::string, int> failing;  // program name -> exit status, or -1: cannot start
};

const std::string RULES_A =
    R"([{"name": "work", "activeNow": true, "effectiveBlockedDomains": ["a.example"]}])";
const std::vector<std::string> BOTH_FLUSHES = {"/usr/bin/dscacheutil -flushcache",
                                               "/usr/bin/killall -HUP mDNSResponder"};

TEST_F(Reconcile, LeaseHoldsThePolicyAcrossFailedRefreshesForExactly300Seconds) {
  // Between the success and the run-out the hosts file is gone: any read would fail.
  struct Step {
    double at;
    std::string rules;
    bool hosts_present;
    bool answer;
    std::vector<std::string> logs;
    bool flushed;
    std::string file_after;
  } steps[] = {
      {1000, RULES_A, true, true, {"Domain hosts policy applied: 1 hostnames"}, true,
       USER_LINES + section({"a.example"})},
      {1060, "", false, true, {}, false, ""},
      {1240, "", false, true, {}, false, ""},
      {1299.999, "", false, true, {}, false, ""},
      {1300, "", true, true, {"Domain hosts policy applied: 0 hostnames"}, true, USER_LINES},
      {1360, "", true, true, {}, false, USER_LINES},
      {5000, "", true, true, {}, false, USER_LINES},
  };
  std::string kept;
  for (const auto& s : steps) {
    if (!s.hosts_present && fs::exists(hosts)) {
      kept = slurp(hosts);
      fs::remove(hosts);
    } else if (s.hosts_present && !fs::exists(hosts)) {
      spit(hosts, kept);
    }
    now = s.at;
    EXPECT_EQ(call(s.rules), s.answer) << "t=" << s.at;
    EXPECT_EQ(logs, s.logs) << "t=" << s.at;
    std::vector<std::string> want_flushes;
    if (s.flushed)
      for (const auto& f : BOTH_FLUSHES) want_flushes.push_back(root.string() + f);
    EXPECT_EQ(flushes, want_flushes) << "t=" << s.at;
    if (s.hosts_present) {
      EXPECT_EQ(slurp(hosts), s.file_after) << "t=" << s.at;
    }
  }
}

TEST_F(Reconcile, FlushCommandsRunInOrderWithTenSecondTimeOut) {
  ASSERT_TRUE(call(RULES_A));
  ASSERT_EQ(timeouts.size(), 2u);
  for (auto t : timeouts) EXPECT_EQ(t, std::chrono::seconds(10));
}

TEST_F(Reconcile, FirstFailedRefreshClearsAnExistingSection) {
  spit(hosts, USER_LINES + section({"old.example"}));
  EXPECT_TRUE(call(""));
  EXPECT_EQ(slurp(hosts), USER_LINES);
  EXPECT_EQ(logs, std::vector<std::string>{"Domain hosts policy applied: 0 hostnames"});
  EXPECT_EQ(flushes.size(), 2u);
  EXPECT_EQ(domain_hosts::_last_success, 0) << "a clear without rules starts no lease";
}

TEST_F(Reconcile, EmptyRuleSetClearsAndStillRenewsTheLease) {
  spit(hosts, USER_LINES + section({"old.example"}));
  EXPECT_TRUE(call("[]"));
  EXPECT_EQ(slurp(hosts), USER_LINES);
  // A section that appears later is left alone while the lease runs.
  spit(hosts, USER_LINES + section({"manual.example"}));
  now += 299;
  EXPECT_TRUE(call(""));
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(slurp(hosts), USER_LINES + section({"manual.example"}));
}

TEST_F(Reconcile, ClearRemovesTheSectionWithoutEndingTheLease) {
  ASSERT_TRUE(call(RULES_A));
  now += 10;
  EXPECT_TRUE(call("", true));
  EXPECT_EQ(logs, std::vector<std::string>{"Domain hosts policy applied: 0 hostnames"});
  EXPECT_EQ(slurp(hosts), USER_LINES);
  now += 100;
  EXPECT_TRUE(call(""));
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(flushes.empty());
  EXPECT_EQ(slurp(hosts), USER_LINES);
  // A clear without any section is silent and runs no flush.
  EXPECT_TRUE(call("", true));
  EXPECT_TRUE(logs.empty());
  EXPECT_TRUE(flushes.empty());
}

TEST_F(Reconcile, ClearWithRulesRemovesTheSectionAndStillRenewsTheLease) {
  spit(hosts, USER_LINES + section({"old.example"}));
  EXPECT_TRUE(call(RULES_A, true));
  EXPECT_EQ(slurp(hosts), USER_LINES);
  EXPECT_EQ(logs, std::vector<std::string>{"Domain hosts policy applied: 0 hostnames"});
  EXPECT_EQ(domain_hosts::_last_success, now);
  // Within the renewed lease a failed refresh leaves a later section alone.
  spit(hosts, USER_LINES + section({"manual.example"}));
  now += 299;
  EXPECT_TRUE(call(""));
  EXPECT_TRUE(flushes.empty());
  EXPECT_EQ(slurp(hosts), USER_LINES + section({"manual.example"}));
}

TEST_F(Reconcile, RuleShapes) {
  const std::string INVALID = "Domain hosts policy failed: Invalid domain policy";
  struct Case {
    std::string rules;
    bool answer;
    std::string log;  // the one line expected; a failure line is matched by its prefix
    std::vector<std::string> names;
  } cases[] = {
      {R"([{"activeNow": true, "effectiveBlockedDomains": ["b.example", "a.example"]},
           {"activeNow": 1, "effectiveBlockedDomains": ["a.example"]},
           {"activeNow": false, "effectiveBlockedDomains": ["inactive.example"]}])",
       true, "Domain hosts policy applied: 2 hostnames", {"a.example", "b.example"}},
      {R"([{"activeNow": "yes", "effectiveBlockedDomains": ["s.example"]},
           {"activeNow": [0], "effectiveBlockedDomains": ["l.example"]},
           {"activeNow": {"x": 0}, "effectiveBlockedDomains": ["o.example"]},
           {"activeNow": 0.5, "effectiveBlockedDomains": ["d.example"]}])",
       true, "Domain hosts policy applied: 4 hostnames",
       {"d.example", "l.example", "o.example", "s.example"}},
      {R"([{"activeNow": 0, "effectiveBlockedDomains": ["x.example"]},
           {"activeNow": "", "effectiveBlockedDomains": ["x.example"]},
           {"activeNow": [], "effectiveBlockedDomains": ["x.example"]},
           {"activeNow": {}, "effectiveBlockedDomains": ["x.example"]},
           {"activeNow": null, "effectiveBlockedDomains": ["x.example"]},
           {"effectiveBlockedDomains": ["x.example"]},
           {"activeNow": 0.0, "effectiveBlockedDomains": ["x.example"]}])",
       true, "", {}},
      {R"([{"activeNow": true}, {"activeNow": true, "effectiveBlockedDomains": ["z.example"]}])",
       true, "Domain hosts policy applied: 1 hostnames", {"z.example"}},
      {R"([{"activeNow": false, "effectiveBlockedDomains": 7},
           {"activeNow": true, "effectiveBlockedDomains": ["z.example"]}])",
       true, "Domain hosts policy applied: 1 hostnames", {"z.example"}},
      {R"([{"activeNow": true, "effectiveBlockedDomains": "z.example"}])", false,
       "Domain hosts policy failed: ", {}},
      {R"([{"activeNow": true, "effectiveBlockedDomains": ["z.example"]}, "rule"])", false,
       "Domain hosts policy failed: ", {}},
      {R"({"rules": []})", false, "Domain hosts policy failed: ", {}},
      {R"([{"activeNow": true, "effectiveBlockedDomains": ["Bad.example"]}])", false, INVALID, {}},
      {R"([{"activeNow": true, "effectiveBlockedDomains": ["api.morrowfen.com"]}])", false, INVALID,
       {}},
      {R"([{"activeNow": true, "effectiveBlockedDomains": ["a.example", 5]}])", false, INVALID, {}},
  };
  for (const auto& c : cases) {
    spit(hosts, USER_LINES);
    domain_hosts::_last_success = 0;
    domain_hosts::_flush_pending = false;
    EXPECT_EQ(call(c.rules), c.answer) << c.rules;
    if (c.log.empty()) {
      EXPECT_TRUE(logs.empty()) << c.rules;
    } else {
      ASSERT_EQ(logs.size(), 1u) << c.rules;
      EXPECT_EQ(logs[0].substr(0, c.log.size()), c.log) << c.rules;
      if (c.log == INVALID) {
        EXPECT_EQ(logs[0], INVALID) << c.rules;
      }
    }
    EXPECT_EQ(slurp(hosts), c.names.empty() ? USER_LINES : USER_LINES + section(c.names))
        << c.rules;
    // A refused policy does not start the lease.
    EXPECT_EQ(domain_hosts::_last_success != 0, c.answer) << c.rules;
  }
}

TEST_F(Reconcile, RefusedPolicyDoesNotRenewTheLease) {
  ASSERT_TRUE(call(RULES_A));
  now += 200;
  EXPECT_FALSE(call(R"([{"activeNow": true, "effectiveBlockedDomains": ["Bad.example"]}])"));
  EXPECT_EQ(slurp(hosts), USER_LINES + section({"a.example"}));
  now += 100;  // 300 seconds after the last accepted policy
  EXPECT_TRUE(call(""));
  EXPECT_EQ(slurp(hosts), USER_LINES);
}

TEST_F(Reconcile, FailedFlushStaysOwedUntilACallGetsPastTheLease) {
  struct Case {
    std::string failing;
    int status;
    std::vector<std::string> ran;  // program names run by the failing call
  } cases[] = {
      {"dscacheutil", 1, {"dscacheutil"}},
      {"dscacheutil", -1, {"dscacheutil"}},
      {"killall", 1, {"dscacheutil", "killall"}},
  };
  for (const auto& c : cases) {
    spit(hosts, USER_LINES);
    domain_hosts::_last_success = 0;
    domain_hosts::_flush_pending = false;
    failing = {{c.failing, c.status}};

    EXPECT_FALSE(call(RULES_A)) << c.failing << c.status;
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(logs[0].starts_with("Domain hosts policy failed: ")) << logs[0];
    EXPECT_NE(logs[0].find(c.failing), std::string::npos) << logs[0];
    ASSERT_EQ(flushes.size(), c.ran.size()) << c.failing;
    for (std::size_t i = 0; i < c.ran.size(); ++i)
      EXPECT_NE(flushes[i].find(c.ran[i]), std::string::npos) << c.failing;
    EXPECT_EQ(slurp(hosts), USER_LINES + section({"a.example"})) << "the change stays";

    // While the lease runs, failed refreshes do not retry the owed flush.
    failing.clear();
    now += 60;
    EXPECT_TRUE(call("")) << c.failing;
    EXPECT_TRUE(flushes.empty()) << c.failing;

    // The same rules change nothing, but the owed flush runs and the change is logged.
    now += 60;
    EXPECT_TRUE(call(RULES_A)) << c.failing;
    EXPECT_EQ(flushes.size(), 2u) << c.failing;
    EXPECT_EQ(logs, std::vector<std::string>{"Domain hosts policy applied: 1 hostnames"});
    EXPECT_TRUE(call(RULES_A)) << c.failing;
    EXPECT_TRUE(flushes.empty()) << "nothing owed any more";
    EXPECT_TRUE(logs.empty());
  }
}

TEST_F(Reconcile, LockHeldElsewhereIsAFailure) {
  spit(hosts, USER_LINES + section({"old.example"}));
  int fd = open((hosts.string() + ".morrowfen-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  EXPECT_FALSE(call("", true));
  close(fd);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].starts_with("Domain hosts policy failed: ")) << logs[0];
  EXPECT_TRUE(flushes.empty());
  EXPECT_EQ(slurp(hosts), USER_LINES + section({"old.example"}));
}

TEST_F(Reconcile, ThrowingLogCallbackDoesNotEscape) {
  spit(hosts, "# BEGIN MORROWFEN DOMAINS\n");
  auto v = parse(RULES_A);
  EXPECT_FALSE(domain_hosts::reconcile(&v, false, [](const std::string&) { throw 1; }));
}

}  // namespace
