#include "watchdog/user.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "test_util.h"
#include "watchdog/layout.h"

namespace {

using watchdog_test::TempTree;

class ConsoleUid : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "giving the console to another owner needs root";
    watchdog::Layout l;
    l.root = tree.path();
    watchdog::set_layout(l);
    std::filesystem::create_directories(tree / "dev");
  }
  void TearDown() override { watchdog::set_layout({}); }

  std::string console() const { return tree / "dev/console"; }
  std::string file_owned_by(const std::string& rel, uid_t uid) const {
    std::string p = tree.write(rel, "");
    EXPECT_EQ(chown(p.c_str(), uid, 20), 0) << p;
    return p;
  }

  TempTree tree;
};

TEST_F(ConsoleUid, OwnerOfTheConsoleUnlessRoot) {
  struct Case {
    uid_t owner;
    std::optional<uid_t> expected;
  };
  const Case cases[] = {{501, 501}, {0, std::nullopt}, {65534, 65534}};
  for (const Case& c : cases) {
    file_owned_by("dev/console", c.owner);
    EXPECT_EQ(watchdog::console_uid(), c.expected) << "owner " << c.owner;
  }
}

TEST_F(ConsoleUid, LinkIsFollowedAndAnUnexaminablePathIsAbsent) {
  EXPECT_EQ(watchdog::console_uid(), std::nullopt) << "missing";

  // The link itself belongs to root; what it points to decides.
  std::string target = file_owned_by("ttys000", 501);
  ASSERT_EQ(symlink(target.c_str(), console().c_str()), 0);
  EXPECT_EQ(watchdog::console_uid(), 501u) << "link to a device of 501";

  unlink(target.c_str());
  EXPECT_EQ(watchdog::console_uid(), std::nullopt) << "dangling link";

  unlink(console().c_str());
  ASSERT_EQ(symlink("console", console().c_str()), 0);
  EXPECT_EQ(watchdog::console_uid(), std::nullopt) << "link loop";
}

// The user database is nss_wrapper's fixed one from tests/support/nss.
TEST(UserStateDir, HomeFromTheUserDatabase) {
  if (getenv("NSS_WRAPPER_PASSWD") == nullptr) GTEST_SKIP() << "run through ctest (nss_wrapper)";
  struct Case {
    uid_t uid;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {501, "/Users/ann/Library/Application Support/Morrowfen"},
      {502, "/Users/bob/Library/Application Support/Morrowfen"},  // home ends in "/"
      {503, "/Library/Application Support/Morrowfen"},            // home is "/"
      {504, std::nullopt},                                        // no entry
  };
  for (const Case& c : cases) {
    const watchdog::StateDir got = watchdog::user_state_dir(c.uid);
    EXPECT_EQ(got ? std::optional(got->path) : std::nullopt, c.expected) << "uid " << c.uid;
    if (got) {
      EXPECT_EQ(got->uid, c.uid) << "uid " << c.uid;
    }
  }
}

}  // namespace
