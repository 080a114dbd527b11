// The agent's bundle as its maker signed it: the status walk, the sandbox's stand-in of the
// signature check (bundles signed by tests/e2e/signing.py, written apart from it), and the
// refresh and restore with the check on, in a sandbox root with the local test service for
// the tamper report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "lock_standin.h"
#include "process/fd.h"
#include "service_fixture.h"
#include "test_util.h"
#include "tree_util.h"
#include "watchdog/backups.h"
#include "watchdog/bundle_status.h"
#include "watchdog/layout.h"
#include "watchdog/verify_bundle.h"
#include "watchdog/verify_bundle_standin.h"
#include "watchdog/worker.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using watchdog::backup_of;
using watchdog_test::describe;
using watchdog_test::past;
using watchdog_test::slurp;
using watchdog_test::StdoutCapture;
using watchdog_test::TempTree;
using watchdog_test::write_file;

const std::string TEAM = "TEAMA00001";

// Runs a program to its end; answers its exit status.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The preloaded user-database stand-in is for the daemon's code, not for python.
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    if (std::string_view(*e).rfind("LD_PRELOAD=", 0) != 0) env.push_back(*e);
  }
  env.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Signs `bundle` for `team` with the key under the sandbox root `root`, as its maker would,
// and moves the access times of its entries ahead, so that reading the bundle (the check,
// the copies, the test) leaves it as it is.
void sign(const std::string& root, const std::string& bundle, const std::string& team = TEAM) {
  const std::string tool = (fs::path(__FILE__).parent_path() / "../e2e/signing.py").string();
  ASSERT_EQ(run({"/usr/bin/python3", tool, root, bundle, team}), 0) << bundle;
  watchdog_test::freeze_atimes(bundle);
}

// Opens `path` as the refresh does and takes its status walk.
watchdog::BundleStatus status_of(const std::string& path, const std::string& program = "",
                                 watchdog::WalkLimits limits = {}) {
  process::Fd top(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  EXPECT_TRUE(top && fstat(top.get(), &st) == 0) << path;
  return watchdog::bundle_status(top.get(), st, program, limits);
}

// --- the status walk --------------------------------------------------------------------

// Any change to the tree moves the record, whatever was done to hide it; looking does not.
TEST(BundleStatus, EveryChangeMovesTheRecord) {
  struct Case {
    const char* what;
    std::function<void(const std::string& b)> change;
    bool moves;
  } cases[] = {
      {"nothing", [](const std::string&) {}, false},
      {"every file read, every directory listed", [](const std::string& b) { describe(b); }, false},
      {"a file rewritten to the same size, its times put back",
       [](const std::string& b) { write_file(b + "/Contents/MacOS/App", "BINARY", 0755, past(2)); },
       true},
      {"a mode changed and changed back",
       [](const std::string& b) {
         chmod((b + "/Contents/Resources/data").c_str(), 0644);
         chmod((b + "/Contents/Resources/data").c_str(), 0600);
       },
       true},
      {"a link made again with its old target",
       [](const std::string& b) {
         fs::remove(b + "/Current");
         fs::create_symlink("Contents", b + "/Current");
         watchdog_test::stamp(b + "/Current", past(4));
       },
       true},
      {"an entry added deep inside and taken away again",
       [](const std::string& b) {
         write_file(b + "/Contents/Resources/empty/x", "", 0644, past());
         fs::remove(b + "/Contents/Resources/empty/x");
         watchdog_test::stamp(b + "/Contents/Resources/empty", past(6));
       },
       true},
      {"a file swapped for another of the same content and times",
       [](const std::string& b) {
         write_file(b + "/Contents/other", "binary", 0755, past(2));
         fs::rename(b + "/Contents/other", b + "/Contents/MacOS/App");
         watchdog_test::stamp(b + "/Contents", past(9));
         watchdog_test::stamp(b + "/Contents/MacOS", past(8));
       },
       true},
  };
  for (const auto& c : cases) {
    TempTree t;
    const std::string b = t / "Foo.app";
    watchdog_test::make_bundle(b);
    const auto before = status_of(b);
    c.change(b);
    const auto after = status_of(b);
    EXPECT_EQ(after.digest != before.digest, c.moves) << c.what;
    EXPECT_EQ(after.refusal, "") << c.what;
  }
}

// What no signed bundle holds, and a tree beyond the caps, end the walk with the reason; the
// program's status is taken on the way; any depth costs a fixed number of descriptors.
TEST(BundleStatus, RefusalsAndTheProgram) {
  struct Case {
    const char* what;
    std::function<void(const std::string& b)> plant;
    watchdog::WalkLimits limits;
    std::string refusal;
  } cases[] = {
      {"a named pipe",
       [](const std::string& b) { ASSERT_EQ(mkfifo((b + "/Contents/pipe").c_str(), 0644), 0); },
       {},
       "Contents/pipe: not a file, directory or symbolic link"},
      {"more entries than the cap",
       [](const std::string&) {},
       {8, 1 << 20, {}},
       "more than 8 entries"},
      {"more bytes than the cap, a sparse file's size counting",
       [](const std::string& b) {
         std::ofstream f(b + "/Contents/sparse");
         fs::resize_file(b + "/Contents/sparse", 1 << 20);
       },
       {100, 1 << 20, {}},
       "more than 1048576 bytes of data"},
      {"the caller's stop",
       [](const std::string&) {},
       {100, 1 << 20, [] { return std::string("stop"); }},
       ""},
      {"a tree deeper than the levels kept open",
       [](const std::string& b) {
         std::string deep = b + "/Contents/Resources/empty";
         for (int i = 0; i < 150; ++i) deep += "/d";
         fs::create_directories(deep);
       },
       {},
       ""},
  };
  for (const auto& c : cases) {
    TempTree t;
    const std::string b = t / "Foo.app";
    watchdog_test::make_bundle(b);
    c.plant(b);
    const auto s = status_of(b, "Contents/MacOS/App", c.limits);
    EXPECT_EQ(s.refusal, c.refusal) << c.what;
    EXPECT_EQ(s.stopped, static_cast<bool>(c.limits.stop)) << c.what;
    if (c.refusal.empty() && !c.limits.stop) {
      ASSERT_TRUE(s.program) << c.what;
      EXPECT_EQ(s.program->st_mode & 07777, 0755u) << c.what;
    }
  }
}

// --- the stand-in of the signature check -------------------------------------------------

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    watchdog::Layout l;
    l.root = root_.path();
    watchdog::set_layout(l);
  }
  void TearDown() override { watchdog::set_layout(watchdog::Layout{}); }
  TempTree root_;
};

