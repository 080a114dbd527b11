// Guard publication: the exact bytes of each variant, the write's failure handling, and
// the decision table of a refresh against the local HTTPS test service.
#include "watchdog/guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "domain_hosts/domain_hosts.h"
#include "service_fixture.h"
#include "test_util.h"
#include "watchdog/layout.h"

namespace {

using namespace watchdog;
using watchdog_test::BundleLayout;
using watchdog_test::LayoutScope;
using watchdog_test::read_file;
using watchdog_test::settle_service_calls;
using watchdog_test::StdoutCapture;
using watchdog_test::TempTree;

const char STALE[] = "guard refresh failed (leaving previous state to go stale): ";

// A refresh and what follows from its outcome, as the tick and the pause after it run
// them.
void refresh(const StateDir& state_dir) {
  refresh_guard(state_dir);
  settle_service_calls();
}

class GuardTest : public watchdog_test::ServiceSuite {
 protected:
  GuardTest() : ServiceSuite("2.1") {}
  void SetUp() override {
    ServiceSuite::SetUp();
    domain_hosts::set_system_root(root_.path());
    root_.write("etc/hosts", "127.0.0.1 localhost\n");
    // DNS flush stand-ins that succeed, so that the hosts library logs only its changes.
    for (auto tool : {"usr/bin/dscacheutil", "usr/bin/killall"}) {
      chmod(root_.write(tool, "#!/bin/sh\nexit 0\n").c_str(), 0755);
    }
    set_guard_clock([] { return 1734097812.4567304; });
  }
  void TearDown() override {
    set_guard_clock(nullptr);
    domain_hosts::set_system_root("");
    ServiceSuite::TearDown();
  }

  std::string guard_path() const { return root_.path() + std::string(GUARD_PATH); }
  std::string guard() const { return read_file(guard_path()); }
  std::string stamps(const std::string& updated = "1734097812.4567304") const {
    return "\"updatedAt\": " + updated +
           ", \"ttlSeconds\": 60, \"watchdogVersion\": \"2.1\", \"watchdogExecutable\": \"" +
           bundle_->executable() + "\"}";
  }
  std::string hosts() const { return read_file(root_ / "etc/hosts"); }

