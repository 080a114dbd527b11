// The disable request and the teardown: the conversion of `unlock_at`, the steps of a
// teardown in their order against a sandbox root, and the removal of the backup tree
// without following links, at any depth.
#include "watchdog/teardown.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain_hosts/domain_hosts.h"
#include "permission_hold.h"
#include "service_fixture.h"
#include "test_util.h"
#include "watchdog/layout.h"
#include "watchdog/run.h"

namespace {

using namespace watchdog;
using watchdog_test::LayoutScope;
using watchdog_test::read_file;
using watchdog_test::StdoutCapture;
using watchdog_test::TempTree;
using Lines = std::vector<std::string>;
using Command = std::vector<std::string>;
namespace fs = std::filesystem;

const double NOW = 1734097812.5;

TEST(DisableIsDue, UnlockAtConversion) {
  struct Case {
    std::string content;  // disable_request.json; "-" for no file
    bool due;
  };
  const std::string big = "1" + std::string(308, '0');  // 1e308, still a double
  const std::string huge = big + "0";                   // 1e309, beyond the double range
  const Case cases[] = {
      {"-", false},
      {"not json", false},
      {"[0]", false},
      {"0", false},
      {"{}", false},
      {R"({"other": 0})", false},
      // Numbers: at, before and after the clock; integers and doubles.
      {R"({"unlock_at": 1734097812.5})", true},
      {R"({"unlock_at": 1734097812.6})", false},
      {R"({"unlock_at": 1734097812})", true},
      {R"({"unlock_at": 1734097813})", false},
      {R"({"unlock_at": 0})", true},
      {R"({"unlock_at": -5})", true},
      {R"({"unlock_at": 1.7e9})", true},
      {R"({"unlock_at": 1e400})", false},  // +infinity
      {R"({"unlock_at": -1e400})", true},  // -infinity
      {R"({"unlock_at": NaN})", false},
      {R"({"unlock_at": Infinity})", false},
      {R"({"unlock_at": -Infinity})", true},
      {R"({"unlock_at": -)" + big + "}", true},
      {R"({"unlock_at": -)" + huge + "}", false},  // no double at all: not a time
      {R"({"unlock_at": )" + huge + "}", false},
      {R"({"unlock_at": 9e99, "unlock_at": 0})", true},  // the last duplicate counts
      {R"({"unlock_at": true})", true},
      {R"({"unlock_at": false})", true},
      {R"({"unlock_at": null})", false},
      {R"({"unlock_at": []})", false},
      {R"({"unlock_at": [0]})", false},
      {R"({"unlock_at": {}})", false},
      // Texts: a decimal number between white space.
      {R"({"unlock_at": "1734097812.5"})", true},
      {R"({"unlock_at": "1734097813"})", false},
      {R"({"unlock_at": " \t\n1734097812 \r"})", true},
      {R"({"unlock_at": "\f1734097812\u000b"})", true},  // FF and VT are white space too
      {R"({"unlock_at": "-3"})", true},
      {R"({"unlock_at": "+1"})", true},
      {R"({"unlock_at": "+1e10"})", false},
      {R"({"unlock_at": "1.7E+9"})", true},
      {R"({"unlock_at": "17e-1"})", true},
      {R"({"unlock_at": ".5"})", true},
      {R"({"unlock_at": "5."})", true},
      {R"({"unlock_at": "1e400"})", false},
      {R"({"unlock_at": "-1e400"})", true},
      {R"({"unlock_at": "1e-400"})", true},
      {R"({"unlock_at": ""})", false},
      {R"({"unlock_at": "   "})", false},
      {R"({"unlock_at": "2024-12-13T10:00:00Z"})", false},
      {R"({"unlock_at": "Fri, 13 Dec 2024 10:00:00 GMT"})", false},
      {R"({"unlock_at": "1,5"})", false},
      {R"({"unlock_at": "1 2"})", false},
      {R"({"unlock_at": "1e"})", false},
      {R"({"unlock_at": "e5"})", false},
      {R"({"unlock_at": "."})", false},
      {R"({"unlock_at": "+-1"})", false},
      {R"({"unlock_at": "-inf"})", false},
      {R"({"unlock_at": "nan"})", false},
      {R"({"unlock_at": "-Infinity"})", false},
      {R"({"unlock_at": "1_000"})", false},
      {R"({"unlock_at": "0x10"})", false},
      {R"({"unlock_at": "1\u00005"})", false},
      {"{\"unlock_at\": \"\\u00a01\"}", false},  // only ASCII white space is trimmed
  };
  TempTree state;
  set_disable_clock([] { return NOW; });
  for (const Case& c : cases) {
    fs::remove(state / "disable_request.json");
    if (c.content != "-") state.write_user("disable_request.json", c.content);
    EXPECT_EQ(disable_is_due(watchdog::UserDir{watchdog_test::state_user(), state.path()}), c.due)
        << c.content.substr(0, 60);
  }
  set_disable_clock(nullptr);
}

TEST(DisableIsDue, NoStateDirectory) {
  set_disable_clock([] { return NOW; });
  TempTree tree;
  for (const watchdog::StateDir& dir :
       {watchdog::StateDir(), watchdog::StateDir({501, ""}),
        watchdog::StateDir({watchdog_test::state_user(), tree / "missing"})}) {
    EXPECT_FALSE(disable_is_due(dir)) << (dir ? dir->path : "(absent)");
  }
  set_disable_clock(nullptr);
}

// A failure line with the system's reason cut off: the error number for unlinking a
// directory differs between systems.
Lines without_reasons(Lines lines) {
  for (std::string& line : lines) {
    if (line.rfind("could not remove ", 0) == 0) line = line.substr(0, line.find(": ") + 1);
  }
  return lines;
}

// remove() on each kind of entry: only a file or a link itself goes.
TEST(Remove, EachKindOfEntry) {
  TempTree tree;
  std::string target = tree.write("target", "kept");
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    Lines lines;  // with {} for the path
    bool gone;
  };
  const Case cases[] = {
      {"file", [](const std::string& p) { std::ofstream(p) << "x"; }, {"removed {}"}, true},
      {"link",
       [&](const std::string& p) { symlink(target.c_str(), p.c_str()); },
       {"removed {}"},
       true},
      {"dangling",
       [](const std::string& p) { symlink("/nonexistent", p.c_str()); },
       {"removed {}"},
       true},
      {"missing", [](const std::string&) {}, {}, true},
      {"missing-parent/x", [](const std::string&) {}, {}, true},
      {"dir",
       [](const std::string& p) { mkdir(p.c_str(), 0755); },
       {"could not remove {}:"},
       false},
      {"target/x", [](const std::string&) {}, {"could not remove {}:"}, true},
  };
  for (const Case& c : cases) {
    std::string path = tree / c.name;
    c.make(path);
    Lines got;
    {
      StdoutCapture out;
      watchdog::remove(path);
      got = out.messages();
    }
    Lines want;
    for (std::string line : c.lines) want.push_back(line.replace(line.find("{}"), 2, path));
    EXPECT_EQ(without_reasons(got), want) << c.name;
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st) != 0, c.gone) << c.name;
    EXPECT_EQ(read_file(target), "kept") << c.name;
  }
}

