// What the copies carry besides bytes: extended attributes, which a copy of the bytes keeps
// as a clone keeps them (here the user namespace), counted against the tree copy's cap;
// and the move of a finished copy into its place on a volume that cannot rename
// exclusively.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "process/fd.h"
#include "test_util.h"
#include "tree_util.h"
#include "watchdog/copy.h"
#include "watchdog/copy_platform.h"

namespace {

namespace fs = std::filesystem;
using process::Fd;
using watchdog_test::past;
using watchdog_test::slurp;
using watchdog_test::TempTree;
using watchdog_test::write_file;
using Attributes = std::map<std::string, std::string>;

// "" when `dir` takes user attributes, else why not.
std::string user_xattrs_unavailable(const std::string& dir) {
  const std::string probe = dir + "/xattr-probe";
  write_file(probe, "", 0600, past());
  int rc = setxattr(probe.c_str(), "user.probe", "1", 1, 0);
  int err = errno;
  unlink(probe.c_str());
  return rc == 0 ? "" : std::string("no user attributes here: ") + std::strerror(err);
}

void set_attributes(const std::string& path, const Attributes& attrs) {
  for (const auto& [name, value] : attrs) {
    ASSERT_EQ(lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0)
        << path << " " << name << ": " << std::strerror(errno);
  }
}

Attributes attributes(const std::string& path) {
  Attributes out;
  char names[4096];
  ssize_t n = llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
    char value[4096];
    ssize_t v = lgetxattr(path.c_str(), names + i, value, sizeof value);
    out[names + i] = v < 0 ? "<unreadable>" : std::string(value, static_cast<std::size_t>(v));
  }
  return out;
}

// The byte copy is the only one on Linux (no clones); the copy of a file onto a backup that
// exists is one everywhere.
TEST(FileCopy, ExtendedAttributesOfTheUserNamespace) {
  TempTree probe;
  if (std::string why = user_xattrs_unavailable(probe.path()); !why.empty()) GTEST_SKIP() << why;
  const bool root = geteuid() == 0;
  struct Case {
    const char* what;
    Attributes src;
    std::optional<Attributes> dst;  // an existing destination's
    Attributes expected;
  } cases[] = {
      {"a new copy gets the source's",
       {{"user.a", "1"}, {"user.empty", ""}},
       std::nullopt,
       {{"user.a", "1"}, {"user.empty", ""}}},
      {"a copy overwritten in place loses those its source lacks",
       {{"user.a", "2"}},
       Attributes{{"user.a", "1"}, {"user.stale", "x"}},
       {{"user.a", "2"}}},
      {"a source without any leaves the copy none", {}, Attributes{{"user.stale", "x"}}, {}},
      // Root's own namespace, which no owner of a bundle can set, stays behind.
      {"only the user namespace",
       root ? Attributes{{"user.a", "1"}, {"trusted.t", "root's"}} : Attributes{{"user.a", "1"}},
       std::nullopt,
       {{"user.a", "1"}}},
  };
  for (const auto& c : cases) {
    TempTree t;
    write_file(t / "src", "data", 0644, past(1));
    set_attributes(t / "src", c.src);
    if (c.dst) {
      write_file(t / "dst", "old data", 0644, past(2));
      set_attributes(t / "dst", *c.dst);
    }
    EXPECT_NO_THROW(watchdog::copy_file(t / "src", t / "dst")) << c.what;
    EXPECT_EQ(slurp(t / "dst"), "data") << c.what;
    EXPECT_EQ(attributes(t / "dst"), c.expected) << c.what;
  }
}

