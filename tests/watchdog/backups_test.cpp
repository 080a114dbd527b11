// The backup tree: where the bundle is, keeping the copies up to date, and putting back
// what was deleted, in a sandbox root with the local test service for the tamper report.
#include "watchdog/backups.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "permission_hold.h"
#include "service_fixture.h"
#include "test_util.h"
#include "tree_util.h"
#include "watchdog/copy.h"
#include "watchdog/layout.h"
#include "watchdog/worker.h"

namespace {

using watchdog::app_bundle_path;
using watchdog::backup_of;
using watchdog::layout;
using watchdog::refresh_backups;
using watchdog::restore_missing;
using watchdog_test::describe;
using watchdog_test::past;
using watchdog_test::slurp;
using watchdog_test::StdoutCapture;
using watchdog_test::TempTree;
using watchdog_test::write_file;
namespace fs = std::filesystem;

std::string xml_plist(const std::string& arguments_xml) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>Label</key><string>com.morrowfen.agent</string>" +
         arguments_xml + "</dict></plist>\n";
}

std::string xml_args(const std::vector<std::string>& args) {
  std::string out = "<key>ProgramArguments</key><array>";
  for (const auto& a : args) out += "<string>" + a + "</string>";
  return xml_plist(out + "</array>");
}

std::string binary_args(const std::vector<std::string>& args) {
  plist_t dict = plist_new_dict();
  plist_t array = plist_new_array();
  for (const auto& a : args) plist_array_append_item(array, plist_new_string(a.c_str()));
  plist_dict_set_item(dict, "ProgramArguments", array);
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(dict, &bin, &len);
  std::string out(bin, len);
  std::free(bin);
  plist_free(dict);
  return out;
}

// `bytes` with its one '?' turned into a NUL: libplist cannot make such a text itself.
std::string with_nul(std::string bytes) {
  bytes[bytes.find('?')] = '\0';
  return bytes;
}

const std::string FIFO = "<a named pipe>";

ino_t inode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// `described` without the entry `name` and what lies below it.
std::map<std::string, std::string> without(std::map<std::string, std::string> described,
                                           const std::string& name) {
  for (auto it = described.begin(); it != described.end();) {
    bool drop = it->first == name || it->first.rfind(name + "/", 0) == 0;
    it = drop ? described.erase(it) : std::next(it);
  }
  return described;
}

// Puts `content` at `path`: nothing for nullopt, a named pipe for FIFO.
void place(const std::string& path, const std::optional<std::string>& content) {
  fs::remove(path);
  if (!content) return;
  fs::create_directories(fs::path(path).parent_path());
  if (*content == FIFO) {
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
  } else {
    write_file(path, *content, 0644, past());
  }
}

class Backups : public watchdog_test::ServiceSuite {
 public:
  void SetUp() override {
    ServiceSuite::SetUp();
    sandbox = root_.path();
    agent = root_.path() + std::string(watchdog::SYSTEM_AGENT_PLIST);
    daemon = root_.path() + std::string(watchdog::SYSTEM_WATCHDOG_PLIST);
    restore_dir = root_.path() + std::string(watchdog::RESTORE_DIR);
    bundle = root_ / "Applications/Foo.app";
    state.write_user("session.json", R"({"token": "tk"})");
  }

  // Both property lists, the agent's naming the bundle's executable, and the bundle.
  void install() {
    write_file(agent, xml_args({bundle + "/Contents/MacOS/Foo", "--flag"}), 0600, past(50));
    write_file(daemon, xml_plist("<key>KeepAlive</key><true/>"), 0600, past(51));
    watchdog_test::make_bundle(bundle);
  }

  // A refresh and its bundle job, to the end of both: the job's line comes when the tick's
  // thread takes its outcome.
  std::vector<std::string> refresh() {
    StdoutCapture out;
    refresh_backups();
    settle();
    return out.messages();
  }

  // Takes the bundle worker's outstanding outcome, however long its job takes.
  static void settle() {
    auto& worker = watchdog::bundle_worker();
    while (worker.busy()) worker.wait_and_take(std::chrono::seconds(60));
  }

  std::vector<std::string> restore(std::vector<std::string>* restored,
                                   const watchdog::StateDir& state_dir) {
    StdoutCapture out;
    *restored = restore_missing(state_dir);
    return out.messages();
  }

  // The kinds of the tamper reports the service received since the last reset.
  std::vector<std::string> reports() {
    std::vector<std::string> out;
    for (const auto& r : svc().requests()) {
      out.push_back(r.find("method")->as_string() + " " + r.find("path")->as_string() + " " +
                    r.find("body_b64")->as_string());
    }
    return out;
  }

  // The folder the bundle lies in.
  std::string apps() const { return fs::path(bundle).parent_path(); }

  // Records the directory `path` as a staging directory of the restore, as a restore does
  // before it fills one.
  void record(const std::string& path) {
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
    std::string entry = std::to_string(st.st_dev) + '\0' + std::to_string(st.st_ino) + '\0' +
                        fs::path(path).parent_path().string() + '\0' +
                        fs::path(path).filename().string() + '\0';
    std::ofstream(restore_dir + "/.staging", std::ios::binary | std::ios::app) << entry;
  }

  const std::string APP_REMOVED = "POST /devices/tamper eyJraW5kIjogImFwcC5yZW1vdmVkIn0=";
  std::string sandbox, agent, daemon, restore_dir, bundle;
  TempTree state;
};

TEST_F(Backups, BackupOfIsTheBaseNameInTheBackupTree) {
  EXPECT_EQ(backup_of("/Applications/Foo.app"), restore_dir + "/Foo.app");
  EXPECT_EQ(backup_of(agent), restore_dir + "/com.morrowfen.agent.plist");
}