// A bundle is valid exactly as signed, for the team required, with a key only root reads.
TEST_F(StandIn, ValidExactlyAsSigned) {
  const std::string key = root_.path() + std::string(watchdog::STANDIN_KEY);
  struct Case {
    const char* what;
    std::function<void(const std::string& b, const std::string& root)> change;
    std::string expected;
  } cases[] = {
      {"as signed", [](const std::string&, const std::string&) {}, ""},
      {"a file's content",
       [](const std::string& b, const std::string&) {
         write_file(b + "/Contents/Info.plist", "PLIST", 0644, past());
       },
       "file modified: Contents/Info.plist"},
      {"the program's execute bit",
       [](const std::string& b, const std::string&) {
         chmod((b + "/Contents/MacOS/App").c_str(), 0644);
       },
       "executable bit changed: Contents/MacOS/App"},
      {"a file added, whose name holds a line break",
       [](const std::string& b, const std::string&) {
         write_file(b + "/Contents/a\nb", "x", 0644, past());
       },
       "file added: Contents/a\nb"},
      {"a file taken away",
       [](const std::string& b, const std::string&) { fs::remove(b + "/Contents/Resources/data"); },
       "file missing: Contents/Resources/data"},
      {"a link's target",
       [](const std::string& b, const std::string&) {
         fs::remove(b + "/Current");
         fs::create_symlink("Contents/MacOS", b + "/Current");
       },
       "symbolic link changed: Current"},
      {"a named pipe",
       [](const std::string& b, const std::string&) { mkfifo((b + "/Contents/p").c_str(), 0644); },
       "Contents/p: not a file, directory or symbolic link"},
      {"no manifest",
       [](const std::string& b, const std::string&) {
         fs::remove(b + "/" + std::string(watchdog::STANDIN_MANIFEST));
       },
       "not signed"},
      {"the manifest edited to match the change",
       [](const std::string& b, const std::string&) {
         const std::string m = b + "/" + std::string(watchdog::STANDIN_MANIFEST);
         std::string text = slurp(m);
         text.replace(text.find(" - "), 3, " x ");
         std::ofstream(m, std::ios::trunc) << text;
       },
       "the signature does not verify"},
      {"signed for another team",
       [](const std::string& b, const std::string& root) { sign(root, b, "OTHERTEAM1"); },
       "signed by team OTHERTEAM1, not " + TEAM},
      {"the key open to others",
       [key](const std::string&, const std::string&) { chmod(key.c_str(), 0644); },
       "the signing key at " + key + " is open to others"},
      {"no key", [key](const std::string&, const std::string&) { fs::remove(key); },
       "no signing key at " + key},
  };
  for (const auto& c : cases) {
    const std::string b = root_ / "Applications/Foo.app";
    fs::remove_all(b);
    watchdog_test::make_bundle(b);
    sign(root_.path(), b);
    c.change(b, root_.path());
    EXPECT_EQ(watchdog::standin_verify_bundle(b, TEAM, {}), c.expected) << c.what;
  }
}