// copy_tree_at of the directory `src` onto the new `dst`.
watchdog::TreeResult copy_tree(const std::string& src, const std::string& dst,
                               const watchdog::TreeOptions& options) {
  Fd top(open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Fd parent(open(fs::path(dst).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return watchdog::copy_tree_at(top.get(), parent.get(), fs::path(dst).filename(),
                                watchdog::TreeMode::fresh, options, src, dst);
}

// The values count as data, file after file, as the walk takes them: a bundle whose
// attributes pass the cap is stopped there like one whose bytes do, even when they were
// added once the copy had measured it, and the file being written does not stay.
TEST(TreeCopy, ExtendedAttributesComeAlongAndCountAgainstTheCap) {
  TempTree t;
  if (std::string why = user_xattrs_unavailable(t.path()); !why.empty()) GTEST_SKIP() << why;
  const Attributes attrs = {{"user.a", std::string(1000, 'a')},
                            {"user.b", std::string(1000, 'b')},
                            {"user.c", std::string(1000, 'c')}};
  // Empty files: what the copy measures before it writes is nothing.
  for (const char* name : {"one", "two"}) write_file(t / "src/Contents/" + name, "", 0644, past(1));
  struct Case {
    const char* what;
    std::uint64_t max_bytes;
    watchdog::TreeEnd end;
  } cases[] = {
      {"within the cap", watchdog::MAX_TREE_BYTES, watchdog::TreeEnd::complete},
      {"the attributes of one file within it, not those of both", 4000, watchdog::TreeEnd::stopped},
  };
  for (const auto& c : cases) {
    fs::remove_all(t / "dst");
    for (const char* name : {"one", "two"}) {
      for (const auto& [attr, value] : attrs)
        lremovexattr((t / "src/Contents/" + name).c_str(), attr.c_str());
    }
    watchdog::TreeOptions options;
    options.max_bytes = c.max_bytes;
    bool added = false;
    options.stop = [&]() -> std::string {
      for (const char* name : {"one", "two"}) {
        if (!added) set_attributes(t / "src/Contents/" + name, attrs);
      }
      added = true;
      return "";
    };
    watchdog::TreeResult r = copy_tree(t / "src", t / "dst", options);
    EXPECT_EQ(r.end, c.end) << c.what << ": " << r.error;
    int whole = 0;
    for (const char* name : {"one", "two"}) {
      const std::string copy = t / "dst/Contents/" + name;
      if (!fs::exists(fs::symlink_status(copy))) continue;
      EXPECT_EQ(attributes(copy), attrs) << c.what << ": " << name;
      ++whole;
    }
    EXPECT_EQ(whole, c.end == watchdog::TreeEnd::complete ? 2 : 1) << c.what;
    if (c.end == watchdog::TreeEnd::stopped) {
      EXPECT_NE(
          r.error.find("stopped: more than " + std::to_string(c.max_bytes) + " bytes of data"),
          std::string::npos)
          << c.what << ": " << r.error;
    }
  }
}

// What stands at `path`, not followed.
std::string entry_at(const std::string& path) {
  if (fs::is_symlink(path)) return "link: " + fs::read_symlink(path).string();
  if (fs::is_regular_file(path)) return "file: " + slurp(path);
  if (fs::is_directory(path)) return "directory";
  return fs::exists(fs::symlink_status(path)) ? "other" : "nothing";
}

// Whether this volume renames exclusively (a run under strace may refuse it, as a volume
// without VOL_CAP_INT_RENAME_EXCL does on a Mac).
bool renames_exclusively(const TempTree& t) {
  write_file(t / "probe-from", "", 0600, past());
  const int err = watchdog::copy_platform::rename_exclusive(AT_FDCWD, (t / "probe-from").c_str(),
                                                            AT_FDCWD, (t / "probe-to").c_str());
  unlink((t / "probe-from").c_str());
  unlink((t / "probe-to").c_str());
  return err != ENOTSUP;
}

// Where the volume cannot rename exclusively, a file is still moved without ever replacing
// what stands at the target, by a link; a directory cannot be, and stays where it is. Each
// case through the fallback itself and through rename_new, whichever way this volume goes.
TEST(RenameNew, WithoutAnExclusiveRename) {
  struct Case {
    const char* what;
    std::function<void(const TempTree&)> setup;  // makes t/from and whatever stands at t/to
    int fallback_err, exclusive_err;
  } cases[] = {
      {"a file to a free name",
       [](const TempTree& t) { write_file(t / "from", "ours", 0644, past()); }, 0, 0},
      {"a file onto an existing file",
       [](const TempTree& t) {
         write_file(t / "from", "ours", 0644, past());
         write_file(t / "to", "theirs", 0644, past());
       },
       EEXIST, EEXIST},
      {"a file onto a dangling link",
       [](const TempTree& t) {
         write_file(t / "from", "ours", 0644, past());
         fs::create_symlink(t / "made", t / "to");
       },
       EEXIST, EEXIST},
      {"a directory to a free name",
       [](const TempTree& t) { write_file(t / "from/inside", "ours", 0644, past()); }, ENOTSUP, 0},
  };
  TempTree probe;
  const bool exclusive = renames_exclusively(probe);
  using Move = int (*)(int, const char*, int, const char*);
  const std::pair<const char*, Move> moves[] = {
      {"fallback", watchdog::copy_platform::rename_new_by_link},
      {"rename_new", watchdog::copy_platform::rename_new},
  };
  for (const auto& [how, move] : moves) {
    for (const auto& c : cases) {
      TempTree t;
      c.setup(t);
      const std::string from = entry_at(t / "from"), to = entry_at(t / "to");
      const int expected = move == watchdog::copy_platform::rename_new && exclusive
                               ? c.exclusive_err
                               : c.fallback_err;
      EXPECT_EQ(move(AT_FDCWD, (t / "from").c_str(), AT_FDCWD, (t / "to").c_str()), expected)
          << how << ", " << c.what;
      EXPECT_EQ(entry_at(t / "to"), expected == 0 ? from : to) << how << ", " << c.what;
      EXPECT_EQ(entry_at(t / "from"), expected == 0 ? "nothing" : from) << how << ", " << c.what;
      EXPECT_FALSE(fs::exists(fs::symlink_status(t / "made"))) << how << ", " << c.what;
    }
  }
}

}  // namespace