TEST_F(Backups, BundlePathFromInstalledListThenItsBackup) {
  const std::string foo = "/Applications/Foo.app/Contents/MacOS/Foo";
  const std::string from_backup = "/Backup/B.app/Contents/MacOS/B";
  struct Case {
    const char* what;
    std::optional<std::string> installed, backup;
    std::optional<std::string> expected;
  } cases[] = {
      {"XML, the program path", xml_args({foo}), std::nullopt, "/Applications/Foo.app"},
      {"binary, the program path", binary_args({foo}), std::nullopt, "/Applications/Foo.app"},
      {"no slash behind .app", xml_args({"/Applications/Foo.app"}), std::nullopt, std::nullopt},
      {"cut at the first of two .app/",
       binary_args({"/A/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/x"}), std::nullopt,
       "/A/Outer.app"},
      {"a later argument", xml_args({"/usr/bin/open", "-a", "/Applications/Bar.app/Contents/x"}),
       std::nullopt, "/Applications/Bar.app"},
      {"the first matching argument wins", binary_args({"/A/First.app/x", "/B/Second.app/y"}),
       std::nullopt, "/A/First.app"},
      {"arguments that are not text are passed over",
       xml_plist("<key>ProgramArguments</key><array><integer>1</integer><true/>"
                 "<array><string>/N/Nested.app/x</string></array><string>/A/X.app/y</string>"
                 "</array>"),
       std::nullopt, "/A/X.app"},
      {"installed names a bundle, the backup another", xml_args({foo}), xml_args({from_backup}),
       "/Applications/Foo.app"},
      {"installed missing", std::nullopt, binary_args({from_backup}), "/Backup/B.app"},
      {"installed not a property list", "garbage that is no plist", xml_args({from_backup}),
       "/Backup/B.app"},
      {"installed top level not a dictionary",
       "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>/A/X.app/y</string>"
       "</array></plist>",
       xml_args({from_backup}), "/Backup/B.app"},
      {"installed names no bundle", xml_args({"/usr/bin/true"}), xml_args({from_backup}),
       "/Backup/B.app"},
      {"installed without arguments", xml_plist(""), xml_args({from_backup}), "/Backup/B.app"},
      {"installed arguments false", xml_plist("<key>ProgramArguments</key><false/>"),
       xml_args({from_backup}), "/Backup/B.app"},
      {"installed arguments a text, not an array",
       xml_plist("<key>ProgramArguments</key><string>/A/S.app/x</string>"), xml_args({from_backup}),
       "/Backup/B.app"},
      {"installed a named pipe (never waited for)", FIFO, xml_args({from_backup}), "/Backup/B.app"},
      // launchd hands the program its arguments as C strings: a NUL ends the text.
      {"XML argument cut at a NUL", xml_args({std::string("/A/X.app/y\0z", 12)}), std::nullopt,
       "/A/X.app"},
      {"binary argument cut at a NUL", with_nul(binary_args({"/A/X.app/y?z"})), std::nullopt,
       "/A/X.app"},
      {"a NUL before the marker", with_nul(binary_args({"/A/X?.app/y"})), xml_args({from_backup}),
       "/Backup/B.app"},
      {"neither list", std::nullopt, std::nullopt, std::nullopt},
      {"neither names a bundle", xml_args({"/bin/sh"}), binary_args({"x.app"}), std::nullopt},
  };
  for (const auto& c : cases) {
    place(agent, c.installed);
    place(backup_of(agent), c.backup);
    EXPECT_EQ(app_bundle_path(), c.expected) << c.what;
  }
}

// The life of the backup tree, refresh after refresh.
TEST_F(Backups, RefreshKeepsTheTreeUpToDate) {
  install();
  // First refresh: the tree is made; both lists and the bundle are copied, the backup's
  // top directory carrying the bundle's modification time.
  EXPECT_EQ(refresh(), std::vector<std::string>{});
  EXPECT_EQ(describe(backup_of(agent)), describe(agent));
  EXPECT_EQ(describe(backup_of(daemon)), describe(daemon));
  EXPECT_EQ(describe(backup_of(bundle)), describe(bundle));

  // Nothing new at the top of the bundle: the lists are copied again, the bundle is not,
  // whatever changed deeper inside it.
  write_file(daemon, xml_plist("<key>KeepAlive</key><false/>"), 0640, past(52));
  write_file(bundle + "/Contents/MacOS/App", "rebuilt", 0755, past(53));
  EXPECT_EQ(refresh(), std::vector<std::string>{});
  EXPECT_EQ(describe(backup_of(daemon)), describe(daemon));
  EXPECT_EQ(slurp(backup_of(bundle) + "/Contents/MacOS/App"), "binary");

  // A bundle whose top directory is older than its backup's is not copied either.
  watchdog_test::stamp(bundle, past(1));
  EXPECT_EQ(refresh(), std::vector<std::string>{});
  EXPECT_EQ(slurp(backup_of(bundle) + "/Contents/MacOS/App"), "binary");

  // An entry added at the top moves its time forward: the bundle is merged. Its links are
  // in the backup already: the unchanged one is left as it is, the changed one replaced.
  // What the bundle no longer has stays in the backup.
  fs::remove(bundle + "/Contents/Resources/data");
  write_file(bundle + "/Added", "new", 0644, past(54));
  fs::remove(bundle + "/Current");
  fs::create_symlink("Contents/MacOS", bundle + "/Current");
  watchdog_test::stamp(bundle + "/Current", past(56));
  const ino_t dangling = inode_of(backup_of(bundle) + "/Contents/dangling");
  watchdog_test::stamp(bundle, past(60));
  EXPECT_EQ(refresh(), std::vector<std::string>{});
  EXPECT_EQ(slurp(backup_of(bundle) + "/Added"), "new");
  EXPECT_EQ(slurp(backup_of(bundle) + "/Contents/MacOS/App"), "rebuilt");
  EXPECT_EQ(slurp(backup_of(bundle) + "/Contents/Resources/data"), "data");
  EXPECT_EQ(fs::read_symlink(backup_of(bundle) + "/Current"), "Contents/MacOS");
  EXPECT_EQ(describe(backup_of(bundle))["Current"], describe(bundle)["Current"]);
  EXPECT_EQ(inode_of(backup_of(bundle) + "/Contents/dangling"), dangling) << "left as it was";
  EXPECT_EQ(describe(backup_of(bundle))[""], describe(bundle)[""]) << "top directory stamped";

  // And the next refresh finds equal times: nothing copied, nothing logged.
  write_file(bundle + "/Contents/MacOS/App", "again", 0755, past(55));
  EXPECT_EQ(refresh(), std::vector<std::string>{});
  EXPECT_EQ(slurp(backup_of(bundle) + "/Contents/MacOS/App"), "rebuilt");
}

// The daemon stopped in the middle of the bundle's first copy left a part of it under the
// name the copy is made under, never as the backup: the next refresh makes the whole
// backup, and nothing of the part remains.
TEST_F(Backups, FirstCopyCutShortIsMadeWhole) {
  install();
  std::string partial = restore_dir + "/.Foo.app.partial";
  write_file(partial + "/Contents/MacOS/App", "half", 0600, past(2));
  ASSERT_EQ(symlink("elsewhere", (partial + "/Current").c_str()), 0);
  EXPECT_EQ(refresh(), std::vector<std::string>{});
  EXPECT_EQ(describe(backup_of(bundle)), describe(bundle));
  EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
}