struct Exited {
  int status;
};

// A sandbox root with the hosts file and succeeding flush tools, a user state directory
// for uid 501, launchctl recorded, and an exit that unwinds back into the test.
class TeardownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layout_ = std::make_unique<LayoutScope>(root_.path(), "https://127.0.0.1:9");
    domain_hosts::set_system_root(root_.path());
    for (auto tool : {"usr/bin/dscacheutil", "usr/bin/killall"}) {
      chmod(root_.write(tool, "#!/bin/sh\nexit 0\n").c_str(), 0755);
    }
    root_.write("etc/hosts", "127.0.0.1 localhost\n");
    // A flush owed by an earlier test of this process would add its line here.
    domain_hosts::reconcile(nullptr, true, [](const std::string&) {});
    // launchd as a set of loaded services; the probes that ask about them are kept apart
    // from the commands that change them.
    set_runner([this](const Command& cmd) {
      if (cmd.size() == 3 && cmd[1] == "print") {
        probes_.push_back(cmd[2]);
        return loaded_.count(cmd[2]) != 0 ? 0 : 113;
      }
      commands_.push_back(cmd);
      if (cmd.size() == 3 && cmd[1] == "bootout") loaded_.erase(cmd[2]);
      // The agent goes while its list is still there; the daemon after its own is gone.
      agent_plist_at_bootout_.push_back(fs::exists(at(SYSTEM_AGENT_PLIST)));
      watchdog_plist_at_bootout_.push_back(fs::exists(at(SYSTEM_WATCHDOG_PLIST)));
      return 0;
    });
    set_teardown_exit([](int status) { throw Exited{status}; });
  }
  void TearDown() override {
    set_teardown_exit(nullptr);
    set_runner(nullptr);
    domain_hosts::set_system_root("");
    layout_.reset();
  }

  std::string at(std::string_view builtin) const { return root_.path() + std::string(builtin); }
  std::string request() const { return state_ / "disable_request.json"; }

  void install_everything() {
    root_.write("etc/hosts",
                "127.0.0.1 localhost\n# BEGIN MORROWFEN DOMAINS\n0.0.0.0 a.example\n"
                ":: a.example\n# END MORROWFEN DOMAINS\n");
    root_.write(SYSTEM_AGENT_PLIST.substr(1), "agent");
    root_.write(SYSTEM_WATCHDOG_PLIST.substr(1), "daemon");
    root_.write(GUARD_PATH.substr(1), "{}");
    root_.write(std::string(RESTORE_DIR.substr(1)) + "/com.morrowfen.agent.plist", "agent");
    root_.write(std::string(RESTORE_DIR.substr(1)) + "/Morrowfen.app/Contents/MacOS/Morrowfen",
                "bin");
    symlink("Contents/MacOS/Morrowfen", (at(RESTORE_DIR) + "/Morrowfen.app/Current").c_str());
    state_.write_user("disable_request.json", R"({"unlock_at": 0})");
  }

  // Runs the teardown and answers its log messages.
  Lines tear_down() {
    return tear_down_for(501, watchdog::UserDir{watchdog_test::state_user(), state_.path()});
  }
  Lines tear_down_for(std::optional<uid_t> uid, const watchdog::StateDir& dir) {
    StdoutCapture out;
    try {
      teardown(uid, dir);
      ADD_FAILURE() << "teardown returned";
    } catch (const Exited& e) {
      EXPECT_EQ(e.status, 0);
    }
    return out.messages();
  }

  TempTree root_;
  TempTree state_;
  std::unique_ptr<LayoutScope> layout_;
  std::vector<Command> commands_;
  std::vector<std::string> probes_;
  std::set<std::string> loaded_;
  std::vector<bool> agent_plist_at_bootout_;
  std::vector<bool> watchdog_plist_at_bootout_;
};