  TempTree state_;
};

TEST_F(GuardTest, WrittenBytesAndModeAreExact) {
  struct Case {
    const char* what;
    json::Object data;
    double now;
    std::string text;
  } cases[] = {
      {"fetched", json::Object(), 1734097812.4567304, ""},
      {"whole second", json::Object(), 1734097812.0, ""},
  };
  cases[0].data.set("anyRuleActive", json::Value(true));
  cases[0].data.set("activeRules", json::Value(json::Array{json::Value("Focus"), json::Value()}));
  cases[0].text = R"({"anyRuleActive": true, "activeRules": ["Focus", null], )" + stamps();
  cases[1].data.set("anyRuleActive", json::Value(false));
  cases[1].data.set("reason", json::Value("not logged in"));
  cases[1].text =
      R"({"anyRuleActive": false, "reason": "not logged in", )" + stamps("1734097812.0");
  for (auto& c : cases) {
    set_guard_clock([&] { return c.now; });
    mode_t old = umask(077);  // the mode is set, not left to the umask
    std::string printed;
    {
      StdoutCapture out;
      write_guard(c.data);
      printed = out.text();
    }
    umask(old);
    EXPECT_EQ(printed, "") << c.what;
    EXPECT_EQ(guard(), c.text) << c.what;
    struct stat st;
    ASSERT_EQ(stat(guard_path().c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_mode & 07777, 0644u) << c.what;
    EXPECT_FALSE(std::filesystem::exists(guard_path() + ".tmp")) << c.what;
  }
}

TEST_F(GuardTest, FailedWriteLeavesTheGuardAndIsLogged) {
  // GUARD_PATH is a directory: the rename fails, the temporary file stays.
  std::filesystem::create_directories(guard_path());
  {
    std::vector<std::string> messages;
    {
      StdoutCapture out;
      write_guard(json::Object());
      messages = out.messages();
    }
    EXPECT_EQ(messages,
              std::vector<std::string>{"could not write guard state: Is a directory (errno 21): " +
                                       guard_path()});
  }
  EXPECT_TRUE(std::filesystem::is_directory(guard_path()));
  EXPECT_TRUE(std::filesystem::exists(guard_path() + ".tmp"));

  // The next write reuses the temporary file.
  std::filesystem::remove(guard_path());
  {
    std::string printed;
    {
      StdoutCapture out;
      json::Object data;
      data.set("anyRuleActive", json::Value(false));
      write_guard(data);
      printed = out.text();
    }
    EXPECT_EQ(printed, "");
  }
  EXPECT_EQ(guard(), R"({"anyRuleActive": false, )" + stamps());
  EXPECT_FALSE(std::filesystem::exists(guard_path() + ".tmp"));

  // A file where a directory of the state path belongs.
  TempTree other;
  other.write("Library", "not a directory");
  LayoutScope blocked(other.path(), service_->base());
  std::vector<std::string> messages;
  {
    StdoutCapture out;
    write_guard(json::Object());
    messages = out.messages();
  }
  EXPECT_EQ(messages, std::vector<std::string>{"could not write guard state: Not a "
                                               "directory (errno 20): " +
                                               other / "Library"});
}

TEST_F(GuardTest, RefreshFollowsTheDecisionTable) {
  const std::string fetched =
      R"({"rules": [{"name": "Focus", "activeNow": true, "effectiveBlockedDomains": ["news.example.org"]},)"
      R"( {"activeNow": 1}, {"name": "Off", "activeNow": false, "effectiveBlockedDomains": ["off.example.net"]},)"
      R"( {"name": "Focus", "activeNow": "yes"}, {"name": "caf\u00e9", "activeNow": true}]})";
  struct Case {
    const char* what;
    std::optional<std::string> session;  // nullopt: no session.json
    std::string answers;                 // queued for /rules
    std::string guard;                   // "" : untouched
    std::vector<std::string> refresh_lines;
    bool section_after;
  } cases[] = {
      {"no session",
       std::nullopt,
       "",
       R"({"anyRuleActive": false, "reason": "not logged in", )",
       {},
       false},
      {"session holds an array",
       "[1]",
       "",
       R"({"anyRuleActive": false, "reason": "not logged in", )",
       {},
       false},
      {"rules fetched",
       R"({"token": "t"})",
       "[{\"body\": " + json::write(json::Value(fetched)) + "}]",
       R"({"anyRuleActive": true, "activeRules": ["Focus", null, "Focus", "caf\u00e9"], )",
       {},
       true},
      {"empty answer",
       R"({"token": "t"})",
       R"([{"body": "{}"}])",
       R"({"anyRuleActive": false, "activeRules": [], )",
       {},
       false},
      {"401",
       R"({"token": "t"})",
       R"([{"status": 401}])",
       R"({"anyRuleActive": false, "reason": "session rejected", )",
       {},
       false},
      {"403",
       R"({"token": "t"})",
       R"([{"status": 403}])",
       R"({"anyRuleActive": false, "reason": "session rejected", )",
       {},
       false},
      {"503",
       R"({"token": "t"})",
       R"([{"status": 503}])",
       "",
       {std::string(STALE) + "HTTP 503 Service Unavailable"},
       true},
      {"not a rules body",
       R"({"token": "t"})",
       R"([{"body": "[]"}])",
       "",
       {std::string(STALE) + "answer body is not a JSON object"},
       true},
      // The reason phrase "Down ESC[2J CR For U+0085 Tea": still one line, its control
      // bytes written visibly.
      {"503 whose reason phrase holds control bytes",
       R"({"token": "t"})",
       R"([{"raw_b64": "SFRUUC8xLjEgNTAzIERvd24bWzJKDUZvcoVUZWENCkNvbnRlbnQtTGVuZ3RoOiAwDQpDb25uZWN0aW9uOiBjbG9zZQ0KDQo="}])",
       "",
       {std::string(STALE) + "HTTP 503 Down\\x1b[2J\\x0dFor\\xc2\\x85Tea"},
       true},
  };
  for (const auto& c : cases) {
    service_->reset();
    // Each case starts from a published guard and a policy applied by a successful refresh,
    // so that "untouched" and "cleared" can be seen.
    state_.write_user("session.json", R"({"token": "t"})");
    service_->script("/rules", "[{\"body\": " + json::write(json::Value(fetched)) + "}]");
    {
      StdoutCapture quiet;
      refresh(watchdog::UserDir{watchdog_test::state_user(), state_.path()});
    }
    ASSERT_NE(hosts().find("news.example.org"), std::string::npos) << c.what;
    const std::string before = guard();
    set_guard_clock([] { return 1734097900.5; });

    std::filesystem::remove(state_ / "session.json");
    if (c.session) state_.write_user("session.json", *c.session);
    if (!c.answers.empty()) service_->script("/rules", c.answers);
    std::vector<std::string> messages;
    {
      StdoutCapture out;
      refresh(watchdog::UserDir{watchdog_test::state_user(), state_.path()});
      messages = out.messages();
    }
    set_guard_clock([] { return 1734097812.4567304; });

    EXPECT_EQ(guard(), c.guard.empty() ? before : c.guard + stamps("1734097900.5")) << c.what;
    std::vector<std::string> own;
    for (const auto& m : messages) {
      if (m.rfind("Domain hosts policy", 0) != 0) own.push_back(m);
    }
    EXPECT_EQ(own, c.refresh_lines) << c.what;
    EXPECT_EQ(hosts().find("news.example.org") != std::string::npos, c.section_after)
        << c.what << "\n"
        << hosts();
    EXPECT_EQ(hosts().find("off.example.net"), std::string::npos) << c.what;
  }
}

// The refresh returns while the service holds its answer; the hosts policy and the guard
// follow only when the outcome is taken. A refresh due meanwhile fails with the line, and
// the lease of the last success keeps the policy.
TEST_F(GuardTest, TheOutcomeIsActedOnWhenItComes) {
  const std::string rules =
      R"([{"body": "{\"rules\": [{\"name\": \"A\", \"activeNow\": true, \"effectiveBlockedDomains\": [\"news.example.org\"]}]}"}])";
  state_.write_user("session.json", R"({"token": "t"})");
  service_->script("/rules", rules);
  {
    StdoutCapture quiet;
    refresh(watchdog::UserDir{watchdog_test::state_user(), state_.path()});
  }
  const std::string before = guard();
  const std::string hosts_before = hosts();
  ASSERT_NE(hosts_before.find("news.example.org"), std::string::npos);