// A restore cut short left its property list under the name it is made under, never in
// the item's place (a directory only root writes): the next restore removes it and puts
// back a whole item.
TEST_F(Backups, RestoreCutShortIsMadeWhole) {
  install();
  refresh();
  std::string agent_text = slurp(agent);
  fs::remove(agent);
  std::string half_list = fs::path(agent).parent_path() / ".com.morrowfen.agent.plist.partial";
  write_file(half_list, "<?xml", 0600, past(2));
  std::vector<std::string> restored;
  EXPECT_EQ(restore(&restored, std::nullopt), (std::vector<std::string>{"restored " + agent}));
  EXPECT_EQ(slurp(agent), agent_text);
  EXPECT_FALSE(fs::exists(fs::symlink_status(half_list)));
}

// Beside the bundle's place its owner may have put anything under any name, the names a
// restore once used included. None of it stands in a restore's way, and none of it is
// removed: only a staging directory that a restore made, recorded and did not live to
// remove is, by its device and inode.
TEST_F(Backups, NamesBesideTheBundleNeitherBlockARestoreNorAreRemoved) {
  struct Case {
    const char* what;
    std::function<void(Backups&)> plant;
    std::vector<std::string> removed;  // names beside the bundle that the restore removes
  } cases[] = {
      {"a file under the name of an older temporary copy",
       [](Backups& b) { write_file(b.apps() + "/.Foo.app.partial", "the user's", 0644, past()); },
       {}},
      {"a root-owned application renamed to that name",
       [](Backups& b) {
         write_file(b.apps() + "/.Foo.app.partial/Contents/MacOS/Other", "root's", 0755, past());
       },
       {}},
      {"a link under that name",
       [](Backups& b) {
         write_file(b.sandbox + "/victim/file", "precious", 0600, past());
         fs::create_symlink(b.sandbox + "/victim", b.apps() + "/.Foo.app.partial");
       },
       {}},
      {"a directory named like a staging directory, never recorded",
       [](Backups& b) {
         write_file(b.apps() + "/.morrowfen-restore-AAAAAAAAAAAAAAAA/x", "theirs", 0644, past());
       },
       {}},
      {"a staging directory a restore recorded and did not live to remove",
       [](Backups& b) {
         std::string left = b.apps() + "/.morrowfen-restore-BBBBBBBBBBBBBBBB";
         write_file(left + "/Foo.app/Contents/MacOS/App", "half", 0600, past());
         chmod(left.c_str(), 0700);
         b.record(left);
       },
       {".morrowfen-restore-BBBBBBBBBBBBBBBB"}},
      {"a recorded name whose directory was swapped for another",
       [](Backups& b) {
         std::string left = b.apps() + "/.morrowfen-restore-CCCCCCCCCCCCCCCC";
         fs::create_directories(left);
         b.record(left);
         fs::rename(left, b.apps() + "/moved-away");
         write_file(left + "/x", "theirs", 0644, past());
       },
       {}},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "Library");
    fs::remove_all(root_ / "Applications");
    fs::remove_all(root_ / "victim");
    install();
    refresh();
    fs::remove_all(bundle);
    c.plant(*this);
    watchdog_test::freeze_atimes(apps());
    // The folder itself changes with the restore's entries; what it holds must not.
    auto beside = without(describe(apps()), "Foo.app");
    beside.erase("");
    for (const auto& name : c.removed) beside = without(beside, name);
    std::vector<std::string> restored;
    EXPECT_EQ(restore(&restored, std::nullopt), std::vector<std::string>{"restored " + bundle})
        << c.what;
    EXPECT_EQ(describe(bundle), describe(backup_of(bundle))) << c.what;
    auto after = without(describe(apps()), "Foo.app");
    after.erase("");
    EXPECT_EQ(after, beside) << c.what;
    EXPECT_FALSE(fs::exists(restore_dir + "/.staging")) << c.what << ": nothing left recorded";
    if (fs::exists(sandbox + "/victim")) {
      EXPECT_EQ(slurp(sandbox + "/victim/file"), "precious") << c.what;
    }
  }
}

// A symbolic link in the bundle's place, to a directory only root can read: the refresh
// copies nothing through it, and the restore removes the link itself (never what it names)
// and puts the bundle back, with its line and report.
TEST_F(Backups, ALinkInTheBundlesPlaceIsNeitherCopiedFromNorFollowed) {
  install();
  refresh();
  const auto backup = describe(backup_of(bundle));
  const std::string secret = sandbox + "/private";
  write_file(secret + "/key", "root's secret", 0600, past(80));
  chmod(secret.c_str(), 0700);
  fs::remove_all(bundle);
  fs::create_symlink(secret, bundle);
  watchdog_test::stamp(secret, past(99));  // newer than the backup
  watchdog_test::freeze_atimes(secret);
  const auto target = describe(secret);

  EXPECT_EQ(refresh(), std::vector<std::string>{});
  EXPECT_EQ(describe(backup_of(bundle)), backup) << "nothing taken through the link";

  svc().reset();
  std::vector<std::string> restored;
  EXPECT_EQ(restore(&restored, watchdog::StateDir({501, state.path()})),
            std::vector<std::string>{"restored " + bundle});
  EXPECT_EQ(restored, std::vector<std::string>{bundle});
  EXPECT_EQ(reports(), std::vector<std::string>{APP_REMOVED});
  EXPECT_FALSE(fs::is_symlink(bundle));
  EXPECT_EQ(describe(bundle), describe(backup_of(bundle)));
  EXPECT_EQ(describe(secret), target) << "what the link named is left as it was";
}