const Command AGENT_BOOTOUT = {"launchctl", "bootout", "gui/501/com.morrowfen.agent"};
const Command SELF_BOOTOUT = {"launchctl", "bootout", "system/com.morrowfen.watchdog"};
const char START[] = "Disable delay elapsed — tearing down.";
const char DONE[] = "Teardown complete. Booting self out.";

TEST_F(TeardownTest, NothingInstalledButTheRequest) {
  state_.write_user("disable_request.json", R"({"unlock_at": 0})");
  state_.write_user("session.json", R"({"token": "t"})");
  state_.write("config.json", "{}");
  EXPECT_EQ(tear_down(), (Lines{START, "removed " + request(), DONE}));
  EXPECT_EQ(commands_, (std::vector<Command>{AGENT_BOOTOUT, SELF_BOOTOUT}));
  EXPECT_TRUE(fs::exists(state_ / "session.json"));
  EXPECT_TRUE(fs::exists(state_ / "config.json"));
}

TEST_F(TeardownTest, EverythingPresentGoesInOrder) {
  install_everything();
  std::string outside = root_.write("Applications/Morrowfen.app/Contents/MacOS/Morrowfen", "app");
  root_.write("Library/Application Support/Morrowfen/guard.json.tmp", "{}");
  EXPECT_EQ(tear_down(),
            (Lines{"Domain hosts policy applied: 0 hostnames", START,
                   "removed " + at(SYSTEM_AGENT_PLIST), "removed " + at(GUARD_PATH),
                   "removed " + at(SYSTEM_WATCHDOG_PLIST), "removed " + request(), DONE}));
  EXPECT_EQ(commands_, (std::vector<Command>{AGENT_BOOTOUT, SELF_BOOTOUT}));
  EXPECT_EQ(agent_plist_at_bootout_, (std::vector<bool>{true, false}));
  EXPECT_EQ(watchdog_plist_at_bootout_, (std::vector<bool>{true, false}));
  EXPECT_EQ(read_file(root_ / "etc/hosts"), "127.0.0.1 localhost\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(at(RESTORE_DIR))));
  // What the teardown leaves: the bundle, the state directory's other files, the lock.
  EXPECT_EQ(read_file(outside), "app");
  EXPECT_TRUE(fs::exists(at(SYSTEM_STATE_DIR) + "/guard.json.tmp"));
  EXPECT_TRUE(fs::exists(root_ / "etc/hosts.morrowfen-lock"));
}

// Absent arguments skip the agent's bootout and the request, and nothing else.
TEST_F(TeardownTest, NoConsoleUserOrStateDirectory) {
  install_everything();
  struct Case {
    std::optional<uid_t> uid;
    watchdog::StateDir dir;
    std::vector<Command> commands;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, {SELF_BOOTOUT}},
      {502, watchdog::UserDir{502, ""}, {{"launchctl", "bootout", "gui/502/com.morrowfen.agent"}, SELF_BOOTOUT}},
  };
  for (const Case& c : cases) {
    commands_.clear();
    root_.write(SYSTEM_WATCHDOG_PLIST.substr(1), "daemon");
    Lines lines = tear_down_for(c.uid, c.dir);
    EXPECT_EQ(commands_, c.commands) << c.uid.value_or(0);
    EXPECT_EQ(lines.at(lines.size() - 2), "removed " + at(SYSTEM_WATCHDOG_PLIST))
        << c.uid.value_or(0);
    EXPECT_TRUE(fs::exists(request())) << c.uid.value_or(0);
  }
}

