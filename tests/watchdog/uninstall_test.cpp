// The administrator's uninstall against a sandbox root, with launchd as a set of loaded
// services: the daemon's job goes before anything else, everything goes, what cannot go
// keeps the bundle (and with it the command) in place, and a second run finishes.
#include "watchdog/uninstall.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain_hosts/domain_hosts.h"
#include "service_fixture.h"
#include "test_util.h"
#include "watchdog/layout.h"
#include "watchdog/run.h"
#include "watchdog/teardown.h"

namespace {

using namespace watchdog;
using watchdog_test::LayoutScope;
using watchdog_test::read_file;
using watchdog_test::StdoutCapture;
using watchdog_test::TempTree;
using Lines = std::vector<std::string>;
using Command = std::vector<std::string>;
namespace fs = std::filesystem;

const std::string USER_LINES = "127.0.0.1 localhost\n10.0.0.1 nas\n";
const std::string DAEMON = "system/com.morrowfen.watchdog";
const std::string PROGRAM =
    std::string(WATCHDOG_BUNDLE) + "/" + std::string(WATCHDOG_BUNDLE_PROGRAM);
// What a sandbox root holds once nothing of the installation is left: the console, the
// hosts file with the lock beside it, the flush tools, and empty system directories.
const std::set<std::string> NOTHING_LEFT = {"Library/",
                                            "Library/Application Support/",
                                            "Library/LaunchAgents/",
                                            "Library/LaunchDaemons/",
                                            "Library/PrivilegedHelperTools/",
                                            "dev/",
                                            "dev/console",
                                            "etc/",
                                            "etc/hosts",
                                            "etc/hosts.morrowfen-lock",
                                            "etc/newsyslog.d/",
                                            "usr/",
                                            "usr/bin/",
                                            "usr/bin/dscacheutil",
                                            "usr/bin/killall"};

class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!watchdog_test::test_user_database())
      GTEST_SKIP() << "needs the test user database (nss_wrapper)";
    layout_ = std::make_unique<LayoutScope>(root_.path(), "https://127.0.0.1:9");
    domain_hosts::set_system_root(root_.path());
    for (auto tool : {"usr/bin/dscacheutil", "usr/bin/killall"}) {
      chmod(root_.write(tool, "#!/bin/sh\nexit 0\n").c_str(), 0755);
    }
    root_.write("etc/hosts", USER_LINES);
    root_.write("dev/console", "");
    // A flush owed by an earlier test of this process would add its line here.
    domain_hosts::reconcile(nullptr, true, [](const std::string&) {});
    // launchd: bootout unloads a service unless it is one that stays; every command that
    // changes something is recorded with what was left of the installation at that moment.
    set_runner([this](const Command& cmd) {
      if (cmd.size() != 3) return 64;
      if (cmd[1] == "print") return loaded_.count(cmd[2]) != 0 ? 0 : 113;
      commands_.push_back(cmd);
      installed_at_command_.push_back(installed());
      if (cmd[1] != "bootout" || loaded_.count(cmd[2]) == 0) return 3;
      if (stays_.count(cmd[2]) == 0) loaded_.erase(cmd[2]);
      return 0;
    });
  }
  void TearDown() override {
    set_runner(nullptr);
    domain_hosts::set_system_root("");
    layout_.reset();
  }

  std::string at(std::string_view builtin) const { return root_.path() + std::string(builtin); }

  // The whole installation, running: both jobs, the agent loaded for two users.
  void install() {
    root_.write("etc/hosts", USER_LINES +
                                 "# BEGIN MORROWFEN DOMAINS\n0.0.0.0 a.example\n:: a.example\n"
                                 "# END MORROWFEN DOMAINS\n");
    root_.write(SYSTEM_AGENT_PLIST.substr(1), "agent");
    root_.write(SYSTEM_WATCHDOG_PLIST.substr(1), "daemon");
    root_.write(NEWSYSLOG_ENTRY.substr(1), "/Library/Logs/morrowfen-watchdog.log 640 5 1024 * J\n");
    root_.write(GUARD_PATH.substr(1), "{}");
    root_.write(std::string(SYSTEM_STATE_DIR.substr(1)) + "/guard.json.tmp", "{");
    const std::string restore(RESTORE_DIR.substr(1));
    root_.write(restore + "/com.morrowfen.agent.plist", "agent");
    root_.write(restore + "/Morrowfen.app/Contents/MacOS/Morrowfen", "app");
    const std::string bundle(WATCHDOG_BUNDLE.substr(1));
    root_.write(PROGRAM.substr(1), "program");
    root_.write(bundle + "/Contents/Info.plist", "info");
    root_.write(bundle + "/Contents/Resources/cacert.pem", "ca");
    root_.write(bundle + "/Contents/_CodeSignature/CodeResources", "signature");
    fs::create_symlink("cacert.pem", at(WATCHDOG_BUNDLE) + "/Contents/Resources/trust");
    loaded_ = {DAEMON, agent_service(501), agent_service(502)};
  }

  // The items of the installation still present, by their built-in paths.
  std::set<std::string> installed() const {
    std::set<std::string> out;
    for (std::string_view p : {SYSTEM_WATCHDOG_PLIST, SYSTEM_AGENT_PLIST, GUARD_PATH, RESTORE_DIR,
                               NEWSYSLOG_ENTRY, std::string_view(PROGRAM)}) {
      if (fs::exists(fs::symlink_status(at(p)))) out.insert(std::string(p));
    }
    if (read_file(root_ / "etc/hosts") != USER_LINES) out.insert("the hosts section");
    return out;
  }

  // Every entry under the root, directories with a slash.
  std::set<std::string> tree() const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
      std::string rel = fs::relative(e.path(), root_.path()).string();
      out.insert(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
    }
    return out;
  }

  int uninstall_logging(Lines& lines) {
    StdoutCapture out;
    const int status = uninstall();
    lines = out.messages();
    return status;
  }

  TempTree root_;
  std::unique_ptr<LayoutScope> layout_;
  std::set<std::string> loaded_;
  std::set<std::string> stays_;
  std::vector<Command> commands_;
  std::vector<std::set<std::string>> installed_at_command_;
};

