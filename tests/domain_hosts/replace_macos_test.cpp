// The macOS replacement branch, run on Linux against the fcopyfile stand-in installed as
// ROOT/usr/lib/libSystem.B.dylib (DOMAIN_HOSTS_HELPERS names the directory of the built
// copyfile_standin.so).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "domain_hosts/domain_hosts.h"
#include "domain_hosts/internal.h"
#include "file_util.h"

namespace {

namespace fs = std::filesystem;
using domain_hosts_test::slurp;

const std::string USER_LINES = "127.0.0.1 localhost\n";

class MacosReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* helpers = std::getenv("DOMAIN_HOSTS_HELPERS");
    if (helpers == nullptr) GTEST_SKIP() << "DOMAIN_HOSTS_HELPERS not set";
    const std::string standin = std::string(helpers) + "/copyfile_standin.so";
    std::string tmpl = (fs::temp_directory_path() / "macos-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    fs::create_directories(root / "usr/lib");
    fs::create_directories(root / "etc");
    fs::copy_file(standin, root / "usr/lib/libSystem.B.dylib");
    hosts = root / "etc/hosts";
    std::ofstream(hosts, std::ios::binary) << USER_LINES;
    ASSERT_EQ(chown(hosts.c_str(), 501, 20), 0);
    ASSERT_EQ(chmod(hosts.c_str(), 0644), 0);
    ASSERT_EQ(setxattr(hosts.c_str(), "user.origin", "admin", 5, 0), 0);
    domain_hosts::set_system_root(root.string());
  }
  void TearDown() override {
    unsetenv("COPYFILE_STANDIN_ERRNO");
    domain_hosts::set_system_root("");
    if (root.empty()) return;
    for (const auto& e : fs::directory_iterator(root / "etc")) set_flags(e.path(), 0);
    fs::remove_all(root);
  }

  // The file flags (chattr's) of `path`; -1 where it has none to show.
  static int flags_of(const fs::path& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC), flags = 0;
    if (fd < 0) return -1;
    int rc = ioctl(fd, FS_IOC_GETFLAGS, &flags);
    close(fd);
    return rc == 0 ? flags : -1;
  }
  // Answers errno, 0 on success.
  static int set_flags(const fs::path& path, int flags) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    int rc = ioctl(fd, FS_IOC_SETFLAGS, &flags);
    int err = rc == 0 ? 0 : errno;
    close(fd);
    return err;
  }

  bool leftovers() const {
    for (const auto& e : fs::directory_iterator(root / "etc"))
      if (e.path().filename().string().starts_with(".morrowfen-")) return true;
    return false;
  }

  fs::path root, hosts;
};

const json::Array BLOCKED{json::Value("blocked.example")};

