// The backup tree: where the bundle is, keeping the copies up to date, and putting back
// what was deleted, in a sandbox root with the local test service for the tamper report.
#include "watchdog/backups.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service_fixture.h"
#include "test_util.h"
#include "tree_util.h"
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
    state.write("session.json", R"({"token": "tk"})");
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

  // An entry added at the top moves its time forward: the bundle is merged. Its link is
  // in the backup already and fails, once, as an entry; what the bundle no longer has
  // stays in the backup.
  fs::remove(bundle + "/Contents/Resources/data");
  write_file(bundle + "/Added", "new", 0644, past(54));
  watchdog_test::stamp(bundle, past(60));
  auto lines = refresh();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("backup refresh failed: copy of " + bundle + " to " + backup_of(bundle) +
                               " failed for 2 entries: ",
                           0),
            0u)
      << lines[0];
  for (const char* rel : {"/Current", "/Contents/dangling"}) {
    std::string item = bundle + rel + " -> " + backup_of(bundle) + rel + ": destination exists";
    EXPECT_NE(lines[0].find(item), std::string::npos) << item << " in " << lines[0];
  }
  EXPECT_EQ(slurp(backup_of(bundle) + "/Added"), "new");
  EXPECT_EQ(slurp(backup_of(bundle) + "/Contents/MacOS/App"), "rebuilt");
  EXPECT_EQ(slurp(backup_of(bundle) + "/Contents/Resources/data"), "data");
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

// A restore cut short left its copies under the names they are made under, never in the
// items' places: the next restore removes them and puts back whole items.
TEST_F(Backups, RestoreCutShortIsMadeWhole) {
  install();
  refresh();
  auto before = describe(bundle);
  std::string agent_text = slurp(agent);
  fs::remove(agent);
  fs::remove_all(bundle);
  std::string half_list = fs::path(agent).parent_path() / ".com.morrowfen.agent.plist.partial";
  std::string half_bundle = fs::path(bundle).parent_path() / ".Foo.app.partial";
  write_file(half_list, "<?xml", 0600, past(2));
  write_file(half_bundle + "/Contents/MacOS/App", "half", 0600, past(2));
  ASSERT_EQ(symlink("elsewhere", (half_bundle + "/Current").c_str()), 0);
  std::vector<std::string> restored;
  EXPECT_EQ(restore(&restored, std::nullopt),
            (std::vector<std::string>{"restored " + agent, "restored " + bundle}));
  EXPECT_EQ(slurp(agent), agent_text);
  EXPECT_EQ(describe(bundle), before);
  for (const std::string& p : {half_list, half_bundle}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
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
                              {"{agent backup}", backup_of(agent)}}) {
      if (auto at = expected.find(key); at != std::string::npos)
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
      {"the bundle's directory exists: never restored, whatever is missing inside",
       [](Backups& b) { fs::remove_all(b.bundle + "/Contents"); },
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
    auto lines = restore(&restored, c.with_state_dir ? watchdog::StateDir({501, state.path()}) : std::nullopt);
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

}  // namespace
