// A bundle whose owner locked some of its entries (chflags uchg on a Mac; here the kernel's
// immutable flag, or the stand-in for the lock calls): root's backup tree never carries a
// lock, so that every later merge and the teardown's removal can go on, and a restore puts
// each lock back once the entry is in place. Locks that an older copy left in the backup
// tree are taken off before the entry is written, replaced or removed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lock_standin.h"
#include "process/fd.h"
#include "service_fixture.h"
#include "test_util.h"
#include "tree_util.h"
#include "watchdog/backups.h"
#include "watchdog/layout.h"
#include "watchdog/owners_record.h"
#include "watchdog/remove_tree.h"
#include "watchdog/worker.h"

namespace {

namespace fs = std::filesystem;
using watchdog::backup_of;
using watchdog_test::describe;
using watchdog_test::IMMUTABLE;
using watchdog_test::locked_below;
using watchdog_test::LockKind;
using watchdog_test::locks_at;
using watchdog_test::LockStandIn;
using watchdog_test::past;
using watchdog_test::set_locks;
using watchdog_test::StdoutCapture;
using watchdog_test::TempTree;
using watchdog_test::write_file;

constexpr uid_t USER = 501;
constexpr gid_t STAFF = 20;

class LockedBundle : public ::testing::TestWithParam<LockKind> {
 protected:
  void SetUp() override {
    if (GetParam() == LockKind::kernel) {
      if (std::string why = watchdog_test::kernel_locks_unavailable(root_.path()); !why.empty()) {
        GTEST_SKIP() << why;
      }
    } else {
      stand_in_ = std::make_unique<LockStandIn>();
    }
    if (geteuid() != 0) GTEST_SKIP() << "handing the bundle to its owner needs root";
    layout_ = std::make_unique<watchdog_test::LayoutScope>(root_.path(), "https://127.0.0.1:9");
    agent_ = root_.path() + std::string(watchdog::SYSTEM_AGENT_PLIST);
    restore_dir_ = root_.path() + std::string(watchdog::RESTORE_DIR);
    bundle_ = root_ / "Applications/Foo.app";
  }

  void TearDown() override {
    settle();
    watchdog_test::unlock_all(root_.path());
  }

  // The owner's bundle, its agent's list naming its program.
  void install() {
    write_file(agent_,
               "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ProgramArguments</key>"
               "<array><string>" +
                   bundle_ + "/Contents/MacOS/App</string></array></dict></plist>",
               0644, past(50));
    watchdog_test::make_bundle(bundle_);
    for (const auto& [rel, line] : describe(bundle_)) {
      ASSERT_EQ(lchown((rel.empty() ? bundle_ : bundle_ + "/" + rel).c_str(), USER, STAFF), 0);
    }
  }

  static void settle() {
    auto& worker = watchdog::bundle_worker();
    while (worker.busy()) worker.wait_and_take(std::chrono::seconds(60));
  }

  std::vector<std::string> refresh() {
    StdoutCapture out;
    watchdog::refresh_backups();
    settle();
    return out.messages();
  }

  std::vector<std::string> restore(std::vector<std::string>& restored) {
    StdoutCapture out;
    restored = watchdog::restore_missing(std::nullopt);
    settle();
    return out.messages();
  }

  std::string at(const std::string& rel) const {
    return rel.empty() ? bundle_ : bundle_ + "/" + rel;
  }

  void lock(const std::vector<std::string>& rels, unsigned locks) {
    for (const auto& rel : rels) set_locks(at(rel), locks);
  }

  std::vector<std::string> violations() const {
    return stand_in_ ? LockStandIn::violations() : std::vector<std::string>{};
  }