TEST_F(MacosReplace, CopyfileCarriesTheMetadataOver) {
  // A time long past, which the replaced file must not keep: the change would not show.
  const struct timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, hosts.c_str(), old_times, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(domain_hosts::apply(BLOCKED));
  EXPECT_NE(slurp(hosts).find("0.0.0.0 blocked.example\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(lstat(hosts.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 501u);
  EXPECT_EQ(st.st_gid, 20u);
  // This branch copies no attributes itself: only fcopyfile, from the hosts file onto the
  // temporary file, can have carried this one over.
  char value[8] = {};
  EXPECT_EQ(getxattr(hosts.c_str(), "user.origin", value, sizeof value), 5);
  EXPECT_GT(st.st_mtim.tv_sec, old_times[1].tv_sec) << "the old modification time came along";
  EXPECT_FALSE(leftovers());
}

// The hosts file's flags stay with it: a flag such as chattr +d does not come to the new
// file, and a hosts file that its administrator locked (chattr +i here, chflags schg on a
// Mac) is left as it is, the update failing at the swap, with no temporary file locked
// beside it for good.
TEST_F(MacosReplace, FileFlagsStayWithTheOldFile) {
  struct Case {
    const char* what;
    int flags;
    int err;  // of the update; 0: replaced
  } cases[] = {
      {"no dump (chattr +d)", FS_NODUMP_FL, 0},
      {"immutable (chattr +i)", FS_IMMUTABLE_FL, EPERM},
  };
  std::vector<std::string> not_made;
  for (const auto& c : cases) {
    std::ofstream(hosts, std::ios::binary | std::ios::trunc) << USER_LINES;
    if (int err = set_flags(hosts, c.flags)) {
      not_made.push_back(std::string(c.what) + ": " + std::strerror(err));
      continue;
    }
    int code = 0;
    try {
      EXPECT_TRUE(domain_hosts::apply(BLOCKED)) << c.what;
    } catch (const std::system_error& e) {
      code = e.code().value();
    }
    EXPECT_EQ(code, c.err) << c.what;
    EXPECT_FALSE(leftovers()) << c.what;
    if (c.err == 0) {
      EXPECT_NE(slurp(hosts), USER_LINES) << c.what;
      EXPECT_EQ(flags_of(hosts) & (FS_NODUMP_FL | FS_IMMUTABLE_FL), 0) << c.what;
    } else {
      EXPECT_EQ(slurp(hosts), USER_LINES) << c.what;
      EXPECT_EQ(flags_of(hosts) & c.flags, c.flags) << c.what;
    }
    set_flags(hosts, 0);
  }
  if (!not_made.empty()) {
    GTEST_SKIP() << "flags not settable here: " << ::testing::PrintToString(not_made);
  }
}

TEST_F(MacosReplace, FailuresLeaveTheFileUntouched) {
  struct Case {
    std::string name;
    int copyfile_errno;  // 0: no library at all
    std::string text;
  } cases[] = {
      {"fcopyfile fails with EACCES", EACCES, "Could not preserve hosts metadata"},
      {"fcopyfile fails with ENOSPC", ENOSPC, "Could not preserve hosts metadata"},
      {"library missing", 0, "libSystem.B.dylib"},
  };
  for (const auto& c : cases) {
    if (c.copyfile_errno != 0) {
      setenv("COPYFILE_STANDIN_ERRNO", std::to_string(c.copyfile_errno).c_str(), 1);
    } else {
      unsetenv("COPYFILE_STANDIN_ERRNO");
      fs::remove(root / "usr/lib/libSystem.B.dylib");
    }
    std::string what = "no error";
    int code = 0;
    try {
      domain_hosts::apply(BLOCKED);
    } catch (const std::system_error& e) {
      what = e.what();
      code = e.code().value();
    } catch (const std::exception& e) {
      what = e.what();
    }
    EXPECT_NE(what.find(c.text), std::string::npos) << c.name << ": " << what;
    EXPECT_EQ(code, c.copyfile_errno) << c.name;
    EXPECT_EQ(slurp(hosts), USER_LINES) << c.name;
    EXPECT_FALSE(leftovers()) << c.name;
  }
}

// A symbolic link planted at the temporary name, once the temporary file is closed, gets
// none of the hosts file's metadata and does not take the hosts file's place.
TEST_F(MacosReplace, LinkPlantedAtTheTemporaryNameGetsNothing) {
  const fs::path victim = root / "victim";
  std::ofstream(victim, std::ios::binary) << "another user's file\n";
  ASSERT_EQ(chown(victim.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  std::string planted;
  domain_hosts::set_step_hook([&](std::string_view step) {
    if (step != "temporary closed") return;
    for (const auto& e : fs::directory_iterator(root / "etc"))
      if (e.path().filename().string().starts_with(".morrowfen-")) planted = e.path().string();
    fs::rename(planted, root / "moved");
    fs::create_symlink(victim, planted);
  });
  std::string what = "no error";
  try {
    domain_hosts::apply(BLOCKED);
  } catch (const std::exception& e) {
    what = e.what();
  }
  domain_hosts::set_step_hook({});
  EXPECT_EQ(what, "Hosts file changed concurrently; retrying next refresh");
  ASSERT_FALSE(planted.empty());
  struct stat st;
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_LT(getxattr(victim.c_str(), "user.origin", nullptr, 0), 0);
  EXPECT_EQ(slurp(hosts), USER_LINES);
  EXPECT_TRUE(fs::is_symlink(planted));  // not ours to remove
}

}  // namespace