// A bundle that changes while its first copy is made. A walk that went to its end stands
// as the backup, carrying the times the bundle's top had when it began, so the next refresh
// takes the change; a walk that a cap stopped half way leaves nothing, under the backup's
// name or the one it was made under. Either way the next refresh, once the bundle is left
// alone, makes the backup equal to the bundle.
TEST_F(Backups, ABundleChangedDuringItsFirstCopy) {
  const std::string flood = "Contents/Resources/flood";
  struct Case {
    const char* what;
    std::string held;                      // in the bundle; opens of it wait for `change`
    int opens;                             // the open that waits: 1 the first, 2 the second
    std::function<void(Backups&)> change;  // while that open waits
    std::string line;                      // what the first copy logs
    bool stands;                           // the first copy is the backup
    std::function<void(Backups&)> settle;  // before the next refresh
  } cases[] = {
      {"an entry added and the top touched", "Contents/Info.plist", 1,
       [](Backups& b) {
         write_file(b.bundle + "/Added", "during the first copy", 0644, past(70));
         watchdog_test::stamp(b.bundle, past(71));
       },
       "", true, [](Backups&) {}},
      // The second open of the directory is the walk's, after the caps were measured.
      {"more entries than the cap put into a directory the walk enters", "Contents/Resources",
       2,
       [flood](Backups& b) {
         fs::create_directory(b.bundle + "/" + flood);
         for (std::uint64_t i = 0; i <= watchdog::MAX_TREE_ENTRIES; ++i) {
           ASSERT_EQ(mkfifo((b.bundle + "/" + flood + "/" + std::to_string(i)).c_str(), 0644), 0)
               << i;
         }
       },
       "backup refresh failed: copy of {bundle} to {bundle backup} stopped: more than 100000 "
       "entries",
       false,
       [flood](Backups& b) {
         fs::remove_all(b.bundle + "/" + flood);
         watchdog_test::stamp(b.bundle, past(72));
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "Library");
    fs::remove_all(root_ / "Applications");
    install();
    std::vector<std::string> lines;
    {
      int seen = 0;
      watchdog_test::PermissionHold change(bundle + "/" + c.held, FAN_OPEN_PERM | FAN_ONDIR, [&] {
        if (++seen < c.opens) return true;
        c.change(*this);
        return false;
      });
      if (!change.usable()) GTEST_SKIP() << "fanotify permission events not permitted here";
      lines = refresh();
    }
    if (!c.stands) {
      // The daemon remembers the top of a bundle whose copy a cap stopped, by its device,
      // inode and time, for as long as it lives. The top stays open until this process
      // ends, so that no later test's bundle, stamped with the same time, gets its inode
      // and passes for it.
      static std::vector<int> capped_tops;
      capped_tops.push_back(open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    std::string expected = c.line;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{bundle}", bundle},
                              {"{bundle backup}", backup_of(bundle)}}) {
      for (auto at = expected.find(key); at != std::string::npos; at = expected.find(key))
        expected.replace(at, key.size(), value);
    }
    EXPECT_EQ(lines, expected.empty() ? std::vector<std::string>{}
                                      : std::vector<std::string>{expected})
        << c.what;
    EXPECT_EQ(fs::is_directory(backup_of(bundle)), c.stands) << c.what << ": the first copy";
    if (c.stands) {
      EXPECT_FALSE(fs::exists(backup_of(bundle) + "/Added")) << c.what;
    }
    std::vector<std::string> tree;
    for (const auto& e : fs::directory_iterator(restore_dir)) tree.push_back(e.path().filename());
    std::sort(tree.begin(), tree.end());
    std::vector<std::string> items{"com.morrowfen.agent.plist", "com.morrowfen.watchdog.plist"};
    if (c.stands) items.insert(items.begin(), {".Foo.app.owners", "Foo.app"});
    EXPECT_EQ(tree, items) << c.what << ": nothing else in the backup tree";

    c.settle(*this);
    EXPECT_EQ(refresh(), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(describe(backup_of(bundle)), describe(bundle))
        << c.what << ": the next refresh takes the change";
    tree.clear();
    for (const auto& e : fs::directory_iterator(restore_dir)) tree.push_back(e.path().filename());
    std::sort(tree.begin(), tree.end());
    EXPECT_EQ(tree, (std::vector<std::string>{".Foo.app.owners", "Foo.app",
                                              "com.morrowfen.agent.plist",
                                              "com.morrowfen.watchdog.plist"}))
        << c.what;
  }
}

// A merge marks the backup out of date before it writes, and stamps it last: a merge that
// the daemon did not live to finish is done again by the next refresh, whatever the times.
TEST_F(Backups, AMergeCutShortIsDoneAgain) {
  install();
  refresh();
  write_file(bundle + "/Added", "new", 0644, past(54));
  watchdog_test::stamp(bundle, past(60));
  std::string during;
  {
    watchdog_test::OnFirstOpen look(bundle + "/Added",
                                    [&] { during = describe(backup_of(bundle))[""]; });
    if (!look.usable()) GTEST_SKIP() << "fanotify permission events not permitted here";
    EXPECT_EQ(refresh(), std::vector<std::string>{});
  }
  EXPECT_NE(during.find(" m=0.000000000 "), std::string::npos) << during;
  EXPECT_EQ(describe(backup_of(bundle)), describe(bundle));

  // What a merge cut short after its first new entry leaves: the mark, and entries to come.
  fs::remove(backup_of(bundle) + "/Contents/Info.plist");
  watchdog_test::stamp(backup_of(bundle), {0, 0});
  EXPECT_EQ(refresh(), std::vector<std::string>{});
  EXPECT_EQ(describe(backup_of(bundle)), describe(bundle));
}

// A merge really cut short, its walk ended by the stop (as the teardown stops it) after its
// first new entry rather than by a cap, is no merge that the caps refused: the next refresh
// merges again, the bundle's top unchanged.
TEST_F(Backups, AMergeEndedByItsStopIsDoneAgain) {
  install();
  refresh();
  for (int i = 0; i < 8; ++i) {
    write_file(bundle + "/Added" + std::to_string(i), "new", 0644, past(54));
  }
  watchdog_test::stamp(bundle, past(60));
  std::atomic<bool> entered{false}, go_on{false};
  std::vector<std::string> lines;
  bool began = false;
  {
    // The walk's first open of a file at the bundle's top, one of the new ones.
    watchdog_test::PermissionHold hold(bundle, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, [&] {
      entered = true;
      while (!go_on) usleep(1000);
      return false;
    });
    if (!hold.usable()) GTEST_SKIP() << "fanotify permission events not permitted here";
    StdoutCapture out;
    refresh_backups();
    for (int i = 0; i < 60000 && !entered; ++i) usleep(1000);
    began = entered;
    watchdog::stop_bundle_work();  // its wait for the held walk runs out
    go_on = true;
    settle();
    lines = out.messages();
  }
  ASSERT_TRUE(began) << "the merge did not begin";
  EXPECT_EQ(lines, std::vector<std::string>{}) << "a stopped job says nothing";
  EXPECT_NE(describe(backup_of(bundle)), describe(bundle)) << "the merge was cut short";
  EXPECT_EQ(refresh(), std::vector<std::string>{});
  EXPECT_EQ(describe(backup_of(bundle)), describe(bundle)) << "and is done again";
}

// A link put at a directory of the bundle after the restore found a file below it missing,
// and before the restore goes down to that file (while the bundle's top is being opened):
// the restore does not follow it, writes nothing where it leads, and says why.
TEST_F(Backups, ALinkSwappedInAboveAMissingFileIsNotFollowed) {
  install();
  write_file(agent, xml_args({bundle + "/Contents/MacOS/App"}), 0600, past(50));
  refresh();
  fs::remove_all(bundle + "/Contents/MacOS");
  const std::string elsewhere = sandbox + "/elsewhere";
  std::vector<std::string> restored, lines;
  {
    watchdog_test::OnFirstOpen swap(bundle, [&] {
      fs::rename(bundle + "/Contents", elsewhere);
      fs::create_symlink(elsewhere, bundle + "/Contents");
    });
    if (!swap.usable()) GTEST_SKIP() << "fanotify permission events not permitted here";
    lines = restore(&restored, std::nullopt);
    EXPECT_EQ(swap.events(), 1);
  }
  EXPECT_EQ(restored, std::vector<std::string>{});
  EXPECT_EQ(lines, std::vector<std::string>{"restore failed: copy of " + backup_of(bundle) +
                                            "/Contents/MacOS/App to " + bundle +
                                            "/Contents/MacOS/App failed: " + bundle +
                                            "/Contents: not a directory"});
  EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere + "/MacOS"))) << "written through the link";
  EXPECT_TRUE(fs::is_symlink(bundle + "/Contents"));
  for (const auto& e : fs::directory_iterator(apps())) {
    EXPECT_EQ(e.path().filename().string().rfind(".morrowfen-restore-", 0), std::string::npos)
        << "staging left " << e.path();
  }
}