  service_->script("/rules", R"([{"hold": "answer", "body": "{\"rules\": []}"}])");
  set_guard_clock([] { return 1734097900.5; });
  std::vector<std::string> lines;
  {
    StdoutCapture out;
    refresh_guard(watchdog::UserDir{watchdog_test::state_user(), state_.path()});
    for (int i = 0; i < 6000 && service_->requests_so_far().size() < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(guard(), before) << "acted on before the answer came";
    EXPECT_EQ(hosts(), hosts_before) << "acted on before the answer came";
    refresh_guard(watchdog::UserDir{watchdog_test::state_user(), state_.path()});  // due while the call is held
    EXPECT_EQ(hosts(), hosts_before) << "the lease holds the policy";
    service_->release("answer");
    settle_service_calls();
    lines = out.messages();
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       std::string(STALE) + "an earlier service call is still outstanding",
                       "Domain hosts policy applied: 0 hostnames"}));
  EXPECT_EQ(guard(), R"({"anyRuleActive": false, "activeRules": [], )" + stamps("1734097900.5"));
  EXPECT_EQ(hosts().find("news.example.org"), std::string::npos);
}

TEST_F(GuardTest, NoConsoleUserClearsThePolicyAndPublishesNothing) {
  state_.write_user("session.json", R"({"token": "t"})");
  service_->script(
      "/rules",
      R"([{"body": "{\"rules\": [{\"activeNow\": true, \"effectiveBlockedDomains\": [\"news.example.org\"]}]}"}])");
  {
    StdoutCapture quiet;
    refresh(watchdog::UserDir{watchdog_test::state_user(), state_.path()});
  }
  const std::string before = guard();
  ASSERT_NE(hosts().find("news.example.org"), std::string::npos);
  service_->reset();
  set_guard_clock([] { return 1734099999.0; });
  std::vector<std::string> messages;
  {
    StdoutCapture out;
    refresh(std::nullopt);
    messages = out.messages();
  }
  EXPECT_EQ(guard(), before);
  EXPECT_EQ(hosts().find("news.example.org"), std::string::npos);
  for (const auto& m : messages) EXPECT_EQ(m.rfind("Domain hosts policy", 0), 0u) << m;
  EXPECT_TRUE(service_->requests().empty());
}

TEST_F(GuardTest, GuardIsPublishedWhenThePolicyIsRefused) {
  // A user's own entry for a blocked name makes the hosts library refuse the policy.
  root_.write("etc/hosts", "127.0.0.1 localhost\n10.0.0.1 news.example.org\n");
  state_.write_user("session.json", R"({"token": "t"})");
  service_->script(
      "/rules",
      R"([{"body": "{\"rules\": [{\"name\": \"A\", \"activeNow\": true, \"effectiveBlockedDomains\": [\"news.example.org\"]}]}"}])");
  std::vector<std::string> lines;
  {
    StdoutCapture out;
    refresh(watchdog::UserDir{watchdog_test::state_user(), state_.path()});
    lines = out.messages();
  }
  EXPECT_EQ(guard(), R"({"anyRuleActive": true, "activeRules": ["A"], )" + stamps());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Domain hosts policy failed: ", 0), 0u) << lines[0];
}

}  // namespace