Command bootout(const std::string& service) { return {"launchctl", "bootout", service}; }

// A failure line without the system's reason, which differs between systems.
Lines without_reasons(Lines lines) {
  for (std::string& line : lines) {
    if (line.rfind("could not remove ", 0) == 0) line = line.substr(0, line.find(": ") + 1);
    if (line.rfind("Domain hosts policy failed: ", 0) == 0) line = "Domain hosts policy failed:";
  }
  return lines;
}

// The daemon's job goes before anything else is touched, the agent from every domain
// that has it (the console's owner, 504, is outside the user database) while its list is
// still there; then nothing of the installation is left, and a second run finds nothing.
TEST_F(UninstallTest, RemovesEverythingDaemonFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "the console is given to uid 504";
  install();
  ASSERT_EQ(chown(at(CONSOLE_PATH).c_str(), 504, 0), 0);
  loaded_.insert(agent_service(504));
  const std::set<std::string> everything = installed();
  Lines lines;
  EXPECT_EQ(uninstall_logging(lines), 0);
  EXPECT_EQ(lines,
            (Lines{"Uninstalling.", "removed " + at(SYSTEM_WATCHDOG_PLIST),
                   "Domain hosts policy applied: 0 hostnames", "removed " + at(SYSTEM_AGENT_PLIST),
                   "removed " + at(SYSTEM_STATE_DIR), "removed " + at(NEWSYSLOG_ENTRY),
                   "removed " + at(WATCHDOG_BUNDLE), "Uninstall complete."}));
  EXPECT_EQ(commands_,
            (std::vector<Command>{bootout(DAEMON), bootout(agent_service(504)),
                                  bootout(agent_service(501)), bootout(agent_service(502))}));
  ASSERT_EQ(installed_at_command_.size(), 4u);
  EXPECT_EQ(installed_at_command_[0], everything);
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(installed_at_command_[i].count(std::string(SYSTEM_AGENT_PLIST)), 1u) << i;
  }
  EXPECT_TRUE(loaded_.empty());
  EXPECT_EQ(tree(), NOTHING_LEFT);
  EXPECT_EQ(read_file(root_ / "etc/hosts"), USER_LINES);

  commands_.clear();
  EXPECT_EQ(uninstall_logging(lines), 0);
  EXPECT_EQ(lines, (Lines{"Uninstalling.", "Uninstall complete."}));
  EXPECT_EQ(commands_, (std::vector<Command>{bootout(DAEMON)}));
  EXPECT_EQ(tree(), NOTHING_LEFT);
}