// The user's rm -rf of the bundle goes on while the restore puts back the Info.plist that it
// saw gone first: by the time the file is ready, the directory it was going into is gone
// too. The restore says so, as for any change between a look and the action, and leaves
// nothing beside the bundle; the next restore finds the bundle gone and puts it back whole,
// with its report. (The failed restore of the long run: its backup was there all along.)
TEST_F(Backups, ARestoreThatMeetsTheBundlesDeletion) {
  install();
  refresh();
  fs::remove(bundle + "/Contents/Info.plist");
  std::vector<std::string> restored, lines;
  {
    watchdog_test::OnFirstOpen rest_of_it(backup_of(bundle) + "/Contents/Info.plist",
                                          [&] { fs::remove_all(bundle); });
    if (!rest_of_it.usable()) GTEST_SKIP() << "fanotify permission events not permitted here";
    lines = restore(&restored, std::nullopt);
    EXPECT_EQ(rest_of_it.events(), 1);
  }
  EXPECT_EQ(restored, std::vector<std::string>{});
  EXPECT_EQ(lines, std::vector<std::string>{"restore failed: copy of " + backup_of(bundle) +
                                            "/Contents/Info.plist to " + bundle +
                                            "/Contents/Info.plist failed: No such file or "
                                            "directory"});
  EXPECT_TRUE(fs::is_empty(apps())) << "nothing left beside the bundle";
  svc().reset();
  lines = restore(&restored, watchdog::StateDir({501, state.path()}));
  EXPECT_EQ(lines, std::vector<std::string>{"restored " + bundle});
  EXPECT_EQ(describe(bundle), describe(backup_of(bundle)));
  EXPECT_EQ(reports(), std::vector<std::string>{APP_REMOVED});
}

// While the bundle worker is held (a copy, or a file system that does not answer), the
// bundle's state is unknown: the restore does nothing for it, at once, and the next
// restore after the worker is free puts it back.
TEST_F(Backups, ABusyBundleWorkerLeavesTheBundleToALaterRestore) {
  install();
  refresh();
  fs::remove_all(bundle);
  int gate[2];
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  watchdog::Job held;
  held.work = [fd = gate[0]](const watchdog::Deadline&) {
    char c;
    (void)read(fd, &c, 1);
  };
  held.deadline = std::chrono::minutes(10);
  ASSERT_TRUE(watchdog::bundle_worker().start(std::move(held)));
  svc().reset();
  std::vector<std::string> restored;
  EXPECT_EQ(restore(&restored, watchdog::StateDir({501, state.path()})),
            std::vector<std::string>{});
  EXPECT_EQ(restored, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(fs::symlink_status(bundle)));
  ASSERT_EQ(write(gate[1], "x", 1), 1);
  settle();
  close(gate[0]);
  close(gate[1]);
  EXPECT_EQ(restore(&restored, watchdog::StateDir({501, state.path()})),
            std::vector<std::string>{"restored " + bundle});
  EXPECT_EQ(reports(), std::vector<std::string>{APP_REMOVED});
}

// A restore whose copy outlives the call's wait goes on: the call logs and reports what it
// put back until then, and the bundle's line follows when its copy ends, with the call's
// one report if the call had none.
TEST_F(Backups, ARestoreThatOutlivesItsWaitLogsTheBundleWhenItEnds) {
  struct Case {
    const char* what;
    bool with_list;
    std::vector<std::string> at_once;  // "agent" for the agent's list
    int reports_at_once;
  } cases[] = {
      {"the bundle alone", false, {}, 0},
      {"the agent's list and the bundle", true, {"agent"}, 1},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "Library");
    fs::remove_all(root_ / "Applications");
    install();
    refresh();
    fs::remove_all(bundle);
    if (c.with_list) fs::remove(agent);
    svc().reset();
    std::atomic<bool> release{false};
    std::vector<std::string> restored, at_once, later;
    {
      watchdog_test::OnFirstOpen hold(backup_of(bundle) + "/Contents/Info.plist", [&] {
        while (!release) usleep(1000);
      });
      if (!hold.usable()) GTEST_SKIP() << "fanotify permission events not permitted here";
      StdoutCapture out;
      restored = restore_missing(watchdog::StateDir({501, state.path()}));
      at_once = out.messages();
      EXPECT_EQ(reports().size(), static_cast<std::size_t>(c.reports_at_once)) << c.what;
      release = true;
    }
    {
      StdoutCapture out;
      settle();
      later = out.messages();
    }
    std::vector<std::string> expected;
    for (const auto& n : c.at_once) expected.push_back(n == "agent" ? agent : n);
    EXPECT_EQ(restored, expected) << c.what;
    for (auto& p : expected) p = "restored " + p;
    EXPECT_EQ(at_once, expected) << c.what;
    EXPECT_EQ(later, std::vector<std::string>{"restored " + bundle}) << c.what;
    EXPECT_EQ(reports(), std::vector<std::string>{APP_REMOVED}) << c.what << ": one report";
    EXPECT_EQ(describe(bundle), describe(backup_of(bundle))) << c.what;
  }
}

