// The file and tree copies, as root against a hostile owner of the source and of the
// places the copies write into.
#include "watchdog/copy.h"

#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/fsuid.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "permission_hold.h"
#include "test_util.h"
#include "tree_util.h"
#include "watchdog/copy_platform.h"

namespace {

using watchdog::copy_file;
using watchdog::copy_tree;
using watchdog::TreeMode;
using watchdog_test::ahead;
using watchdog_test::describe;
using watchdog_test::make_bundle;
using watchdog_test::OnFirstOpen;
using watchdog_test::past;
using watchdog_test::PermissionHold;
using watchdog_test::slurp;
using watchdog_test::stamp;
using watchdog_test::TempTree;
using watchdog_test::write_file;
namespace fs = std::filesystem;

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// `described` without the entries at or below the relative paths in `skip`.
std::map<std::string, std::string> without(std::map<std::string, std::string> described,
                                           const std::vector<std::string>& skip) {
  for (auto it = described.begin(); it != described.end();) {
    bool drop = false;
    for (const auto& s : skip) drop |= it->first == s || it->first.rfind(s + "/", 0) == 0;
    it = drop ? described.erase(it) : std::next(it);
  }
  return described;
}

ino_t inode_of(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// --- the file copy ---

TEST(FileCopy, Cases) {
  ino_t kept_inode = 0;
  struct Case {
    const char* what;
    std::function<void(const TempTree&)> setup;  // makes t/src and whatever stands at t/dst
    std::string error;                           // a part of the error; empty: succeeds
    std::function<void(const TempTree&)> check;
  } cases[] = {
      {"new destination gets content, nanosecond times and bits",
       [](const TempTree& t) { write_file(t / "src", "new", 0640, past(11)); }, "",
       [](const TempTree& t) {
         EXPECT_EQ(describe(t / "dst"), describe(t / "src"));
         struct stat st;
         ASSERT_EQ(stat((t / "dst").c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, 0u);
       }},
      {"existing destination truncated and overwritten in place",
       [&](const TempTree& t) {
         write_file(t / "src", "short", 0644, past(12));
         write_file(t / "dst", "a much longer old content", 0600, past(13));
         kept_inode = inode_of(t / "dst");
       },
       "",
       [&](const TempTree& t) {
         EXPECT_EQ(describe(t / "dst"), describe(t / "src"));
         EXPECT_EQ(inode_of(t / "dst"), kept_inode) << "the same file, not a new one";
       }},
      {"source read through a link",
       [](const TempTree& t) {
         write_file(t / "real", "behind", 0644, past(14));
         fs::create_symlink(t / "real", t / "src");
       },
       "", [](const TempTree& t) { EXPECT_EQ(describe(t / "dst"), describe(t / "real")); }},
      {"same file under two names",
       [](const TempTree& t) {
         write_file(t / "src", "one", 0644, past(15));
         link((t / "src").c_str(), (t / "dst").c_str());
       },
       "same file", [](const TempTree& t) { EXPECT_EQ(slurp(t / "src"), "one"); }},
      {"source is a named pipe (an open would wait for a writer)",
       [](const TempTree& t) { mkfifo((t / "src").c_str(), 0644); }, "named pipe",
       [](const TempTree& t) { EXPECT_FALSE(fs::exists(fs::symlink_status(t / "dst"))); }},
      {"destination is a named pipe (an open would wait for a reader)",
       [](const TempTree& t) {
         write_file(t / "src", "x", 0644, past(16));
         mkfifo((t / "dst").c_str(), 0644);
       },
       "named pipe", [](const TempTree& t) { EXPECT_TRUE(fs::is_fifo(t / "dst")); }},
      {"destination is a link to another file",
       [](const TempTree& t) {
         write_file(t / "src", "evil", 0644, past(17));
         write_file(t / "victim", "precious", 0600, past(18));
         fs::create_symlink(t / "victim", t / "dst");
       },
       "symbolic link",
       [](const TempTree& t) {
         EXPECT_EQ(slurp(t / "victim"), "precious");
         EXPECT_TRUE(fs::is_symlink(t / "dst"));
       }},
      {"destination is a dangling link (it would create the target)",
       [](const TempTree& t) {
         write_file(t / "src", "evil", 0644, past(19));
         fs::create_symlink(t / "created", t / "dst");
       },
       "symbolic link",
       [](const TempTree& t) { EXPECT_FALSE(fs::exists(fs::symlink_status(t / "created"))); }},
      {"destination has a second hard link elsewhere",
       [](const TempTree& t) {
         write_file(t / "src", "evil", 0644, past(20));
         write_file(t / "victim", "precious", 0600, past(21));
         link((t / "victim").c_str(), (t / "dst").c_str());
       },
       "hard links", [](const TempTree& t) { EXPECT_EQ(slurp(t / "victim"), "precious"); }},
      {"destination is a directory",
       [](const TempTree& t) {
         write_file(t / "src", "x", 0644, past(22));
         write_file(t / "dst/inside", "kept", 0644, past(23));
       },
       "is a directory", [](const TempTree& t) { EXPECT_EQ(slurp(t / "dst/inside"), "kept"); }},
      {"missing source", [](const TempTree&) {}, "No such file",
       [](const TempTree& t) { EXPECT_FALSE(fs::exists(fs::symlink_status(t / "dst"))); }},
      {"set-id bits of another owner's program are dropped",
       [](const TempTree& t) {
         write_file(t / "src", "prog", 06755, past(24));
         ASSERT_EQ(chown((t / "src").c_str(), 501, 501), 0);
         ASSERT_EQ(chmod((t / "src").c_str(), 06755), 0);
       },
       "",
       [](const TempTree& t) {
         struct stat st;
         ASSERT_EQ(stat((t / "dst").c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0755u);
       }},
      {"set-gid bit of root's program of another group is dropped",
       [](const TempTree& t) {
         write_file(t / "src", "prog", 02755, past(26));
         ASSERT_EQ(chown((t / "src").c_str(), 0, 501), 0);
         ASSERT_EQ(chmod((t / "src").c_str(), 02755), 0);
       },
       "",
       [](const TempTree& t) {
         struct stat st;
         ASSERT_EQ(stat((t / "dst").c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0755u);
       }},
      {"set-id bits of root's own program are kept",
       [](const TempTree& t) { write_file(t / "src", "prog", 06755, past(25)); }, "",
       [](const TempTree& t) {
         struct stat st;
         ASSERT_EQ(stat((t / "dst").c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 06755u);
       }},
  };
  for (const auto& c : cases) {
    TempTree t;
    c.setup(t);
    std::string error = error_of([&] { copy_file(t / "src", t / "dst"); });
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.what;
    } else {
      EXPECT_NE(error.find("copy of " + (t / "src") + " to " + (t / "dst") + " failed: "),
                std::string::npos)
          << c.what << ": " << error;
      EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    }
    SCOPED_TRACE(c.what);
    c.check(t);
  }
}

// What stands at `path`, not followed: "file: content", "link: target" or "nothing".
std::string entry_at(const std::string& path) {
  if (fs::is_symlink(path)) return "link: " + fs::read_symlink(path).string();
  if (fs::is_regular_file(path)) return "file: " + slurp(path);
  return fs::exists(path) ? "other" : "nothing";
}

// A restore renames its finished copy into the item's place; whatever appeared there in
// the meantime (the user's own file, a link) must stay and fail the rename.
TEST(RenameNew, NeverReplacesWhatStandsAtTheTarget) {
  struct Case {
    const char* what;
    std::function<void(const TempTree&)> occupy;  // puts something at t/to
    int err;
  } cases[] = {
      {"free name", [](const TempTree&) {}, 0},
      {"existing file", [](const TempTree& t) { write_file(t / "to", "theirs", 0644, past()); },
       EEXIST},
      {"dangling link", [](const TempTree& t) { fs::create_symlink("made", t / "to"); }, EEXIST},
  };
  for (const auto& c : cases) {
    TempTree t;
    write_file(t / "from", "ours", 0644, past());
    c.occupy(t);
    const std::string at_to = entry_at(t / "to");
    EXPECT_EQ(watchdog::copy_platform::rename_new(AT_FDCWD, (t / "from").c_str(), AT_FDCWD,
                                                   (t / "to").c_str()), c.err)
        << c.what;
    EXPECT_EQ(entry_at(t / "to"), c.err == 0 ? "file: ours" : at_to) << c.what;
    EXPECT_EQ(entry_at(t / "from"), c.err == 0 ? "nothing" : "file: ours") << c.what;
  }
}

// --- the tree copy ---

TEST(TreeCopy, FreshCopyIsExact) {
  struct Case {
    const char* what;
    const char* source;  // relative to the tree: the bundle itself or a link to it
    const char* dest;    // its missing parents are made
  } cases[] = {
      {"bundle given directly", "Foo.app", "out/Foo.app"},
      {"bundle given through a link at the top", "link.app", "new/parents/Foo.app"},
  };
  for (const auto& c : cases) {
    TempTree t;
    make_bundle(t / "Foo.app");
    fs::create_symlink(t / "Foo.app", t / "link.app");
    auto before = describe(t / "Foo.app");
    EXPECT_EQ(error_of([&] { copy_tree(t / c.source, t / c.dest, TreeMode::fresh); }), "")
        << c.what;
    EXPECT_EQ(describe(t / c.dest), before) << c.what;
    EXPECT_EQ(describe(t / "Foo.app"), before) << c.what << ": the source is left as it was";
  }
}

TEST(TreeCopy, TopDestinationThatCannotBeUsed) {
  struct Case {
    const char* what;
    TreeMode mode;
    std::function<void(const TempTree&)> occupy;  // puts something at t/dst
    std::string error;
  } cases[] = {
      {"fresh onto a file", TreeMode::fresh,
       [](const TempTree& t) { write_file(t / "dst", "f", 0644, past()); }, "destination exists"},
      {"fresh onto an empty directory", TreeMode::fresh,
       [](const TempTree& t) { fs::create_directory(t / "dst"); }, "destination exists"},
      {"fresh onto a dangling link", TreeMode::fresh,
       [](const TempTree& t) { fs::create_symlink(t / "made", t / "dst"); }, "destination exists"},
      {"merge onto a file", TreeMode::merge,
       [](const TempTree& t) { write_file(t / "dst", "f", 0644, past()); },
       "destination is not a directory"},
      {"merge onto a link to a directory", TreeMode::merge,
       [](const TempTree& t) {
         fs::create_directory(t / "elsewhere");
         fs::create_symlink(t / "elsewhere", t / "dst");
       },
       "destination is not a directory"},
      {"merge onto a dangling link", TreeMode::merge,
       [](const TempTree& t) { fs::create_symlink(t / "made", t / "dst"); },
       "destination is not a directory"},
  };
  for (const auto& c : cases) {
    TempTree t;
    make_bundle(t / "src");
    c.occupy(t);
    watchdog_test::freeze_atimes(t.path());
    auto before = describe(t.path());
    std::string error = error_of([&] { copy_tree(t / "src", t / "dst", c.mode); });
    EXPECT_EQ(error, "copy of " + (t / "src") + " to " + (t / "dst") + " failed: " + c.error)
        << c.what;
    EXPECT_EQ(describe(t.path()), before) << c.what << ": nothing is written";
  }
}

// A tree copy with failed entries: the error names each one with its source, destination
// and reason; everything else is copied and every directory carries its source's stamp.
TEST(TreeCopy, FailedEntriesAndEverythingElse) {
  ino_t kept_link = 0;
  struct Failed {
    std::string rel, reason;
  };
  struct Case {
    const char* what;
    TreeMode mode;
    std::function<void(const TempTree&)> setup;  // adds to t/src, prepares t/dst
    std::vector<Failed> failed;
    std::vector<std::string> left_alone;  // destination paths not compared with the source
    std::function<void(const TempTree&)> check;
  } cases[] = {
      {"merge keeps extra entries and overwrites files",
       TreeMode::merge,
       [](const TempTree& t) {
         write_file(t / "dst/Contents/Info.plist", "old and longer", 0600, past(30));
         write_file(t / "dst/Contents/extra", "keep", 0644, past(31));
         write_file(t / "dst/gone/file", "keep", 0644, past(32));
       },
       {},
       {"Contents/extra", "gone"},
       [](const TempTree& t) {
         EXPECT_EQ(slurp(t / "dst/Contents/extra"), "keep");
         EXPECT_EQ(slurp(t / "dst/gone/file"), "keep");
       }},
      // The merge's destination is the copier's own tree: its links are compared, never
      // failed, so that a bundle holding links does not fail every merge.
      {"merge onto a copy whose links exist: an equal link stays, another is replaced",
       TreeMode::merge,
       [&](const TempTree& t) {
         copy_tree(t / "src", t / "dst", TreeMode::merge);
         fs::remove(t / "dst/Current");
         fs::create_symlink("elsewhere", t / "dst/Current");
         write_file(t / "src/Contents/Info.plist", "changed", 0644, past(33));
         kept_link = inode_of(t / "dst/Contents/dangling");
       },
       {},
       {},
       [&](const TempTree& t) {
         EXPECT_EQ(fs::read_symlink(t / "dst/Current"), "Contents");
         EXPECT_EQ(inode_of(t / "dst/Contents/dangling"), kept_link) << "left as it was";
         EXPECT_EQ(slurp(t / "dst/Contents/Info.plist"), "changed");
       }},
      {"merge: a link where the destination has a file fails, the file stays",
       TreeMode::merge,
       [](const TempTree& t) { write_file(t / "dst/Current", "a file", 0644, past(38)); },
       {{"Current", "destination exists"}},
       {},
       [](const TempTree& t) { EXPECT_EQ(slurp(t / "dst/Current"), "a file"); }},
      {"a link planted where the source has a file",
       TreeMode::merge,
       [](const TempTree& t) {
         write_file(t / "victim", "precious", 0600, past(34));
         fs::create_directories(t / "dst/Contents");
         fs::create_symlink(t / "victim", t / "dst/Contents/Info.plist");
       },
       {{"Contents/Info.plist", "destination is a symbolic link"}},
       {},
       [](const TempTree& t) {
         EXPECT_EQ(slurp(t / "victim"), "precious");
         EXPECT_TRUE(fs::is_symlink(t / "dst/Contents/Info.plist"));
       }},
      {"a link planted where the source has a directory",
       TreeMode::merge,
       [](const TempTree& t) {
         fs::create_directories(t / "victim");
         fs::create_directories(t / "dst/Contents");
         fs::create_symlink(t / "victim", t / "dst/Contents/MacOS");
       },
       {{"Contents/MacOS", "destination is a symbolic link"}},
       {},
       [](const TempTree& t) { EXPECT_TRUE(fs::is_empty(t / "victim")); }},
      {"a file where the destination has a directory",
       TreeMode::merge,
       [](const TempTree& t) {
         write_file(t / "dst/Contents/Info.plist/inside", "kept", 0644, past(35));
       },
       {{"Contents/Info.plist", "destination is a directory"}},
       {},
       [](const TempTree& t) { EXPECT_EQ(slurp(t / "dst/Contents/Info.plist/inside"), "kept"); }},
      {"a directory where the destination has a file",
       TreeMode::merge,
       [](const TempTree& t) { write_file(t / "dst/Contents/MacOS", "kept", 0644, past(36)); },
       {{"Contents/MacOS", "destination is not a directory"}},
       {},
       [](const TempTree& t) { EXPECT_EQ(slurp(t / "dst/Contents/MacOS"), "kept"); }},
      {"a destination file with a second hard link",
       TreeMode::merge,
       [](const TempTree& t) {
         write_file(t / "victim", "precious", 0600, past(37));
         fs::create_directories(t / "dst/Contents");
         link((t / "victim").c_str(), (t / "dst/Contents/Info.plist").c_str());
       },
       {{"Contents/Info.plist", "destination has other hard links"}},
       {},
       [](const TempTree& t) { EXPECT_EQ(slurp(t / "victim"), "precious"); }},
      {"named pipes in the source and in the destination",
       TreeMode::merge,
       [](const TempTree& t) {
         mkfifo((t / "src/Contents/pipe").c_str(), 0644);
         stamp(t / "src/Contents", past(9));
         fs::create_directories(t / "dst/Contents");
         mkfifo((t / "dst/Contents/Info.plist").c_str(), 0644);
       },
       {{"Contents/pipe", "source is a named pipe"},
        {"Contents/Info.plist", "destination is a named pipe"}},
       {},
       [](const TempTree& t) {
         EXPECT_FALSE(fs::exists(fs::symlink_status(t / "dst/Contents/pipe")));
         EXPECT_TRUE(fs::is_fifo(t / "dst/Contents/Info.plist"));
       }},
      {"fresh: a named pipe in the source",
       TreeMode::fresh,
       [](const TempTree& t) {
         mkfifo((t / "src/Contents/MacOS/pipe").c_str(), 0644);
         stamp(t / "src/Contents/MacOS", past(8));
       },
       {{"Contents/MacOS/pipe", "source is a named pipe"}},
       {},
       [](const TempTree&) {}},
  };
  for (const auto& c : cases) {
    TempTree t;
    make_bundle(t / "src");
    c.setup(t);
    auto source = describe(t / "src");
    std::string error = error_of([&] { copy_tree(t / "src", t / "dst", c.mode); });
    if (c.failed.empty()) {
      EXPECT_EQ(error, "") << c.what;
    } else {
      std::string head = "copy of " + (t / "src") + " to " + (t / "dst") + " failed for " +
                         std::to_string(c.failed.size()) +
                         (c.failed.size() == 1 ? " entry: " : " entries: ");
      EXPECT_EQ(error.rfind(head, 0), 0u) << c.what << ": " << error;
      for (const auto& f : c.failed) {
        std::string item = (t / "src/") + f.rel + " -> " + (t / "dst/") + f.rel + ": " + f.reason;
        EXPECT_NE(error.find(item), std::string::npos) << c.what << ": " << item << " in " << error;
      }
    }
    std::vector<std::string> skip = c.left_alone;
    for (const auto& f : c.failed) skip.push_back(f.rel);
    EXPECT_EQ(without(describe(t / "dst"), skip), without(source, skip))
        << c.what << ": every other entry is copied and every directory stamped";
    c.check(t);
  }
}

// A link put in place of the destination file after it was examined and before it is
// written: the copy's open of the source file comes between the two. A hard link made
// meanwhile to the destination that was examined gives it a second name (a file elsewhere
// on the volume, as far as the copy can tell): it is not written either.
TEST(TreeCopy, LinkSwappedInBetweenCheckAndWrite) {
  using Plant = std::function<void(const TempTree&, const std::string& destination)>;
  const Plant symbolic = [](const TempTree& t, const std::string& at) {
    unlink(at.c_str());
    if (symlink((t / "victim").c_str(), at.c_str()) != 0) ADD_FAILURE() << at;
  };
  struct Case {
    const char* what;
    TreeMode mode;
    bool existing;  // an older copy of the file stands at the destination when examined
    Plant plant;    // while the copy's open of the source waits
    std::string reason;
    std::string victim;  // what t/victim holds afterwards
  } cases[] = {
      {"merge over an existing file", TreeMode::merge, true, symbolic,
       "Too many levels of symbolic links", "precious"},
      {"merge onto a new name", TreeMode::merge, false, symbolic, "File exists", "precious"},
      {"fresh", TreeMode::fresh, false, symbolic, "File exists", "precious"},
      {"a hard link made to the existing file", TreeMode::merge, true,
       [](const TempTree& t, const std::string& at) {
         unlink((t / "victim").c_str());
         if (link(at.c_str(), (t / "victim").c_str()) != 0) ADD_FAILURE() << at;
       },
       "destination changed during the copy", "older"},
  };
  for (const auto& c : cases) {
    TempTree t;
    make_bundle(t / "src");
    write_file(t / "victim", "precious", 0600, past(40));
    if (c.existing) write_file(t / "dst/Contents/Info.plist", "older", 0644, past(41));
    auto source = describe(t / "src");
    const std::string target = t / "src/Contents/Info.plist";
    const std::string swapped = t / "dst/Contents/Info.plist";
    std::string error;
    {
      OnFirstOpen swap(target, [&] { c.plant(t, swapped); });
      if (!swap.usable()) GTEST_SKIP() << "fanotify permission events not permitted here";
      error = error_of([&] { copy_tree(t / "src", t / "dst", c.mode); });
      EXPECT_EQ(swap.events(), 1) << c.what;
    }
    EXPECT_EQ(slurp(t / "victim"), c.victim) << c.what << ": nothing written through the link";
    std::string item = target + " -> " + swapped + ": " + c.reason;
    EXPECT_NE(error.find(item), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(without(describe(t / "dst"), {"Contents/Info.plist"}),
              without(source, {"Contents/Info.plist"}))
        << c.what;
  }
}

// Below the levels whose descriptors stay open, the walk climbs back through "..". A
// directory moved out of its parent meanwhile leads ".." elsewhere; the walk must notice
// instead of going on in whatever directory it lands in.
TEST(TreeCopy, DirectoryMovedWhileTheWalkIsBelowIt) {
  constexpr int DEPTH = 100, MOVED = 20;
  TempTree t;
  std::string path = t / "src";
  std::string moved;
  for (int i = 0; i < DEPTH; ++i) {
    path += "/d";
    if (i + 1 == MOVED) moved = path;
  }
  write_file(path + "/leaf", "bottom", 0644, past());
  write_file(t / "src/beside", "after the climb", 0644, past());
  std::string error;
  {
    OnFirstOpen move(path + "/leaf", [&] {
      if (rename(moved.c_str(), (t / "src/elsewhere").c_str()) != 0) ADD_FAILURE() << moved;
    });
    if (!move.usable()) GTEST_SKIP() << "fanotify permission events not permitted here";
    error = error_of([&] { copy_tree(t / "src", t / "dst", TreeMode::fresh); });
  }
  std::string parent = moved.substr(0, moved.size() - 2);
  std::string item = parent + " -> " + t / "dst" + parent.substr((t / "src").size()) +
                     ": directory moved during the copy";
  EXPECT_NE(error.find(item), std::string::npos) << item << " in " << error;
  std::string copied_leaf = t / "dst" + path.substr((t / "src").size()) + "/leaf";
  EXPECT_EQ(slurp(copied_leaf), "bottom") << "what came before the move is copied";
  EXPECT_FALSE(fs::exists(t / "dst/elsewhere")) << "nothing taken from where '..' led";
}

// A bundle nested 10,000 directories deep, far below PATH_MAX and beyond any descriptor
// limit if each level held one, copies fresh and then merges, every level stamped.
TEST(TreeCopy, TenThousandLevels) {
  constexpr int DEPTH = 10000;
  // In memory where the system has it: 40,000 directories made and removed on a journalled
  // disk shared with other jobs take from seconds to minutes, and depth is all that counts.
  TempTree fallback;
  std::string base = fallback.path();
  std::string shm = "/dev/shm/watchdog_deepXXXXXX";
  if (fs::is_directory("/dev/shm") && mkdtemp(shm.data())) base = shm;
  const std::string src = base + "/src";
  const std::string dst = base + "/dst";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  {
    int fd = open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < DEPTH; ++i) {
      ASSERT_EQ(mkdirat(fd, "d", 0755), 0);
      int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(next, 0);
      struct timespec times[2] = {ahead(), past(i)};
      futimens(fd, times);
      close(fd);
      fd = next;
    }
    int leaf = openat(fd, "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_EQ(write(leaf, "bottom", 6), 6);
    close(leaf);
    struct timespec times[2] = {ahead(), past(DEPTH)};
    futimens(fd, times);
    close(fd);
  }

  // Every level of both trees, side by side, by descriptors.
  auto compare = [&](const char* what) {
    int a = open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int b = open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(b, 0) << what;
    int level = 0;
    for (;; ++level) {
      struct stat sa, sb;
      fstat(a, &sa);
      fstat(b, &sb);
      if (sa.st_mtim.tv_nsec != sb.st_mtim.tv_nsec || sa.st_mtim.tv_sec != sb.st_mtim.tv_sec) {
        ADD_FAILURE() << what << ": level " << level << " not stamped";
        break;
      }
      int na = openat(a, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      int nb = openat(b, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (na < 0 || nb < 0) {
        char buf[16] = {};
        int leaf = openat(b, "leaf", O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(read(leaf, buf, sizeof buf), 6) << what;
        EXPECT_STREQ(buf, "bottom") << what;
        close(leaf);
        if (na >= 0) close(na);
        if (nb >= 0) close(nb);
        break;
      }
      close(a);
      close(b);
      a = na;
      b = nb;
    }
    close(a);
    close(b);
    EXPECT_EQ(level, DEPTH) << what;
  };

  // Well below what one descriptor per level would need.
  struct rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  struct rlimit low = saved;
  low.rlim_cur = 512;
  setrlimit(RLIMIT_NOFILE, &low);
  std::string fresh = error_of([&] { copy_tree(src, dst, TreeMode::fresh); });
  std::string merged = error_of([&] { copy_tree(src, dst, TreeMode::merge); });
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(fresh, "");
  EXPECT_EQ(merged, "");
  compare("after fresh and merge");
  watchdog_test::remove_deep(src);
  watchdog_test::remove_deep(dst);
  if (base != fallback.path()) fs::remove_all(base);
}

}  // namespace

namespace {

using watchdog_test::freeze_atimes;

constexpr uid_t NOBODY = 65534;

// Runs `act` on a thread whose file-system identity is an unprivileged user: Linux drops
// the capabilities that let root read any directory with it, as a network or FUSE mount in
// a user's home refuses root. The rest of the process stays root.
std::string error_as_nobody(const std::function<void()>& act) {
  std::string error;
  std::thread([&] {
    setfsgid(NOBODY);
    setfsuid(NOBODY);
    if (static_cast<uid_t>(setfsuid(NOBODY)) != NOBODY) {
      error = "setfsuid did not take";
      return;
    }
    error = error_of(act);
  }).join();
  return error;
}

void make_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path) << path;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  close(fd);
}

}  // namespace

// Bundles shaped by an owner who wants the copy to crash, hang, write elsewhere or lose
// entries. Each tree is copied fresh and merged onto an empty directory: only the entries
// listed fail, with nothing made for them, everything else arrives with its stamp, and
// nothing beside source and destination changes.
TEST(TreeCopy, HostileBundleTrees) {
  struct Failed {
    std::string rel, reason;
  };
  struct Case {
    const char* what;
    std::function<void(const TempTree&)> setup;  // adds to the bundle at t/src
    std::vector<Failed> failed;
    bool as_nobody = false;  // copies without root's right to read everything
  } cases[] = {
      {"symbolic link loops and links out of the bundle",
       [](const TempTree& t) {
         fs::create_symlink("self", t / "src/self");
         fs::create_symlink("b", t / "src/Contents/a");
         fs::create_symlink("a", t / "src/Contents/b");
         fs::create_symlink("..", t / "src/Contents/MacOS/up");
         fs::create_symlink("../../..", t / "src/Contents/Resources/empty/top");
         fs::create_symlink(t / "outside", t / "src/Contents/out");
         fs::create_symlink("/", t / "src/root");
       },
       {}},
      {"names with line breaks, control characters and bytes that are no UTF-8",
       [](const TempTree& t) {
         write_file(t / "src/line\nbreak", "1", 0644, past(61));
         write_file(t / "src/Contents/cr\r", "2", 0644, past(62));
         write_file(t / "src/Contents/\xff\xfe\x80", "3", 0600, past(63));
         write_file(t / "src/Contents/esc\x1b[31m\x7f", "4", 0644, past(64));
         write_file(t / "src/new\nline/inside\n", "5", 0644, past(65));
         write_file(t / "src/x -> y: z; w", "looks like a failure entry", 0644, past(66));
         fs::create_symlink("target\nwith\xff", t / "src/link\n\xc3");
       },
       {}},
      {"names at NAME_MAX and a link target just short of PATH_MAX",
       [](const TempTree& t) {
         const std::string longest(NAME_MAX, 'n');
         write_file(t / ("src/" + longest), "longest file name", 0644, past(71));
         write_file(t / ("src/" + std::string(NAME_MAX, 'd') + "/" + std::string(NAME_MAX, 'f')),
                    "in a longest directory", 0644, past(72));
         fs::create_symlink(std::string(PATH_MAX - 1, 'x'),
                            t / ("src/" + std::string(NAME_MAX, 'l')));
       },
       {}},
      {"a socket, a named pipe and a device node",
       [](const TempTree& t) {
         make_socket(t / "src/Contents/sock");
         ASSERT_EQ(mkfifo((t / "src/Contents/MacOS/pipe").c_str(), 0666), 0);
         ASSERT_EQ(mknod((t / "src/Contents/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
       },
       {{"Contents/sock", "source is not a regular file"},
        {"Contents/MacOS/pipe", "source is a named pipe"},
        {"Contents/null", "source is not a regular file"}}},
      {"a directory and a file without any permission, read by root",
       [](const TempTree& t) {
         write_file(t / "src/Contents/locked/inside", "hidden", 0600, past(81));
         write_file(t / "src/Contents/unreadable", "secret", 0000, past(82));
         chmod((t / "src/Contents/locked").c_str(), 0000);
       },
       {}},
      {"a directory and a file without any permission, read without root's rights",
       [](const TempTree& t) {
         write_file(t / "src/Contents/locked/inside", "hidden", 0600, past(81));
         write_file(t / "src/Contents/unreadable", "secret", 0000, past(82));
         chmod((t / "src/Contents/locked").c_str(), 0000);
         chmod((t / "src/Contents").c_str(), 0755);
       },
       // The bundle's own 0600 file and 0700 directory belong to root.
       {{"Contents/locked", "Permission denied"},
        {"Contents/unreadable", "Permission denied"},
        {"Contents/Resources/data", "Permission denied"},
        {"Contents/Resources/empty", "Permission denied"}},
       true},
  };
  for (const auto& c : cases) {
    for (TreeMode mode : {TreeMode::fresh, TreeMode::merge}) {
      const std::string what =
          std::string(c.what) + (mode == TreeMode::fresh ? " (fresh)" : " (merge)");
      TempTree t;
      make_bundle(t / "src");
      write_file(t / "outside/victim", "precious", 0644, past(60));
      c.setup(t);
      if (mode == TreeMode::merge) fs::create_directory(t / "dst");
      if (c.as_nobody) {
        chmod(t.path().c_str(), 0777);
        if (mode == TreeMode::merge) {
          ASSERT_EQ(chown((t / "dst").c_str(), NOBODY, NOBODY), 0);
        }
      }
      freeze_atimes(t.path());
      const auto source = describe(t / "src");
      const auto outside = describe(t / "outside");

      auto copy = [&] { copy_tree(t / "src", t / "dst", mode); };
      std::string error = c.as_nobody ? error_as_nobody(copy) : error_of(copy);

      std::vector<std::string> skip;
      if (c.failed.empty()) {
        EXPECT_EQ(error, "") << what;
      } else {
        std::string head = "copy of " + (t / "src") + " to " + (t / "dst") + " failed for " +
                           std::to_string(c.failed.size()) + " entries: ";
        EXPECT_EQ(error.rfind(head, 0), 0u) << what << ": " << error;
      }
      for (const auto& f : c.failed) {
        std::string item = (t / "src/") + f.rel + " -> " + (t / "dst/") + f.rel + ": " + f.reason;
        EXPECT_NE(error.find(item), std::string::npos) << what << ": " << item << " in " << error;
        EXPECT_FALSE(fs::exists(fs::symlink_status(t / ("dst/" + f.rel))))
            << what << ": nothing made for " << f.rel;
        skip.push_back(f.rel);
      }
      EXPECT_EQ(without(describe(t / "dst"), skip), without(source, skip))
          << what << ": every other entry is copied and every directory stamped";
      EXPECT_EQ(describe(t / "outside"), outside) << what << ": nothing written elsewhere";
      EXPECT_EQ(describe(t / "src"), source) << what << ": the source is left as it was";
      std::vector<std::string> top;
      for (const auto& e : fs::directory_iterator(t.path())) top.push_back(e.path().filename());
      std::sort(top.begin(), top.end());
      EXPECT_EQ(top, (std::vector<std::string>{"dst", "outside", "src"})) << what;
    }
  }
}

// A source that grows at every read, faster than any copy can keep up with, as a file
// that its owner keeps appending to. The copy takes the size that the file had when it
// was opened and stops there: it neither runs on as long as the writer does nor fills the
// volume. (Run again with copy_file_range refused, for the plain read loop.)
TEST(FileCopy, SourceThatGrowsWhileItIsCopied) {
  constexpr int APPENDS = 64;
  const std::string start(100000, 'a');
  struct Case {
    const char* what;
    std::function<void(const TempTree&)> copy;
    // The file grows all at once while the existing copy at t/dst is opened, after the
    // source was opened and before a byte is copied, rather than at every read.
    bool at_destination_open = false;
  } cases[] = {
      {"file copy", [](const TempTree& t) { copy_file(t / "src/Contents/MacOS/App", t / "dst"); }},
      {"file copy over an older copy",
       [](const TempTree& t) {
         write_file(t / "dst", "older and longer than nothing", 0644, past());
         copy_file(t / "src/Contents/MacOS/App", t / "dst");
       }},
      {"tree copy", [](const TempTree& t) { copy_tree(t / "src", t / "dst", TreeMode::fresh); }},
      {"file copy over an older copy, the source growing while that copy is opened",
       [](const TempTree& t) { copy_file(t / "src/Contents/MacOS/App", t / "dst"); }, true},
  };
  for (const auto& c : cases) {
    TempTree t;
    make_bundle(t / "src");
    const std::string grows = t / "src/Contents/MacOS/App";
    write_file(grows, start, 0755, past(2));
    if (c.at_destination_open) write_file(t / "dst", "older", 0644, past());
    int appender = open(grows.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(appender, 0) << c.what;
    int appended = 0;
    std::string error;
    {
      auto grow = [&] {
        const std::string chunk(65536, 'b');
        EXPECT_EQ(write(appender, chunk.data(), chunk.size()), 65536) << c.what;
        return ++appended < APPENDS;
      };
      PermissionHold growth(c.at_destination_open ? t / "dst" : grows,
                            c.at_destination_open ? FAN_OPEN_PERM : FAN_ACCESS_PERM,
                            [&] {
                              if (!c.at_destination_open) return grow();
                              while (grow()) {
                              }
                              return false;
                            });
      if (!growth.usable()) GTEST_SKIP() << "fanotify permission events not permitted here";
      error = error_of([&] { c.copy(t); });
    }
    close(appender);
    EXPECT_EQ(error, "") << c.what;
    EXPECT_GE(appended, 1) << c.what << ": the file grew while it was read";
    const std::string copy = fs::is_directory(t / "dst") ? t / "dst/Contents/MacOS/App" : t / "dst";
    const std::string copied = slurp(copy);
    EXPECT_EQ(copied.size(), start.size()) << c.what << ": the size at open, and nothing more";
    EXPECT_TRUE(copied == start) << c.what << ": the bytes that were there at open";
  }
}

// --- what a tree copy costs, and what it leaves out ---

namespace {

using watchdog::TreeEnd;
using watchdog::TreeOptions;
using watchdog::TreeResult;

// copy_tree_at from the directory `src` onto the new or existing `dst`, with `options`.
TreeResult copy_with(const std::string& src, const std::string& dst, TreeMode mode,
                     const TreeOptions& options) {
  int from = open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int into = open(fs::path(dst).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  TreeResult r = watchdog::copy_tree_at(from, into, fs::path(dst).filename(), mode, options, src,
                                        dst);
  close(from);
  close(into);
  return r;
}

// Every file of `dst` that `src` has too holds the source's bytes: none is half written.
void expect_whole_files(const std::string& src, const std::string& dst, const std::string& what) {
  for (const auto& e : fs::recursive_directory_iterator(dst)) {
    if (e.is_symlink() || !e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), dst);
    if (!fs::exists(fs::symlink_status(src + "/" + rel))) continue;
    EXPECT_TRUE(slurp(e.path()) == slurp(src + "/" + rel)) << what << ": " << rel;
  }
}

}  // namespace

// A source beyond a cap is refused before anything is written; a merge counts what its
// destination holds already (repeated merges of new names cannot grow it without bound).
// A cap reached during the walk (the source grew) or the caller's stop ends the walk there:
// no file stays half written. Each gives one reason.
TEST(TreeCopy, StopsAtItsCapsWithoutAPartialFile) {
  struct Case {
    const char* what;
    TreeMode mode;
    std::function<void(const TempTree&)> setup;  // adds to t/src, prepares t/dst
    std::function<TreeOptions()> options;
    std::string reason;
    bool nothing_written;  // the destination is as it was (absent for a fresh copy)
    const char* grows = nullptr;  // a source file that takes `growth` more as it is opened
    std::size_t growth = 1 << 20;
  } cases[] = {
      {"entries: more in the source than the cap", TreeMode::fresh,
       [](const TempTree& t) {
         for (int i = 0; i < 30; ++i) write_file(t / ("src/many/f" + std::to_string(i)), "", 0644, past());
       },
       [] {
         TreeOptions o;
         o.max_entries = 20;
         return o;
       },
       "more than 20 entries", true},
      {"bytes: more data in the source than the cap", TreeMode::fresh,
       [](const TempTree& t) { write_file(t / "src/Contents/big", std::string(1 << 20, 'x'), 0644, past()); },
       [] {
         TreeOptions o;
         o.max_bytes = 512 * 1024;
         return o;
       },
       "more than 524288 bytes of data", true},
      {"bytes: what a merge's destination takes already counts", TreeMode::merge,
       [](const TempTree& t) { write_file(t / "dst/old", std::string(1 << 20, 'o'), 0644, past()); },
       [] {
         TreeOptions o;
         o.max_bytes = 512 * 1024;
         return o;
       },
       "more than 524288 bytes of data", true},
      {"entries: what a merge's destination holds already counts", TreeMode::merge,
       [](const TempTree& t) {
         for (int i = 0; i < 30; ++i) write_file(t / ("dst/old/f" + std::to_string(i)), "", 0644, past());
       },
       [] {
         TreeOptions o;
         o.max_entries = 20;
         return o;
       },
       "more than 20 entries", true},
      {"bytes: a file that grows beyond the cap while the walk reaches it", TreeMode::fresh,
       [](const TempTree& t) { write_file(t / "src/Contents/grows", "small", 0644, past()); },
       [] {
         TreeOptions o;
         o.max_bytes = 512 * 1024;
         return o;
       },
       "more than 524288 bytes of data", false, "src/Contents/grows"},
      // 256 KiB of growth fit the cap alone, not beside what the backup holds already.
      {"bytes: a merge whose source grows counts what its destination holds", TreeMode::merge,
       [](const TempTree& t) {
         write_file(t / "src/Contents/grows", "small", 0644, past());
         write_file(t / "dst/old", std::string(320 * 1024, 'o'), 0644, past());
       },
       [] {
         TreeOptions o;
         o.max_bytes = 512 * 1024;
         return o;
       },
       "more than 524288 bytes of data", false, "src/Contents/grows", 256 * 1024},
      {"the caller's stop, asked before each entry", TreeMode::fresh, [](const TempTree&) {},
       [] {
         TreeOptions o;
         o.stop = [asked = std::make_shared<int>(0)]() -> std::string {
           return ++*asked > 3 ? "enough" : "";
         };
         return o;
       },
       "enough", false},
  };
  for (const auto& c : cases) {
    TempTree t;
    make_bundle(t / "src");
    c.setup(t);
    if (fs::exists(t / "dst")) watchdog_test::freeze_atimes(t / "dst");
    const auto before =
        fs::exists(t / "dst") ? describe(t / "dst") : std::map<std::string, std::string>{};
    TreeResult r;
    {
      // Opened before the hold: an open inside it would wait for the hold itself.
      int appender = c.grows ? open((t / c.grows).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC) : -1;
      std::unique_ptr<OnFirstOpen> growth;
      if (c.grows) {
        growth = std::make_unique<OnFirstOpen>(t / c.grows, [&] {
          const std::string more(c.growth, 'g');
          EXPECT_EQ(write(appender, more.data(), more.size()), static_cast<ssize_t>(c.growth))
              << c.what;
        });
        if (!growth->usable()) GTEST_SKIP() << "fanotify permission events not permitted here";
      }
      TreeOptions options = c.options();
      bool told = false;
      options.before_writing = [&told] {
        told = true;
        return std::string();
      };
      r = copy_with(t / "src", t / "dst", c.mode, options);
      EXPECT_EQ(told, !c.nothing_written) << c.what << ": told before the first write";
      growth.reset();
      if (appender >= 0) close(appender);
    }
    EXPECT_EQ(r.end, TreeEnd::stopped) << c.what;
    EXPECT_EQ(r.error, "copy of " + (t / "src") + " to " + (t / "dst") + " stopped: " + c.reason)
        << c.what;
    if (c.nothing_written) {
      if (c.mode == TreeMode::fresh) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(t / "dst"))) << c.what;
      } else {
        EXPECT_EQ(describe(t / "dst"), before) << c.what;
      }
    } else {
      expect_whole_files(t / "src", t / "dst", c.what);
    }
    if (c.grows) {
      const std::string copy = t / ("dst/" + fs::path(c.grows).lexically_relative("src").string());
      EXPECT_FALSE(fs::exists(copy)) << c.what << ": the half-written file is gone";
    }
  }
}

// A sparse file costs what its data costs: holes stay holes, whatever size it claims, in
// every kind of copy. (Run again with copy_file_range refused and answering 0.)
TEST(FileCopy, HolesStayHoles) {
  constexpr off_t GIB = off_t{1} << 30;
  struct Piece {
    off_t at;
    std::string data;
  };
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
    off_t size;
    std::function<std::string(const TempTree&)> copy;  // answers the copy's path
  };
  auto file = [](const TempTree& t) {
    copy_file(t / "src/sparse", t / "dst");
    return t / "dst";
  };
  auto tree = [](const TempTree& t) {
    copy_tree(t / "src", t / "dst", TreeMode::fresh);
    return t / "dst/sparse";
  };
  auto over_older = [](const TempTree& t) {
    write_file(t / "dst/sparse", std::string(70000, 'o'), 0644, past());
    copy_tree(t / "src", t / "dst", TreeMode::merge);
    return t / "dst/sparse";
  };
  const std::vector<Piece> three = {{0, "head"}, {GIB / 2, "middle"}, {GIB - 4, "tail"}};
  const Case cases[] = {
      {"file copy: data at both ends and in the middle", three, GIB, file},
      {"tree copy", three, GIB, tree},
      {"merge over an older, longer copy", three, GIB, over_older},
      {"nothing but a hole", {}, 50 * GIB, tree},
      {"a hole at the end", {{0, "only the start"}}, GIB, file},
  };
  for (const auto& c : cases) {
    TempTree t;
    fs::create_directories(t / "src");
    int fd = open((t / "src/sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    for (const auto& p : c.pieces) {
      ASSERT_EQ(pwrite(fd, p.data.data(), p.data.size(), p.at), static_cast<ssize_t>(p.data.size()));
    }
    ASSERT_EQ(ftruncate(fd, c.size), 0);
    close(fd);
    std::string copy;
    EXPECT_EQ(error_of([&] { copy = c.copy(t); }), "") << c.what;
    struct stat st;
    ASSERT_EQ(stat(copy.c_str(), &st), 0) << c.what;
    EXPECT_EQ(st.st_size, c.size) << c.what;
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << c.what << ": holes written as data";
    int in = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    for (const auto& p : c.pieces) {
      std::string got(p.data.size(), '\0');
      EXPECT_EQ(pread(in, got.data(), got.size(), p.at), static_cast<ssize_t>(got.size())) << c.what;
      EXPECT_EQ(got, p.data) << c.what << " at " << p.at;
    }
    char zero = 1;
    EXPECT_EQ(pread(in, &zero, 1, c.size / 4 + 1), 1) << c.what;
    EXPECT_EQ(zero, 0) << c.what << ": a hole reads as zeros";
    close(in);
  }
}

// A bundle of a hundred thousand named pipes must give one line, not one entry each.
TEST(TreeCopy, AListOfFailedEntriesNamesTheFirstTen) {
  struct Case {
    int pipes;
    std::string tail;  // how the error ends
  } cases[] = {{10, "source is a named pipe"}, {11, "; and 1 more"}, {25, "; and 15 more"}};
  for (const auto& c : cases) {
    TempTree t;
    make_bundle(t / "src");
    for (int i = 0; i < c.pipes; ++i) mkfifo((t / ("src/pipe" + std::to_string(i))).c_str(), 0644);
    std::string error = error_of([&] { copy_tree(t / "src", t / "dst", TreeMode::fresh); });
    EXPECT_EQ(error.rfind("copy of " + (t / "src") + " to " + (t / "dst") + " failed for " +
                              std::to_string(c.pipes) + " entries: ",
                          0),
              0u)
        << c.pipes << ": " << error;
    std::size_t named = 0;
    for (std::size_t at = error.find(" -> "); at != std::string::npos; at = error.find(" -> ", at + 1)) {
      ++named;
    }
    EXPECT_EQ(named, 10u) << c.pipes << ": " << error;
    EXPECT_EQ(error.substr(error.size() - c.tail.size()), c.tail) << c.pipes << ": " << error;
  }
}

// A copy of a tree belongs to root: it never carries a set-id bit, whoever owned the
// source (a hard link to a root-owned set-uid program in a user's bundle included).
TEST(TreeCopy, NoSetIdBitComesOut) {
  struct Case {
    const char* what;
    const char* rel;
    bool dir;
    uid_t uid;
    gid_t gid;
    mode_t mode, expected;
  } cases[] = {
      {"root's set-uid program", "Contents/MacOS/suid", false, 0, 0, 04755, 0755},
      {"root's set-gid program", "Contents/MacOS/sgid", false, 0, 0, 02755, 0755},
      {"a user's set-id program", "Contents/MacOS/user", false, 501, 501, 06755, 0755},
      {"a set-gid directory", "Contents/shared", true, 0, 0, 02775, 0775},
      {"the sticky bit stays", "Contents/sticky", true, 0, 0, 01777, 01777},
  };
  TempTree t;
  make_bundle(t / "src");
  for (const auto& c : cases) {
    const std::string path = t / "src/" + c.rel;
    if (c.dir) {
      fs::create_directories(path);
    } else {
      write_file(path, "program", 0755, past());
    }
    ASSERT_EQ(chown(path.c_str(), c.uid, c.gid), 0) << c.what;
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0) << c.what;
  }
  for (TreeMode mode : {TreeMode::fresh, TreeMode::merge}) {
    EXPECT_EQ(error_of([&] { copy_tree(t / "src", t / "dst", mode); }), "");
    for (const auto& c : cases) {
      struct stat st;
      ASSERT_EQ(lstat((t / "dst/" + c.rel).c_str(), &st), 0) << c.what;
      EXPECT_EQ(st.st_mode & 07777, c.expected) << c.what;
      EXPECT_EQ(st.st_uid, 0u) << c.what;
    }
  }
}

// What its owner mounts inside the bundle is theirs: it may never answer, or hold anything
// at all. It is not entered, and fails once as an entry.
TEST(TreeCopy, AFileSystemMountedInsideIsNotEntered) {
  TempTree t;
  make_bundle(t / "src");
  const std::string mnt = t / "src/Contents/mnt";
  fs::create_directories(mnt);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
  }
  write_file(mnt + "/inside", "theirs", 0644, past());
  std::string error = error_of([&] { copy_tree(t / "src", t / "dst", TreeMode::fresh); });
  umount2(mnt.c_str(), MNT_DETACH);
  EXPECT_EQ(error, "copy of " + (t / "src") + " to " + (t / "dst") + " failed for 1 entry: " + mnt +
                       " -> " + (t / "dst/Contents/mnt") + ": on another file system, not entered");
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / "dst/Contents/mnt")));
  EXPECT_EQ(slurp(t / "dst/Contents/Info.plist"), "plist") << "the rest is copied";
}

// Every directory of the copy carries the times its source had when the walk entered it:
// a source changed during the copy is newer than its copy, and a later merge takes the
// change.
TEST(TreeCopy, DirectoriesCarryTheTimesTheyHadWhenEntered) {
  TempTree t;
  make_bundle(t / "src");
  auto before = describe(t / "src");
  {
    OnFirstOpen change(t / "src/Contents/Info.plist", [&] {
      write_file(t / "src/added", "during the copy", 0644, past(90));
      stamp(t / "src", past(91));
    });
    if (!change.usable()) GTEST_SKIP() << "fanotify permission events not permitted here";
    EXPECT_EQ(error_of([&] { copy_tree(t / "src", t / "dst", TreeMode::fresh); }), "");
  }
  EXPECT_EQ(describe(t / "dst")[""], before[""]);
  EXPECT_NE(describe(t / "src")[""], before[""]);
}