// Whatever stays makes the run fail and keeps the bundle, whose program finishes the job
// at a second run once the obstacle is gone. A daemon that launchd keeps stops the
// uninstall before anything is touched: it would put back what went.
TEST_F(UninstallTest, WhatStaysKeepsTheBundleForASecondRun) {
  struct Obstacle {
    std::function<bool()> put;  // false: not made here
    std::function<void()> undo;
  };
  struct Case {
    const char* what;
    std::function<Obstacle()> make;
    Lines lines;     // of the first run, reasons cut
    bool untouched;  // the first run removed nothing at all
  };
  int held = -1;
  const Case cases[] = {
      {"the daemon's job stays loaded",
       [&] {
         return Obstacle{[&] { return stays_.insert(DAEMON).second; }, [&] { stays_.clear(); }};
       },
       {"Uninstalling.", DAEMON + " is still loaded", "Uninstall incomplete; run it again."},
       true},
      {"the agent stays loaded for one user",
       [&] {
         return Obstacle{[&] { return stays_.insert(agent_service(502)).second; },
                         [&] { stays_.clear(); }};
       },
       {"Uninstalling.", "removed " + at(SYSTEM_WATCHDOG_PLIST),
        "Domain hosts policy applied: 0 hostnames", agent_service(502) + " is still loaded",
        "removed " + at(SYSTEM_AGENT_PLIST), "removed " + at(SYSTEM_STATE_DIR),
        "removed " + at(NEWSYSLOG_ENTRY), "Uninstall incomplete; run it again."},
       false},
      {"a directory in place of the agent's list",
       [&] {
         return Obstacle{[&] {
                           fs::remove(at(SYSTEM_AGENT_PLIST));
                           return fs::create_directory(at(SYSTEM_AGENT_PLIST));
                         },
                         [&] { fs::remove(at(SYSTEM_AGENT_PLIST)); }};
       },
       {"Uninstalling.", "removed " + at(SYSTEM_WATCHDOG_PLIST),
        "Domain hosts policy applied: 0 hostnames",
        "could not remove " + at(SYSTEM_AGENT_PLIST) + ":", "removed " + at(SYSTEM_STATE_DIR),
        "removed " + at(NEWSYSLOG_ENTRY), "Uninstall incomplete; run it again."},
       false},
      {"the hosts lock held by another process",
       [&] {
         return Obstacle{[&] {
                           held = open(at("/etc/hosts.morrowfen-lock").c_str(),
                                       O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                           return held >= 0 && flock(held, LOCK_EX | LOCK_NB) == 0;
                         },
                         [&] { close(held); }};
       },
       {"Uninstalling.", "removed " + at(SYSTEM_WATCHDOG_PLIST), "Domain hosts policy failed:",
        "removed " + at(SYSTEM_AGENT_PLIST), "removed " + at(SYSTEM_STATE_DIR),
        "removed " + at(NEWSYSLOG_ENTRY), "Uninstall incomplete; run it again."},
       false},
      // A lock is no obstacle (the bundle is root's: its locks are taken off); a file on a
      // read-only bind mount of the same file system is.
      {"a file in the bundle that cannot be removed",
       [&] {
         const std::string ro = at(WATCHDOG_BUNDLE) + "/Contents/Resources/ro";
         return Obstacle{[ro] {
                           fs::create_directory(ro);
                           std::ofstream(ro + "/stuck") << "x";
                           if (mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                             return false;
                           }
                           return mount(nullptr, ro.c_str(), nullptr,
                                        MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
                         },
                         [ro] { umount2(ro.c_str(), MNT_DETACH); }};
       },
       {"Uninstalling.", "removed " + at(SYSTEM_WATCHDOG_PLIST),
        "Domain hosts policy applied: 0 hostnames", "removed " + at(SYSTEM_AGENT_PLIST),
        "removed " + at(SYSTEM_STATE_DIR), "removed " + at(NEWSYSLOG_ENTRY),
        "could not remove " + at(WATCHDOG_BUNDLE) + ":", "Uninstall incomplete; run it again."},
       false},
  };
  std::vector<std::string> not_made;
  for (const Case& c : cases) {
    install();
    const std::set<std::string> everything = installed();
    Obstacle o = c.make();
    if (!o.put()) {
      not_made.push_back(c.what);
      o.undo();
      continue;
    }
    Lines lines;
    EXPECT_EQ(uninstall_logging(lines), 1) << c.what;
    EXPECT_EQ(without_reasons(lines), c.lines) << c.what;
    EXPECT_TRUE(fs::exists(at(PROGRAM))) << c.what;
    if (c.untouched) {
      EXPECT_EQ(installed(), everything) << c.what;
    }
    o.undo();
    EXPECT_EQ(uninstall_logging(lines), 0) << c.what << ": " << ::testing::PrintToString(lines);
    EXPECT_EQ(tree(), NOTHING_LEFT) << c.what;
    EXPECT_TRUE(loaded_.empty()) << c.what;
  }
  if (!not_made.empty()) GTEST_SKIP() << "not made here: " << ::testing::PrintToString(not_made);
}

}  // namespace