TEST_F(Backups, RefreshStopsAtTheFirstFailure) {
  struct Case {
    const char* what;
    std::function<void(Backups&)> spoil;
    std::string line;  // the one log line; its start when it ends with "..."
    std::function<void(Backups&)> check;
  } cases[] = {
      {"the agent's list cannot be copied: the rest waits",
       [](Backups& b) { fs::create_directories(backup_of(b.agent) + "/in-the-way"); },
       "backup refresh failed: copy of {agent} to {agent backup} failed: destination is a "
       "directory",
       [](Backups& b) {
         EXPECT_FALSE(fs::exists(backup_of(b.daemon)));
         EXPECT_FALSE(fs::exists(backup_of(b.bundle)));
       }},
      {"the backup tree cannot be made",
       [](Backups& b) {
         fs::remove_all(b.sandbox + "/Library/Application Support");
         write_file(b.sandbox + "/Library/Application Support", "a file", 0644, past());
       },
       "backup refresh failed: ...",
       [](Backups& b) { EXPECT_FALSE(fs::exists(backup_of(b.agent))); }},
      {"the bundle path names a file: nothing to copy, nothing logged",
       [](Backups& b) {
         fs::remove_all(b.bundle);
         write_file(b.bundle, "not a bundle", 0644, past());
       },
       "",
       [](Backups& b) {
         EXPECT_TRUE(fs::exists(backup_of(b.daemon)));
         EXPECT_FALSE(fs::exists(fs::symlink_status(backup_of(b.bundle))));
       }},
      // The first copy is made under a name of its own; its line names the backup, which
      // stands with every other entry.
      {"a named pipe in the bundle: its first copy stands, and the line names the backup",
       [](Backups& b) {
         ASSERT_EQ(mkfifo((b.bundle + "/Contents/pipe").c_str(), 0644), 0);
         watchdog_test::stamp(b.bundle + "/Contents", past(9));
       },
       "backup refresh failed: copy of {bundle} to {bundle backup} failed for 1 entry: "
       "{bundle}/Contents/pipe -> {bundle backup}/Contents/pipe: source is a named pipe",
       [](Backups& b) {
         EXPECT_EQ(without(describe(backup_of(b.bundle)), "Contents/pipe"),
                   without(describe(b.bundle), "Contents/pipe"));
       }},
      {"nothing installed: only the tree is made",
       [](Backups& b) {
         fs::remove(b.agent);
         fs::remove(b.daemon);
       },
       "", [](Backups& b) { EXPECT_TRUE(fs::is_empty(b.restore_dir)); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "Library");
    fs::remove_all(root_ / "Applications");
    install();
    c.spoil(*this);
    auto lines = refresh();
    std::string expected = c.line;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{agent}", agent},
                              {"{agent backup}", backup_of(agent)},
                              {"{bundle}", bundle},
                              {"{bundle backup}", backup_of(bundle)}}) {
      for (auto at = expected.find(key); at != std::string::npos; at = expected.find(key))
        expected.replace(at, key.size(), value);
    }
    if (expected.empty()) {
      EXPECT_EQ(lines, std::vector<std::string>{}) << c.what;
    } else if (expected.size() > 3 && expected.substr(expected.size() - 3) == "...") {
      ASSERT_EQ(lines.size(), 1u) << c.what;
      EXPECT_EQ(lines[0].rfind(expected.substr(0, expected.size() - 3), 0), 0u) << c.what;
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{expected}) << c.what;
    }
    c.check(*this);
  }
}

TEST_F(Backups, RestorePutsBackWhatIsMissing) {
  struct Case {
    const char* what;
    std::function<void(Backups&)> remove;  // after a refresh of the whole install
    bool with_state_dir;
    std::vector<std::string> restored;  // "agent", "daemon", "bundle"
    std::vector<std::string> lines;     // the same names; "{restore failed}" for that line
    bool reported;
  } cases[] = {
      {"nothing missing", [](Backups&) {}, true, {}, {}, false},
      {"all three deleted",
       [](Backups& b) {
         fs::remove(b.agent);
         fs::remove(b.daemon);
         fs::remove_all(b.bundle);
       },
       true,
       {"agent", "daemon", "bundle"},
       {"restored agent", "restored daemon", "restored bundle"},
       true},
      {"no user state directory: restored and logged, not reported",
       [](Backups& b) { fs::remove(b.daemon); },
       false,
       {"daemon"},
       {"restored daemon"},
       false},
      {"a dangling link counts as missing, and is not written through",
       [](Backups& b) {
         fs::remove(b.daemon);
         fs::create_symlink(b.sandbox + "/made-by-link", b.daemon);
       },
       true,
       {},
       {"{restore failed}"},
       false},
      {"the bundle's directory exists: never restored, whatever else is missing inside",
       [](Backups& b) { fs::remove_all(b.bundle + "/Contents/Resources"); },
       true,
       {},
       {},
       false},
      {"the bundle's path holds a file",
       [](Backups& b) {
         fs::remove_all(b.bundle);
         write_file(b.bundle, "squatter", 0644, past());
       },
       true,
       {},
       {"{restore failed}"},
       false},
      {"bundle and its backup both missing",
       [](Backups& b) {
         fs::remove_all(b.bundle);
         fs::remove_all(backup_of(b.bundle));
       },
       true,
       {},
       {},
       false},
      {"a failure after the first item: it is logged before the items, then the report",
       [](Backups& b) {
         fs::remove(b.agent);
         fs::remove(b.daemon);
         fs::create_symlink(b.sandbox + "/made-by-link", b.daemon);
       },
       true,
       {"agent"},
       {"{restore failed}", "restored agent"},
       true},
      {"the agent's list comes back naming no bundle: only the lists",
       [](Backups& b) {
         write_file(backup_of(b.agent), xml_args({"/usr/bin/true"}), 0600, past());
         fs::remove(b.agent);
         fs::remove_all(b.bundle);
       },
       true,
       {"agent"},
       {"restored agent"},
       true},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "Library");
    fs::remove_all(root_ / "Applications");
    install();
    refresh();
    c.remove(*this);
    svc().reset();
    auto name_of = [&](const std::string& n) {
      return n == "agent" ? agent : n == "daemon" ? daemon : n == "bundle" ? bundle : n;
    };
    std::vector<std::string> expected_paths, expected_lines;
    for (const auto& n : c.restored) expected_paths.push_back(name_of(n));
    std::vector<std::string> restored;
    auto lines =
        restore(&restored, c.with_state_dir
                               ? watchdog::StateDir({watchdog_test::state_user(), state.path()})
                               : std::nullopt);
    EXPECT_EQ(restored, expected_paths) << c.what;
    ASSERT_EQ(lines.size(), c.lines.size()) << c.what;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (c.lines[i] == "{restore failed}") {
        EXPECT_EQ(lines[i].rfind("restore failed: ", 0), 0u) << c.what << ": " << lines[i];
      } else {
        EXPECT_EQ(lines[i], "restored " + name_of(c.lines[i].substr(9))) << c.what;
      }
    }
    EXPECT_EQ(reports(),
              c.reported ? std::vector<std::string>{APP_REMOVED} : std::vector<std::string>{})
        << c.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "made-by-link"))) << c.what;
    for (const auto& path : expected_paths) {
      if (path == bundle) {
        EXPECT_EQ(describe(bundle), describe(backup_of(bundle))) << c.what;
      } else {
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0) << c.what;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << c.what << ": " << path;
        EXPECT_EQ(slurp(path), slurp(backup_of(path))) << c.what << ": " << path;
      }
    }
  }
}