  TempTree root_;
  std::unique_ptr<LockStandIn> stand_in_;
  std::unique_ptr<watchdog_test::LayoutScope> layout_;
  std::string agent_, restore_dir_, bundle_;
};

// Backup, a merge after a change, a restore of the whole bundle, a restore of its program,
// and the removal of the backup tree all complete, and every restored entry is locked again
// as its owner had it, the lock put on where the entry stands in the bundle.
TEST_P(LockedBundle, BackupMergeRestoreAndRemovalComplete) {
  const std::string APP = "Contents/MacOS/App", MACOS = "Contents/MacOS";
  const std::vector<std::string> LOCKED = {"", MACOS, APP};
  install();
  lock(LOCKED, IMMUTABLE);

  EXPECT_EQ(refresh(), std::vector<std::string>{}) << "first copy";
  EXPECT_EQ(locked_below(backup_of(bundle_)), std::vector<std::string>{}) << "first copy";
  {
    process::Fd dir(open(restore_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const watchdog::Owners owners = watchdog::read_owners(dir.get(), "Foo.app");
    for (const auto& rel : LOCKED) EXPECT_EQ(watchdog::locks_in(owners, rel), IMMUTABLE) << rel;
    EXPECT_EQ(watchdog::locks_in(owners, "Contents"), 0u);
    EXPECT_EQ(watchdog::owner_in(owners, APP)->uid, USER);
  }

  // The owner unlocks the top, adds an entry and locks it again: the bundle is merged.
  lock({""}, 0);
  write_file(at("Contents/Added"), "new", 0644, past(60));
  watchdog_test::stamp(bundle_, past(61));
  lock({""}, IMMUTABLE);
  EXPECT_EQ(refresh(), std::vector<std::string>{}) << "merge";
  EXPECT_EQ(watchdog_test::slurp(backup_of(bundle_) + "/Contents/Added"), "new");
  EXPECT_EQ(locked_below(backup_of(bundle_)), std::vector<std::string>{}) << "merge";

  // The owner unlocks and deletes the bundle: it comes back whole, locked as it was.
  const auto before = describe(bundle_);
  lock(LOCKED, 0);
  fs::remove_all(bundle_);
  std::vector<std::string> restored;
  EXPECT_EQ(restore(restored), std::vector<std::string>{"restored " + bundle_});
  EXPECT_EQ(restored, std::vector<std::string>{bundle_});
  EXPECT_EQ(describe(bundle_), before);
  EXPECT_EQ(locked_below(bundle_), LOCKED);
  for (const auto& rel : LOCKED) {
    if (stand_in_) {
      EXPECT_EQ(LockStandIn::where_locked(at(rel)), at(rel)) << rel;
    }
  }
  EXPECT_EQ(locked_below(backup_of(bundle_)), std::vector<std::string>{}) << "restore";

  // And its program, with the directory above it.
  lock({MACOS, APP}, 0);
  fs::remove_all(at(MACOS));
  EXPECT_EQ(restore(restored), std::vector<std::string>{"restored " + at(APP)});
  EXPECT_EQ(locked_below(bundle_), LOCKED);
  for (const auto& rel : {MACOS, APP}) {
    if (stand_in_) {
      EXPECT_EQ(LockStandIn::where_locked(at(rel)), at(rel)) << rel;
    }
  }

  // The teardown's removal of the backup tree.
  EXPECT_EQ(watchdog::remove_tree(restore_dir_), std::nullopt);
  EXPECT_FALSE(fs::exists(restore_dir_));
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

// A backup made by an older copy, which carried its source's locks: the next merge takes
// each lock off before it writes into, overwrites or stamps the entry, and the removal of
// the tree before it empties or removes one.
TEST_P(LockedBundle, LocksAnOlderCopyLeftInTheBackupAreTakenOff) {
  install();
  EXPECT_EQ(refresh(), std::vector<std::string>{});
  const std::string backup = backup_of(bundle_);
  for (const auto& rel : {"", "Contents", "Contents/MacOS/App", "Contents/Resources/empty"}) {
    set_locks(rel[0] ? backup + "/" + rel : backup, IMMUTABLE);
  }

  write_file(at("Contents/MacOS/App"), "rebuilt", 0755, past(70));
  write_file(at("Contents/Added"), "new", 0644, past(71));
  watchdog_test::stamp(bundle_, past(72));
  EXPECT_EQ(refresh(), std::vector<std::string>{});
  EXPECT_EQ(describe(backup), describe(bundle_));
  EXPECT_EQ(locked_below(backup), std::vector<std::string>{});

  for (const auto& rel : {"", "Contents/MacOS", "Contents/Info.plist"}) {
    set_locks(rel[0] ? backup + "/" + rel : backup, IMMUTABLE);
  }
  EXPECT_EQ(watchdog::remove_tree(restore_dir_), std::nullopt);
  EXPECT_FALSE(fs::exists(restore_dir_));
  EXPECT_EQ(violations(), std::vector<std::string>{});
}

// Locks its owner sets on the directories a restore has to write in (the bundle's own, and
// its folder when that is theirs) after taking something away: each is taken off through
// root's descriptor for the step alone and put back, so what was taken comes back and
// every lock stands where it was. Without it the system refuses the step at every tick.
TEST_P(LockedBundle, LocksSetToKeepARestoreOutAreLiftedForItsStepAlone) {
  const std::string APP = "Contents/MacOS/App", MACOS = "Contents/MacOS";
  const std::string folder = root_ / "Applications";
  struct Case {
    const char* what;
    std::function<void()> take;       // what the owner takes away
    std::vector<std::string> locked;  // then locks, as paths
    std::string restored;
  } cases[] = {
      {"the program deleted, its directory locked",
       [&] { fs::remove(at(APP)); },
       {at(MACOS)},
       at(APP)},
      {"the program's directory deleted, the one above it locked",
       [&] { fs::remove_all(at(MACOS)); },
       {at("Contents")},
       at(APP)},
      {"the program deleted, the bundle's folder locked",
       [&] { fs::remove(at(APP)); },
       {folder},
       at(APP)},
      {"the bundle deleted, its folder locked",
       [&] { fs::remove_all(bundle_); },
       {folder},
       bundle_},
      {"the bundle replaced by a link, its folder locked",
       [&] {
         fs::remove_all(bundle_);
         fs::create_symlink(root_.path(), bundle_);
       },
       {folder},
       bundle_},
  };
  install();
  ASSERT_EQ(lchown(folder.c_str(), USER, STAFF), 0);
  EXPECT_EQ(refresh(), std::vector<std::string>{});
  const auto whole = describe(bundle_);
  for (const auto& c : cases) {
    c.take();
    for (const auto& path : c.locked) set_locks(path, IMMUTABLE);
    std::vector<std::string> restored;
    EXPECT_EQ(restore(restored), std::vector<std::string>{"restored " + c.restored}) << c.what;
    EXPECT_EQ(watchdog_test::slurp(at(APP)), "binary") << c.what;
    if (c.restored == bundle_) {
      EXPECT_EQ(describe(bundle_), whole) << c.what;
    }
    for (const auto& path : c.locked) {
      EXPECT_EQ(locks_at(path), IMMUTABLE) << c.what << ": " << path;
      if (stand_in_) {
        EXPECT_EQ(LockStandIn::where_locked(path), path) << c.what;
      }
    }
    EXPECT_EQ(violations(), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(locked_below(bundle_).size(), c.locked.front() == folder ? 0u : 1u) << c.what;
    EXPECT_FALSE(fs::exists(restore_dir_ + "/.staging")) << c.what << ": a staging directory left";
    for (const auto& path : c.locked) set_locks(path, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Locks, LockedBundle,
                         ::testing::Values(LockKind::stand_in, LockKind::kernel),
                         [](const auto& info) { return watchdog_test::name_of(info.param); });

}  // namespace