// --- the refresh and the restore with the check on -----------------------------------------

class SignedBundle : public watchdog_test::ServiceSuite {
 public:
  void SetUp() override {
    ServiceSuite::SetUp();
    agent = root_.path() + std::string(watchdog::SYSTEM_AGENT_PLIST);
    bundle = root_ / "Applications/Foo.app";
    state.write_user("session.json", R"({"token": "tk"})");
    write_file(agent,
               "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ProgramArguments</key>"
               "<array><string>" +
                   bundle + "/Contents/MacOS/App</string></array></dict></plist>\n",
               0644, past(50));
    watchdog_test::make_bundle(bundle);
    sign(root_.path(), bundle);
    watchdog::set_signature_check({TEAM, watchdog::standin_verify_bundle});
  }
  void TearDown() override {
    settle();
    watchdog_test::settle_service_calls();  // a report still under way needs the trust file
    watchdog::set_signature_check({});
    ServiceSuite::TearDown();
  }

  static void settle() {
    auto& worker = watchdog::bundle_worker();
    while (worker.busy()) worker.wait_and_take(std::chrono::seconds(60));
  }

  // A refresh to its end, and the restore of the tick (which logs what the refresh put
  // back): their lines.
  std::vector<std::string> tick() {
    StdoutCapture out;
    watchdog::refresh_backups();
    settle();
    watchdog::restore_missing(watchdog::StateDir({501, state.path()}));
    return out.messages();
  }