// The agent goes from the console user's GUI domain without asking, and from every other
// GUI domain in which launchd has it: the test user database holds 501, 502, 503 and
// 65534, and 504 (a network account, say) has no entry.
TEST_F(TeardownTest, AgentGoesFromEveryGuiDomainThatHasIt) {
  if (!watchdog_test::test_user_database()) GTEST_SKIP() << "needs the test user database";
  const auto bootout = [](uid_t uid) {
    return Command{"launchctl", "bootout", agent_service(uid)};
  };
  struct Case {
    const char* name;
    std::optional<uid_t> console;
    std::set<uid_t> loaded;
    std::vector<uid_t> probed;
    std::vector<Command> commands;
  };
  const Case cases[] = {
      {"the console's owner only", 501, {501}, {502, 503, 65534}, {bootout(501), SELF_BOOTOUT}},
      {"two users switched out",
       501,
       {501, 502, 503},
       {502, 503, 65534},
       {bootout(502), bootout(503), bootout(501), SELF_BOOTOUT}},
      {"a console user outside the database",
       504,
       {504, 503},
       {501, 502, 503, 65534},
       {bootout(503), bootout(504), SELF_BOOTOUT}},
      {"no console user",
       std::nullopt,
       {502},
       {501, 502, 503, 65534},
       {bootout(502), SELF_BOOTOUT}},
  };
  for (const Case& c : cases) {
    commands_.clear();
    probes_.clear();
    loaded_.clear();
    for (uid_t uid : c.loaded) loaded_.insert(agent_service(uid));
    loaded_.insert("gui/502/com.morrowfen.other");  // another job of a user's is not ours
    tear_down_for(c.console, std::nullopt);
    std::vector<std::string> probed;
    for (uid_t uid : c.probed) probed.push_back(agent_service(uid));
    EXPECT_EQ(probes_, probed) << c.name;
    EXPECT_EQ(commands_, c.commands) << c.name;
    EXPECT_EQ(loaded_, std::set<std::string>{"gui/502/com.morrowfen.other"}) << c.name;
  }
}