// The owner and group of every entry below `root` (not followed), with its permission bits.
std::map<std::string, std::string> owners(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, line] : describe(root)) {
    struct stat st;
    std::string full = rel.empty() ? root : root + "/" + rel;
    if (lstat(full.c_str(), &st) != 0) continue;
    char bits[8];
    std::snprintf(bits, sizeof bits, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    out[rel] = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
               (S_ISLNK(st.st_mode) ? "" : std::string(" ") + bits);
  }
  return out;
}

// A bundle that is present gets back the files its agent's current list names, and no
// others: the agent's program (the list's first argument, inside the bundle) and the
// bundle's Info.plist, with the directories above them where those are gone too. Nothing
// is written through a link its owner put in the way.
TEST_F(Backups, APresentBundleGetsBackTheFilesItsAgentNames) {
  const std::string APP = "Contents/MacOS/App", INFO = "Contents/Info.plist";
  struct Case {
    const char* what;
    std::function<void(Backups&)> change;  // after the refresh
    std::vector<std::string> restored;     // below the bundle
    std::function<void(Backups&)> check;
  } cases[] = {
      {"the program deleted", [&](Backups& b) { fs::remove(b.bundle + "/" + APP); }, {APP},
       {}},
      {"the bundle's Info.plist deleted", [&](Backups& b) { fs::remove(b.bundle + "/" + INFO); },
       {INFO}, {}},
      {"Contents deleted: the two files and their directories, nothing else",
       [](Backups& b) { fs::remove_all(b.bundle + "/Contents"); }, {APP, INFO},
       [](Backups& b) {
         EXPECT_FALSE(fs::exists(fs::symlink_status(b.bundle + "/Contents/Resources")));
         auto dir = describe(b.bundle + "/Contents/MacOS")[""];
         EXPECT_EQ(dir, describe(backup_of(b.bundle) + "/Contents/MacOS")[""]) << "MacOS stamped";
       }},
      {"a present program is left as it is",
       [&](Backups& b) { write_file(b.bundle + "/" + APP, "updated", 0755, past(70)); }, {},
       [&](Backups& b) { EXPECT_EQ(slurp(b.bundle + "/" + APP), "updated"); }},
      {"a file the current list no longer names stays out",
       [&](Backups& b) {
         write_file(b.bundle + "/Contents/MacOS/New", "new", 0755, past(71));
         write_file(b.agent, xml_args({b.bundle + "/Contents/MacOS/New"}), 0600, past(72));
         fs::remove(b.bundle + "/" + APP);
         fs::remove(b.bundle + "/Contents/Resources/data");
       },
       {},
       [&](Backups& b) {
         EXPECT_FALSE(fs::exists(b.bundle + "/" + APP));
         EXPECT_FALSE(fs::exists(b.bundle + "/Contents/Resources/data"));
       }},
      {"a program that is not the list's first argument",
       [&](Backups& b) {
         write_file(b.agent, xml_args({"/usr/bin/env", b.bundle + "/" + APP}), 0600, past(72));
         fs::remove(b.bundle + "/" + APP);
       },
       {}, [&](Backups& b) { EXPECT_FALSE(fs::exists(b.bundle + "/" + APP)); }},
      // Links are the owner's: not followed to look, nor written through, nor replaced.
      {"a dangling link in the program's place",
       [&](Backups& b) {
         fs::remove(b.bundle + "/" + APP);
         fs::create_symlink(b.sandbox + "/made-by-link", b.bundle + "/" + APP);
       },
       {}, [&](Backups& b) { EXPECT_TRUE(fs::is_symlink(b.bundle + "/" + APP)); }},
      {"a link planted at Contents",
       [](Backups& b) {
         fs::remove_all(b.bundle + "/Contents");
         fs::create_directories(b.sandbox + "/elsewhere");
         fs::create_symlink(b.sandbox + "/elsewhere", b.bundle + "/Contents");
       },
       {},
       [](Backups& b) { EXPECT_TRUE(fs::is_empty(b.sandbox + "/elsewhere")); }},
      {"a link planted at MacOS",
       [](Backups& b) {
         fs::remove_all(b.bundle + "/Contents/MacOS");
         fs::create_directories(b.sandbox + "/elsewhere");
         fs::create_symlink(b.sandbox + "/elsewhere", b.bundle + "/Contents/MacOS");
       },
       {},
       [](Backups& b) { EXPECT_TRUE(fs::is_empty(b.sandbox + "/elsewhere")); }},
      {"a file where Contents was",
       [](Backups& b) {
         fs::remove_all(b.bundle + "/Contents");
         write_file(b.bundle + "/Contents", "the owner's", 0644, past(73));
       },
       {},
       [](Backups& b) { EXPECT_EQ(slurp(b.bundle + "/Contents"), "the owner's"); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "Library");
    fs::remove_all(root_ / "Applications");
    fs::remove_all(root_ / "elsewhere");
    install();
    write_file(agent, xml_args({bundle + "/" + APP, "--flag"}), 0600, past(50));
    refresh();
    c.change(*this);
    svc().reset();
    std::vector<std::string> restored;
    auto lines = restore(&restored, watchdog::StateDir({watchdog_test::state_user(), state.path()}));
    std::vector<std::string> expected_paths, expected_lines;
    for (const auto& rel : c.restored) {
      expected_paths.push_back(bundle + "/" + rel);
      expected_lines.push_back("restored " + bundle + "/" + rel);
    }
    EXPECT_EQ(restored, expected_paths) << c.what;
    EXPECT_EQ(lines, expected_lines) << c.what;
    EXPECT_EQ(reports().size(), c.restored.empty() ? 0u : 1u) << c.what;
    for (const auto& rel : c.restored) {
      EXPECT_EQ(describe(bundle + "/" + rel), describe(backup_of(bundle) + "/" + rel))
          << c.what << ": " << rel;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "made-by-link"))) << c.what;
    for (const auto& e : fs::directory_iterator(apps())) {
      EXPECT_EQ(e.path().filename().string().rfind(".morrowfen-restore-", 0), std::string::npos)
          << c.what << ": staging left " << e.path();
    }
    if (c.check) c.check(*this);
    // And the next restore finds nothing more to do.
    lines = restore(&restored, std::nullopt);
    EXPECT_EQ(restored, std::vector<std::string>{}) << c.what;
  }
}