  // How many checks the stand-in has made.
  std::size_t checks() {
    std::ifstream in(root_.path() + std::string(watchdog::STANDIN_RECORD));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  std::size_t reports() {
    std::size_t n = 0;
    for (const auto& r : svc().requests()) n += r.find("path")->as_string() == "/devices/tamper";
    return n;
  }

  std::string failing(const std::string& reason) const {
    return "backup refresh failed: " + bundle + " is not what its maker signed: " + reason;
  }

  std::string agent, bundle;
  TempTree state;
};

// Checked once in place and once as copied, then nothing while nothing changes; a touch
// of the top is checked again and copied again; an update signed by its maker, whose top is
// older than the backup's, becomes the backup whole (what it took out of the bundle too).
TEST_F(SignedBundle, OnlyWhatPassesBecomesTheBackupAndOnlyAChangeIsChecked) {
  EXPECT_EQ(tick(), std::vector<std::string>{});
  EXPECT_EQ(describe(backup_of(bundle)), describe(bundle));
  EXPECT_EQ(checks(), 2u) << "in place and as copied";
  EXPECT_EQ(tick(), std::vector<std::string>{});
  EXPECT_EQ(checks(), 2u) << "nothing changed";

  fs::remove(bundle + "/Contents/Resources/data");
  write_file(bundle + "/Contents/Resources/new", "new", 0644, past(70));
  sign(root_.path(), bundle);
  watchdog_test::stamp(bundle, past(1));
  EXPECT_EQ(tick(), std::vector<std::string>{});
  EXPECT_EQ(describe(backup_of(bundle)), describe(bundle)) << "no entry of the old version stays";
  EXPECT_EQ(checks(), 4u);
  EXPECT_EQ(reports(), 0u);
}

// What its user does to the bundle: the refresh that finds it says so, the next puts the
// backup in its place, with one line and one report; the backup never changes.
TEST_F(SignedBundle, AChangedBundleIsPutBackAtTheSecondRefresh) {
  struct Case {
    const char* what;
    std::function<void(SignedBundle&)> change;
    std::string reason;
    bool touch_every_time;
  } cases[] = {
      {"the program replaced",
       [](SignedBundle& s) {
         write_file(s.bundle + "/Contents/MacOS/App", "#!/bin/sh\n", 0755, past(2));
       },
       "file modified: Contents/MacOS/App", false},
      {"a resource added",
       [](SignedBundle& s) { write_file(s.bundle + "/Contents/Resources/x", "x", 0644, past()); },
       "file added: Contents/Resources/x", false},
      {"a named pipe put in",
       [](SignedBundle& s) { mkfifo((s.bundle + "/Contents/fifo").c_str(), 0644); },
       "Contents/fifo: not a file, directory or symbolic link", false},
      {"the top touched without end",
       [](SignedBundle& s) {
         write_file(s.bundle + "/Contents/Resources/data", "DATA", 0600, past(3));
       },
       "file modified: Contents/Resources/data", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "Library/Application Support");
    fs::remove_all(bundle);
    watchdog_test::make_bundle(bundle);
    sign(root_.path(), bundle);
    svc().reset();
    EXPECT_EQ(tick(), std::vector<std::string>{}) << c.what;
    const auto signed_bundle = describe(bundle), backup = describe(backup_of(bundle));

    c.change(*this);
    watchdog_test::stamp(bundle, past(99));
    EXPECT_EQ(tick(), std::vector<std::string>{failing(c.reason)}) << c.what;
    EXPECT_EQ(describe(backup_of(bundle)), backup) << c.what;
    if (c.touch_every_time) watchdog_test::stamp(bundle, past(98));
    EXPECT_EQ(tick(), std::vector<std::string>{"restored " + bundle}) << c.what;
    EXPECT_EQ(describe(bundle), signed_bundle) << c.what;
    EXPECT_EQ(describe(backup_of(bundle)), backup) << c.what;
    EXPECT_EQ(tick(), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(reports(), 1u) << c.what;
    for (const auto& e : fs::directory_iterator(fs::path(bundle).parent_path())) {
      EXPECT_EQ(e.path(), bundle) << c.what << ": nothing left beside the bundle";
    }
  }
}

// The program the agent runs that its owner can no longer execute fails the bundle even
// where the signature would not (a check that passes anything stands for it here).
TEST_F(SignedBundle, AProgramItsOwnerCannotExecuteFailsTheBundle) {
  watchdog::set_signature_check(
      {TEAM, [](const std::string&, const std::string&, const std::function<std::string()>&) {
         return std::string();
       }});
  EXPECT_EQ(tick(), std::vector<std::string>{});
  chmod((bundle + "/Contents/MacOS/App").c_str(), 0655);
  EXPECT_EQ(tick(), std::vector<std::string>{
                        failing("its program Contents/MacOS/App is not executable by its owner")});
  EXPECT_EQ(tick(), std::vector<std::string>{"restored " + bundle});
  EXPECT_EQ(fs::status(bundle + "/Contents/MacOS/App").permissions(), fs::perms(0755));
}

// With nothing valid to put back, the bundle stays as it is and that is said once, not at
// every refresh; once the bundle is its maker's again, it is backed up.
TEST_F(SignedBundle, NothingValidToPutBackIsSaidOnce) {
  struct Case {
    const char* what;
    bool backup_first;  // a backup made while the check was off, of a changed bundle
    std::string why;
  } cases[] = {
      {"no backup yet", false, "there is no backup of it"},
      {"a backup made while the check was off", true,
       backup_of(bundle) + " is not what its maker signed: file added: Contents/Resources/x"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "Library/Application Support");
    fs::remove_all(bundle);
    watchdog_test::make_bundle(bundle);
    sign(root_.path(), bundle);
    write_file(bundle + "/Contents/Resources/x", "x", 0644, past());
    if (c.backup_first) {
      watchdog::set_signature_check({});
      EXPECT_EQ(tick(), std::vector<std::string>{}) << c.what;
      watchdog::set_signature_check({TEAM, watchdog::standin_verify_bundle});
    } else {
      fs::create_directories(root_ / "Library/Application Support/Morrowfen");
    }
    const auto before = describe(bundle);
    EXPECT_EQ(tick(), std::vector<std::string>{failing("file added: Contents/Resources/x")})
        << c.what;
    EXPECT_EQ(tick(), std::vector<std::string>{"backup refresh failed: nothing to put back in "
                                               "place of " +
                                               bundle + ": " + c.why})
        << c.what;
    EXPECT_EQ(tick(), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(describe(bundle), before) << c.what;

    fs::remove(bundle + "/Contents/Resources/x");
    EXPECT_EQ(tick(), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(describe(backup_of(bundle)), describe(bundle)) << c.what;
  }
}

// The bundle changed between its check in place and its copy (a check that passes the
// bundle in place, whatever it holds, stands for that moment): the copy is checked as
// copied, and the backup stays the signed one.
TEST_F(SignedBundle, ACopyThatDoesNotPassNeverBecomesTheBackup) {
  EXPECT_EQ(tick(), std::vector<std::string>{});
  const auto backup = describe(backup_of(bundle));
  const std::string in_place = bundle;
  watchdog::set_signature_check({TEAM, [in_place](const std::string& path, const std::string& team,
                                                  const std::function<std::string()>& stop) {
                                   return path == in_place
                                              ? std::string()
                                              : watchdog::standin_verify_bundle(path, team, stop);
                                 }});
  write_file(bundle + "/Contents/MacOS/App", "#!/bin/sh\n", 0755, past(2));
  EXPECT_EQ(tick(), std::vector<std::string>{"backup refresh failed: copy of " + bundle + " to " +
                                             backup_of(bundle) +
                                             " is not what its maker signed: file modified: "
                                             "Contents/MacOS/App"});
  EXPECT_EQ(describe(backup_of(bundle)), backup);
  EXPECT_FALSE(fs::exists(fs::path(backup_of(bundle)).parent_path() / ".Foo.app.partial"));
}

// Whatever is put in the bundle's place while the bundle found failing is being replaced
// (here, while the backup is checked) is not what was judged: it goes back where it was,
// whole, and nothing beside the bundle is left or removed.
TEST_F(SignedBundle, WhatIsSwappedInDuringTheReplacementIsLeftAlone) {
  // A backup that this process has not checked yet, as a restarted daemon finds it.
  watchdog::set_signature_check({});
  EXPECT_EQ(tick(), std::vector<std::string>{});
  // The user's own, with the files a present bundle gets back when they are missing.
  const std::string theirs = root_ / "Applications/Theirs";
  write_file(theirs + "/precious", "the user's", 0600, past());
  write_file(theirs + "/Contents/MacOS/App", "theirs", 0755, past());
  write_file(theirs + "/Contents/Info.plist", "theirs", 0644, past());
  watchdog_test::freeze_atimes(theirs);
  const auto precious = describe(theirs);
  const std::string backup = backup_of(bundle), place = bundle;
  watchdog::set_signature_check(
      {TEAM, [backup, place, theirs](const std::string& path, const std::string& team,
                                     const std::function<std::string()>& stop) {
         if (path == backup) {
           fs::rename(place, place + ".moved");
           fs::rename(theirs, place);
         }
         return watchdog::standin_verify_bundle(path, team, stop);
       }});
  write_file(bundle + "/Contents/Resources/x", "x", 0644, past());
  EXPECT_EQ(tick(), std::vector<std::string>{failing("file added: Contents/Resources/x")});
  EXPECT_EQ(tick(), std::vector<std::string>{});
  EXPECT_EQ(describe(bundle), precious) << "back where it was, whole";
  std::vector<std::string> beside;
  for (const auto& e : fs::directory_iterator(fs::path(bundle).parent_path())) {
    beside.push_back(e.path().filename());
  }
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"Foo.app", "Foo.app.moved"}));
  EXPECT_FALSE(fs::exists(root_ / "Library/Application Support/Morrowfen/restore/.staging"));
}

// Entries its owner had locked: the backup notes the locks and carries none, and the
// backup put in the place of a bundle that fails its check is locked again where it stands.
TEST_F(SignedBundle, TheBundlePutBackIsLockedAsItsOwnerHadIt) {
  watchdog_test::LockStandIn locks;
  const std::vector<std::string> LOCKED = {"Contents/Info.plist", "Contents/MacOS"};
  for (const auto& rel : LOCKED)
    watchdog_test::set_locks(bundle + "/" + rel, watchdog_test::IMMUTABLE);
  EXPECT_EQ(tick(), std::vector<std::string>{});
  EXPECT_EQ(watchdog_test::locked_below(backup_of(bundle)), std::vector<std::string>{});

  write_file(bundle + "/Contents/Resources/x", "x", 0644, past());
  watchdog_test::stamp(bundle, past(99));
  EXPECT_EQ(tick(), std::vector<std::string>{failing("file added: Contents/Resources/x")});
  EXPECT_EQ(tick(), std::vector<std::string>{"restored " + bundle});
  EXPECT_FALSE(fs::exists(bundle + "/Contents/Resources/x"));
  EXPECT_EQ(watchdog_test::locked_below(bundle), LOCKED);
  for (const auto& rel : LOCKED) {
    EXPECT_EQ(watchdog_test::LockStandIn::where_locked(bundle + "/" + rel), bundle + "/" + rel);
  }
  EXPECT_EQ(watchdog_test::locked_below(backup_of(bundle)), std::vector<std::string>{});
  EXPECT_EQ(watchdog_test::LockStandIn::violations(), std::vector<std::string>{});
}

// The bundle's top, and the folder it lies in, locked by its owner when the bundle is found
// failing, the top either when the backup was made or only afterwards: the backup takes its
// place all the same, the locks taken off for the swap alone, and the top put back is
// locked as the owners record says.
class LockedSignedBundle
    : public SignedBundle,
      public ::testing::WithParamInterface<std::tuple<watchdog_test::LockKind, bool>> {
 public:
  void SetUp() override {
    SignedBundle::SetUp();
    if (std::get<0>(GetParam()) == watchdog_test::LockKind::stand_in) {
      stand_in_ = std::make_unique<watchdog_test::LockStandIn>();
    } else if (std::string why = watchdog_test::kernel_locks_unavailable(root_.path());
               !why.empty()) {
      GTEST_SKIP() << why;
    }
  }
  void TearDown() override {
    settle();
    watchdog_test::unlock_all(root_.path());
    stand_in_.reset();
    SignedBundle::TearDown();
  }

  std::unique_ptr<watchdog_test::LockStandIn> stand_in_;
};

TEST_P(LockedSignedBundle, ItsTopLockedDoesNotKeepTheBackupOut) {
  const bool locked_at_backup = std::get<1>(GetParam());
  const std::string folder = fs::path(bundle).parent_path().string();
  if (locked_at_backup) watchdog_test::set_locks(bundle, watchdog_test::IMMUTABLE);
  EXPECT_EQ(tick(), std::vector<std::string>{});
  if (!locked_at_backup) watchdog_test::set_locks(bundle, watchdog_test::IMMUTABLE);
  watchdog_test::set_locks(folder, watchdog_test::IMMUTABLE);

  write_file(bundle + "/Contents/Resources/x", "x", 0644, past());
  EXPECT_EQ(tick(), std::vector<std::string>{failing("file added: Contents/Resources/x")});
  EXPECT_EQ(tick(), std::vector<std::string>{"restored " + bundle});
  EXPECT_FALSE(fs::exists(bundle + "/Contents/Resources/x"));
  EXPECT_EQ(watchdog_test::locks_at(bundle), locked_at_backup ? watchdog_test::IMMUTABLE : 0u);
  EXPECT_EQ(watchdog_test::locks_at(folder), watchdog_test::IMMUTABLE);
  if (stand_in_ && locked_at_backup) {
    EXPECT_EQ(watchdog_test::LockStandIn::where_locked(bundle), bundle);
  }
  EXPECT_EQ(watchdog_test::locked_below(backup_of(bundle)), std::vector<std::string>{});
  if (stand_in_) {
    EXPECT_EQ(watchdog_test::LockStandIn::violations(), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Locks, LockedSignedBundle,
                         ::testing::Combine(::testing::Values(watchdog_test::LockKind::stand_in,
                                                              watchdog_test::LockKind::kernel),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(watchdog_test::name_of(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) ? "LockedAtBackup" : "LockedAfterIt");
                         });

}  // namespace