// The request goes only as the user's own regular file, looked at without following a
// link: whatever else stands under its name (root's file, a link to a file elsewhere, a
// hard link to a root-only file) is not the request; root neither removes it nor logs it.
TEST_F(TeardownTest, RequestIsRemovedOnlyAsTheUsersOwnFile) {
  if (geteuid() != 0) GTEST_SKIP() << "files of other users need root";
  TempTree elsewhere;
  const std::string anns = elsewhere.write_user("mine.json", R"({"unlock_at": 0})");
  const std::string roots = elsewhere.write_user("root-only.json", R"({"unlock_at": 0})", 0);
  ASSERT_EQ(chmod(roots.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::function<void(const std::string& request)> make;
    bool removed;
  };
  const Case cases[] = {
      {"her own file", [&](const std::string&) { state_.write_user("disable_request.json", "{}"); },
       true},
      {"nothing there", [](const std::string&) {}, false},
      {"root's file",
       [&](const std::string&) { state_.write_user("disable_request.json", "{}", 0); }, false},
      {"another user's file",
       [&](const std::string&) { state_.write_user("disable_request.json", "{}", 502); }, false},
      {"a link to her own file",
       [&](const std::string& r) { ASSERT_EQ(symlink(anns.c_str(), r.c_str()), 0); }, false},
      {"a link to root's file",
       [&](const std::string& r) { ASSERT_EQ(symlink(roots.c_str(), r.c_str()), 0); }, false},
      {"a hard link to root's file",
       [&](const std::string& r) { ASSERT_EQ(link(roots.c_str(), r.c_str()), 0); }, false},
      {"a directory", [](const std::string& r) { ASSERT_EQ(mkdir(r.c_str(), 0755), 0); }, false},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove_all(request(), ec);
    c.make(request());
    const bool there = fs::exists(fs::symlink_status(request()));
    Lines want{START};
    if (c.removed) want.push_back("removed " + request());
    want.push_back(DONE);
    EXPECT_EQ(tear_down(), want) << c.name;
    EXPECT_EQ(fs::exists(fs::symlink_status(request())), there && !c.removed) << c.name;
    EXPECT_EQ(read_file(anns), R"({"unlock_at": 0})") << c.name;
    EXPECT_EQ(read_file(roots), R"({"unlock_at": 0})") << c.name;
  }
}

TEST_F(TeardownTest, DirectoryInPlaceOfTheAgentListIsLoggedAndPassed) {
  install_everything();
  fs::remove(at(SYSTEM_AGENT_PLIST));
  fs::create_directories(at(SYSTEM_AGENT_PLIST));
  EXPECT_EQ(without_reasons(tear_down()),
            (Lines{"Domain hosts policy applied: 0 hostnames", START,
                   "could not remove " + at(SYSTEM_AGENT_PLIST) + ":", "removed " + at(GUARD_PATH),
                   "removed " + at(SYSTEM_WATCHDOG_PLIST), "removed " + request(), DONE}));
  EXPECT_TRUE(fs::is_directory(at(SYSTEM_AGENT_PLIST)));
  EXPECT_EQ(commands_.size(), 2u);
}

// A daemon stopped anywhere before the request went, its own property list gone or not,
// finds the request still due when it starts again and finishes, without a line for what
// is already gone.
TEST_F(TeardownTest, RestartAfterAStopFinishes) {
  struct Case {
    const char* stopped_after;
    std::vector<std::string_view> gone;
    Lines rest;
  };
  const Case cases[] = {
      {"the guard file",
       {SYSTEM_AGENT_PLIST, GUARD_PATH},
       {START, "removed " + at(SYSTEM_WATCHDOG_PLIST), "removed " + request(), DONE}},
      {"the daemon's own list",
       {SYSTEM_AGENT_PLIST, GUARD_PATH, SYSTEM_WATCHDOG_PLIST},
       {START, "removed " + request(), DONE}},
  };
  for (const Case& c : cases) {
    install_everything();
    for (std::string_view p : c.gone) fs::remove(at(p));
    if (c.gone.size() == 3) fs::remove_all(at(RESTORE_DIR));
    root_.write("etc/hosts", "127.0.0.1 localhost\n");
    set_disable_clock([] { return NOW; });
    EXPECT_TRUE(disable_is_due(watchdog::UserDir{watchdog_test::state_user(), state_.path()}))
        << c.stopped_after;
    set_disable_clock(nullptr);
    EXPECT_EQ(tear_down(), c.rest) << c.stopped_after;
    EXPECT_FALSE(fs::exists(at(RESTORE_DIR))) << c.stopped_after;
    EXPECT_FALSE(disable_is_due(watchdog::UserDir{watchdog_test::state_user(), state_.path()}))
        << c.stopped_after;
  }
}

// Links inside the tree go as links; a link in place of the tree is not followed and is a
// failure; either way nothing outside the tree is touched.
TEST_F(TeardownTest, LinksAreNeverFollowed) {
  TempTree outside;
  std::string file = outside.write("file", "kept");
  std::string dir_file = outside.write("dir/inner", "kept");
  struct Case {
    std::string name;
    bool link_is_tree;
    Lines failure;
  };
  const Case cases[] = {
      {"links inside", false, {}},
      {"link as tree",
       true,
       {"could not remove " + at(RESTORE_DIR) +
        ": a symbolic link stands in place of the directory"}},
  };
  for (const Case& c : cases) {
    install_everything();
    std::string restore = at(RESTORE_DIR);
    if (c.link_is_tree) {
      fs::remove_all(restore);
      fs::create_directory_symlink(outside / "dir", restore);
    } else {
      fs::create_symlink(file, restore + "/file-link");
      fs::create_directory_symlink(outside / "dir", restore + "/dir-link");
      fs::create_directory_symlink(outside / "dir", restore + "/Morrowfen.app/Contents/deep-link");
    }
    Lines lines = tear_down();
    Lines want = {"Domain hosts policy applied: 0 hostnames", START,
                  "removed " + at(SYSTEM_AGENT_PLIST), "removed " + at(GUARD_PATH)};
    want.insert(want.end(), c.failure.begin(), c.failure.end());
    want.insert(want.end(), {"removed " + at(SYSTEM_WATCHDOG_PLIST), "removed " + request(), DONE});
    EXPECT_EQ(lines, want) << c.name;
    EXPECT_EQ(read_file(file), "kept") << c.name;
    EXPECT_EQ(read_file(dir_file), "kept") << c.name;
    EXPECT_EQ(fs::is_symlink(restore), c.link_is_tree) << c.name;
    fs::remove(restore);
  }
}

TEST_F(TeardownTest, HeldHostsLockIsLoggedAndTheTeardownGoesOn) {
  install_everything();
  std::string hosts = read_file(root_ / "etc/hosts");
  // flock excludes every other open of the file, as another process's would.
  int held = open((root_ / "etc/hosts.morrowfen-lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  Lines lines = tear_down();
  close(held);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0].rfind("Domain hosts policy failed: ", 0), 0u) << lines[0];
  EXPECT_EQ(Lines(lines.begin() + 1, lines.end()),
            (Lines{START, "removed " + at(SYSTEM_AGENT_PLIST), "removed " + at(GUARD_PATH),
                   "removed " + at(SYSTEM_WATCHDOG_PLIST), "removed " + request(), DONE}));
  EXPECT_EQ(read_file(root_ / "etc/hosts"), hosts);
  EXPECT_EQ(commands_.size(), 2u);
}

// What blocks a removal, put in the tree (or under the walk) by `plant`.
struct Obstacle {
  std::string failure;            // the line's text after the tree's path; empty: not made here
  std::vector<std::string> kept;  // files that must outlive the teardown
  std::unique_ptr<watchdog_test::PermissionHold> hold;  // alive during the teardown
  std::function<void()> undo;                           // after it
};

std::string reason(int err) {
  return std::string(std::strerror(err)) + " (errno " + std::to_string(err) + ")";
}

// An entry that cannot be removed, another file system mounted inside the tree, a directory
// moved out of the tree while the walk is below it: each stops the removal there, with the
// tree's path in the line; what was not reached stays, nothing beside the tree goes, and
// the later steps still run. (A locked entry is no obstacle: the tree is root's, and its
// lock is taken off; see locked_bundle_test.cpp.)
TEST_F(TeardownTest, TreeRemovalStopsAtTheFirstFailure) {
  const std::string beside = at(SYSTEM_STATE_DIR);  // the tree's parent
  struct Case {
    const char* what;
    std::function<Obstacle(const std::string& tree)> plant;
  };
  const Case cases[] = {
      // The same file system, so the walk enters it, but nothing there can be removed.
      {"a file under a read-only bind mount inside the tree",
       [](const std::string& tree) {
         std::string ro = tree + "/ro", stuck = ro + "/stuck";
         fs::create_directory(ro);
         std::ofstream(stuck) << "x";
         Obstacle o;
         if (mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0) return o;
         o.undo = [ro] {
           if (umount2(ro.c_str(), MNT_DETACH) != 0) ADD_FAILURE() << "umount " << ro;
         };
         if (mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
           o.undo();
           return Obstacle{};
         }
         o.failure = reason(EROFS) + ": " + stuck;
         o.kept = {stuck};
         return o;
       }},
      {"a file system mounted inside the tree",
       [](const std::string& tree) {
         std::string mnt = tree + "/mnt";
         fs::create_directory(mnt);
         Obstacle o;
         if (mount("tmpfs", mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") != 0) return o;
         std::ofstream(mnt + "/theirs") << "kept";
         o.failure = reason(EXDEV) + ": " + mnt;
         o.kept = {mnt + "/theirs"};
         o.undo = [mnt] {
           if (umount2(mnt.c_str(), MNT_DETACH) != 0) ADD_FAILURE() << "umount " << mnt;
         };
         return o;
       }},
      // When the walk opens c, b goes to the tree's parent: the way up from b leads there.
      {"a directory moved beside the tree during the walk",
       [&beside](const std::string& tree) {
         fs::create_directories(tree + "/a/b/c");
         std::ofstream(tree + "/a/b/c/file") << "x";
         std::ofstream(beside + "/neighbour") << "kept";
         Obstacle o;
         o.hold = std::make_unique<watchdog_test::OnFirstOpen>(tree + "/a/b/c", [tree, beside] {
           if (rename((tree + "/a/b").c_str(), (beside + "/b").c_str()) != 0) {
             ADD_FAILURE() << "rename: " << std::strerror(errno);
           }
         });
         if (!o.hold->usable()) return Obstacle{};
         o.failure = reason(ESTALE) + ": " + tree + "/a/b/..";
         o.kept = {beside + "/neighbour"};
         o.undo = [beside] {
           fs::remove_all(beside + "/b");
           fs::remove(beside + "/neighbour");
         };
         return o;
       }},
  };
  std::vector<std::string> not_made;
  for (const Case& c : cases) {
    install_everything();
    const std::string tree = at(RESTORE_DIR);
    Obstacle o = c.plant(tree);
    if (o.failure.empty()) {
      not_made.push_back(c.what);
      fs::remove_all(tree);
      continue;
    }
    Lines lines = tear_down();
    o.hold.reset();
    std::vector<bool> kept;
    for (const std::string& k : o.kept) kept.push_back(fs::exists(k));
    o.undo();
    fs::remove_all(tree);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_TRUE(kept[i]) << c.what << ": " << o.kept[i];
    }
    if (lines.size() != 8u) {
      ADD_FAILURE() << c.what << ": " << ::testing::PrintToString(lines);
      continue;
    }
    EXPECT_EQ(lines[4], "could not remove " + tree + ": " + o.failure) << c.what;
    EXPECT_EQ(lines[5], "removed " + at(SYSTEM_WATCHDOG_PLIST)) << c.what;
  }
  if (!not_made.empty()) GTEST_SKIP() << "not made here: " << ::testing::PrintToString(not_made);
}

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/dev/fd")) ++n;
  return n;
}

// Runs `body` on a thread with a stack of `bytes`.
void on_stack_of(std::size_t bytes, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  auto start = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, start, &body), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Depth costs neither stack nor descriptors: 10,000 nested directories, each with a file
// and a link, go without a line on a half-mebibyte stack and with a few dozen descriptors
// allowed, and no descriptor is left open.
TEST_F(TeardownTest, DeepTreeIsRemoved) {
  const int DEPTH = 10000;
  fs::create_directories(at(RESTORE_DIR));
  int fd = open(at(RESTORE_DIR).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < DEPTH; ++i) {
    close(openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(symlinkat("..", fd, "up"), 0) << i;
    ASSERT_EQ(mkdirat(fd, "d", 0755), 0) << i;
    int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0) << i;
    fd = next;
  }
  close(fd);
  // The teardown reads the user database; nss_wrapper keeps its file open from the first
  // read on, which is the test's user database, not the teardown's.
  gui_users(std::nullopt);
  int before = open_descriptors();
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  struct rlimit few = saved;
  few.rlim_cur = static_cast<rlim_t>(before + 32);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  Lines lines;
  on_stack_of(512 * 1024, [&] { lines = tear_down(); });
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(lines, (Lines{START, DONE}));
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_FALSE(fs::exists(at(RESTORE_DIR)));
}

}  // namespace