// What a restore puts back belongs to whoever owned it when it was backed up, the bundle
// and its files alike; the property lists are root's; no set-id bit comes back, even one
// that stands in the backup. The backup itself stays root's.
TEST_F(Backups, RestoredItemsKeepTheirOwners) {
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  const uid_t USER = 501;
  const gid_t STAFF = 20;
  auto chown_all = [](const std::string& top, uid_t uid, gid_t gid) {
    for (const auto& [rel, line] : describe(top)) {
      ASSERT_EQ(lchown((rel.empty() ? top : top + "/" + rel).c_str(), uid, gid), 0) << rel;
    }
  };
  struct Case {
    const char* what;
    std::function<void(Backups&)> own;     // before the refresh
    std::function<void(Backups&)> remove;  // after it
    std::vector<std::string> restored;     // below the bundle; "" for the bundle
    bool unrecorded = false;  // the backup was made before owners were recorded
  } cases[] = {
      {"a user's bundle deleted", [&](Backups& b) { chown_all(b.bundle, USER, STAFF); },
       [](Backups& b) { fs::remove_all(b.bundle); }, {""}},
      {"a user's bundle backed up before owners were recorded, deleted",
       [&](Backups& b) { chown_all(b.bundle, USER, STAFF); },
       [](Backups& b) { fs::remove_all(b.bundle); }, {""}, true},
      {"a user's bundle whose record was being written when the daemon stopped, deleted",
       [&](Backups& b) { chown_all(b.bundle, USER, STAFF); },
       [](Backups& b) { fs::remove_all(b.bundle); }, {""}, true},
      {"root's bundle deleted", [](Backups&) {}, [](Backups& b) { fs::remove_all(b.bundle); },
       {""}},
      {"a user's bundle with one entry of root's, deleted",
       [&](Backups& b) {
         chown_all(b.bundle, USER, STAFF);
         ASSERT_EQ(lchown((b.bundle + "/Contents/Resources/data").c_str(), 0, 0), 0);
       },
       [](Backups& b) { fs::remove_all(b.bundle); }, {""}},
      {"a user's program deleted, Contents and all",
       [&](Backups& b) { chown_all(b.bundle, USER, STAFF); },
       [](Backups& b) { fs::remove_all(b.bundle + "/Contents"); },
       {"Contents/MacOS/App", "Contents/Info.plist"}},
      {"set-id bits in the backup: the bundle",
       [&](Backups& b) { chown_all(b.bundle, USER, STAFF); },
       [](Backups& b) {
         chmod((backup_of(b.bundle) + "/Contents/MacOS/App").c_str(), 06755);
         chmod((backup_of(b.bundle) + "/Contents/MacOS").c_str(), 02755);
         fs::remove_all(b.bundle);
       },
       {""}},
      {"set-id bits in the backup: the program",
       [&](Backups& b) { chown_all(b.bundle, USER, STAFF); },
       [](Backups& b) {
         chmod((backup_of(b.bundle) + "/Contents/MacOS/App").c_str(), 06755);
         chmod((backup_of(b.bundle) + "/Contents/MacOS").c_str(), 02755);
         fs::remove_all(b.bundle + "/Contents/MacOS");
       },
       {"Contents/MacOS/App"}},
      // The copy has the backup's owner here: only the restore itself can drop the bits.
      {"set-id bits in the backup: root's program", [](Backups&) {},
       [](Backups& b) {
         chmod((backup_of(b.bundle) + "/Contents/MacOS/App").c_str(), 06755);
         chmod((backup_of(b.bundle) + "/Contents/MacOS").c_str(), 02755);
         fs::remove_all(b.bundle + "/Contents/MacOS");
       },
       {"Contents/MacOS/App"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_ / "Library");
    fs::remove_all(root_ / "Applications");
    install();
    write_file(agent, xml_args({bundle + "/Contents/MacOS/App"}), 0600, past(50));
    ASSERT_EQ(chown(agent.c_str(), USER, STAFF), 0);  // as a careless installer might leave it
    c.own(*this);
    const auto before = owners(bundle);
    refresh();
    if (c.unrecorded) {
      // Either no record, or an empty one whose successor was being written when the daemon
      // stopped: the next refresh makes it whole, whatever the times.
      const std::string record = restore_dir + "/.Foo.app.owners";
      if (std::string(c.what).find("stopped") != std::string::npos) {
        write_file(record, "", 0600, past());
        write_file(record + ".new", "Contents", 0600, past());
      } else {
        ASSERT_TRUE(fs::remove(record)) << c.what;
      }
      refresh();  // the bundle's times are those of its backup
      EXPECT_FALSE(fs::exists(record + ".new")) << c.what;
    }
    for (const auto& [rel, owner] : owners(restore_dir)) {
      EXPECT_EQ(owner.substr(0, owner.find(' ')), "0:0") << c.what << ": the backup's " << rel;
    }
    struct stat record;
    ASSERT_EQ(lstat((restore_dir + "/.Foo.app.owners").c_str(), &record), 0) << c.what;
    EXPECT_EQ(record.st_mode & 07777, 0600u) << c.what;
    c.remove(*this);
    fs::remove(agent);
    std::vector<std::string> restored;
    restore(&restored, std::nullopt);
    std::vector<std::string> expected{agent};
    for (const auto& rel : c.restored) expected.push_back(rel.empty() ? bundle : bundle + "/" + rel);
    EXPECT_EQ(restored, expected) << c.what;
    struct stat st;
    ASSERT_EQ(lstat(agent.c_str(), &st), 0) << c.what;
    EXPECT_EQ(std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
                  std::to_string(st.st_mode & 07777),
              "0:0 420")
        << c.what << ": the agent's list";
    auto after = owners(bundle);
    for (const auto& [rel, owner] : after) {
      auto was = before.find(rel);
      ASSERT_NE(was, before.end()) << c.what << ": " << rel;
      // The bits are the backup's, less any set-id bit.
      std::string expected_owner = was->second.substr(0, was->second.find(' '));
      EXPECT_EQ(owner.substr(0, owner.find(' ')), expected_owner) << c.what << ": " << rel;
      struct stat e;
      ASSERT_EQ(lstat((rel.empty() ? bundle : bundle + "/" + rel).c_str(), &e), 0);
      EXPECT_EQ(e.st_mode & (S_ISUID | S_ISGID), 0u) << c.what << ": " << rel;
    }
    if (c.restored != std::vector<std::string>{""}) {
      for (const auto& rel : c.restored) EXPECT_TRUE(after.count(rel)) << c.what << ": " << rel;
    }
  }
}

}  // namespace
