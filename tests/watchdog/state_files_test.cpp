#include "watchdog/state_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "permission_hold.h"
#include "test_util.h"
#include "watchdog/service.h"

namespace {

using watchdog::MAX_STATE_FILE_BYTES;
using watchdog_test::TempTree;

std::optional<json::Value> parsed(std::string_view text) { return json::parse(text); }

TEST(ReadJson, DocumentOrAbsent) {
  struct Case {
    std::string content;
    std::optional<std::string> expected;  // json::write of the value, or absent
  };
  const Case cases[] = {
      {R"({"token": "abc"})", R"({"token": "abc"})"},
      {" \t\r\n{}\n ", "{}"},
      {"[1, 2]", "[1, 2]"},
      {"\"text\"", "\"text\""},
      {"12", "12"},
      {"null", std::nullopt},  // null is the same as no file
      {"", std::nullopt},
      {"{\"token\": \"abc\"", std::nullopt},  // caught half-written
      {"{} {}", std::nullopt},                // valid JSON followed by more text
      {"{} x", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},                                     // byte-order mark
      {"{\"token\": \"\xFF\xFE\"}", std::nullopt},                          // not UTF-8
      {std::string(100000, '[') + std::string(100000, ']'), std::nullopt},  // too deep
  };
  TempTree tree;
  for (const Case& c : cases) {
    std::string path = tree.write("f.json", c.content);
    std::optional<json::Value> v = watchdog::read_json(path, geteuid());
    std::optional<std::string> got;
    if (v) got = json::write(*v);
    EXPECT_EQ(got, c.expected) << c.content.substr(0, 40);
  }
}

// The size limit counts bytes of the file, both at and just past the edge.
TEST(ReadJson, SizeLimit) {
  TempTree tree;
  auto padded = [](std::size_t size) {
    std::string s = "{}";
    s.append(size - s.size(), ' ');
    return s;
  };
  EXPECT_TRUE(watchdog::read_json(tree.write("at", padded(MAX_STATE_FILE_BYTES)), geteuid()))
      << "exactly at the limit";
  EXPECT_FALSE(watchdog::read_json(tree.write("over", padded(MAX_STATE_FILE_BYTES + 1)), geteuid()))
      << "one byte over";
}

// Whatever the user puts in a state file's place, the read ends at once with absent and
// without reading more than the limit. A failure here shows as a hang or a huge
// allocation, caught by the test time-out and the sanitizers.
TEST(ReadJson, HostileFilesAreAbsent) {
  TempTree tree;
  std::vector<std::string> paths;

  std::string fifo = tree / "fifo.json";  // no writer: a blocking open would never return
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  paths.push_back(fifo);

  for (const char* target : {"/dev/null", "/dev/zero", "/dev/urandom", "/proc/self/mem"}) {
    std::string link = tree / (std::string("link") + std::to_string(paths.size()));
    ASSERT_EQ(symlink(target, link.c_str()), 0) << target;
    paths.push_back(link);
  }

  std::string sparse = tree.write("sparse.json", "{}");
  ASSERT_EQ(truncate(sparse.c_str(), 100 * 1000 * 1000), 0);
  paths.push_back(sparse);

  std::string dir = tree / "dir.json";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  paths.push_back(dir);

  paths.push_back(tree / "missing.json");
  paths.push_back(tree / "missing/below.json");
  paths.push_back(tree.write("file", "{}") + "/below.json");  // a file as a directory

  std::string dangling = tree / "dangling.json";
  ASSERT_EQ(symlink("nowhere", dangling.c_str()), 0);
  paths.push_back(dangling);

  if (geteuid() != 0) {  // root reads whatever the mode says
    std::string unreadable = tree.write("unreadable.json", "{}");
    ASSERT_EQ(chmod(unreadable.c_str(), 0), 0);
    paths.push_back(unreadable);
  }

  for (const std::string& p : paths) {
    EXPECT_FALSE(watchdog::read_json(p, geteuid())) << p;
  }
}

// Root may open any file, but a state file says something only as the user's own: a name in
// their directory that leads to a file of someone else's (root's, another user's), however
// it leads there, reads as absent, and nothing of that file comes back. A link to a file of
// the user's own elsewhere is theirs to make and counts.
TEST(ReadJson, OnlyARegularFileOfTheUsersOwnCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "files of other users need root";
  const uid_t ann = 501;
  TempTree tree;
  const std::string doc = R"({"token": "secret", "device_id": "secret-device"})";
  const std::string roots = tree.write_user("root-only/secret.json", doc, 0);
  ASSERT_EQ(chmod(roots.c_str(), 0600), 0);
  const std::string anns = tree.write_user("elsewhere/mine.json", doc, ann);
  const std::string bobs = tree.write_user("elsewhere/bob.json", doc, 502);
  struct Case {
    const char* name;
    std::string path;
    bool present;
  };
  auto symbolic = [&](const char* name, const std::string& target) {
    const std::string link = tree / name;
    EXPECT_EQ(symlink(target.c_str(), link.c_str()), 0) << name;
    return link;
  };
  auto hard = [&](const char* name, const std::string& target) {
    const std::string link = tree / name;
    EXPECT_EQ(::link(target.c_str(), link.c_str()), 0) << name;
    return link;
  };
  const Case cases[] = {
      {"her own file", tree.write_user("own.json", doc, ann), true},
      {"a link to her own file elsewhere", symbolic("link-own.json", anns), true},
      {"root's file in her directory", tree.write_user("roots.json", doc, 0), false},
      {"another user's file", tree.write_user("bobs.json", doc, 502), false},
      {"a link to a root-only file", symbolic("link-root.json", roots), false},
      {"a link to a link to a root-only file",
       symbolic("link-link.json", symbolic("link-root2.json", roots)), false},
      {"a hard link to a root-only file", hard("hard-root.json", roots), false},
      {"a link to another user's file", symbolic("link-bob.json", bobs), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(watchdog::read_json(c.path, ann).has_value(), c.present) << c.name;
    EXPECT_EQ(watchdog::read_state_object(c.path, ann).has_value(), c.present) << c.name;
  }
  // The same names through session.json and device.json of her state directory.
  for (const Case& c : cases) {
    TempTree dir;
    ASSERT_EQ(symlink(c.path.c_str(), (dir / "session.json").c_str()), 0) << c.name;
    ASSERT_EQ(symlink(c.path.c_str(), (dir / "device.json").c_str()), 0) << c.name;
    std::optional<json::Value> token = watchdog::session_token({ann, dir.path()});
    EXPECT_EQ(token.has_value(), c.present) << c.name;
    EXPECT_EQ(watchdog::device_id({ann, dir.path()}).has_value(), c.present) << c.name;
  }
}

// The look at the path before the open is only a look: what is read is judged by the file
// that was opened. Here the user's own file becomes root's and private while its open waits,
// as the file a link leads to does when its owner flips the link between her file and a
// root-only one in that moment: nothing of it comes back.
TEST(ReadJson, TheOpenedFileIsWhatCounts) {
  if (geteuid() != 0) GTEST_SKIP() << "files of other users need root";
  const uid_t ann = 501;
  TempTree tree;
  const std::string path = tree.write_user("session.json", R"({"token": "secret"})", ann);
  std::optional<json::Value> got;
  {
    watchdog_test::OnFirstOpen flip(path, [&] {
      if (chown(path.c_str(), 0, 0) != 0 || chmod(path.c_str(), 0600) != 0) {
        ADD_FAILURE() << "could not give " << path << " to root";
      }
    });
    if (!flip.usable()) GTEST_SKIP() << "fanotify permission events not permitted here";
    got = watchdog::read_json(path, ann);
    EXPECT_EQ(flip.events(), 1);
  }
  EXPECT_FALSE(got) << json::write(*got);
}

TEST(ReadJson, LinkToARegularFileIsFollowed) {
  TempTree tree;
  std::string target = tree.write("real.json", R"({"a": 1})");
  std::string link = tree / "link.json";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(watchdog::read_json(link, geteuid()), parsed(R"({"a": 1})"));
}

TEST(ReadStateObject, OnlyAnObjectCounts) {
  struct Case {
    std::string content;
    bool present;
  };
  const Case cases[] = {
      {"{}", true},    {R"({"x": null})", true}, {"null", false}, {"[]", false},
      {"[{}]", false}, {"\"{}\"", false},        {"1", false},    {"0.5", false},
      {"true", false}, {"false", false},
  };
  TempTree tree;
  for (const Case& c : cases) {
    EXPECT_EQ(watchdog::read_state_object(tree.write("s.json", c.content), geteuid()).has_value(),
              c.present)
        << c.content;
  }
}

// session.json and device.json share one reading; each test names the file it writes.
class StateDir : public ::testing::Test {
 protected:
  TempTree tree;
};

TEST_F(StateDir, SessionTokenOnlyWhenTruthy) {
  struct Case {
    std::string content;
    std::optional<std::string> token;  // header_text of the token, or absent
  };
  const Case cases[] = {
      {R"({"token": "abc"})", "abc"},
      {R"({"token": " padded "})", " padded "},
      {R"({"token": 42})", "42"},
      {R"({"token": -7})", "-7"},
      {R"({"token": 123456789012345678901234567890})", "123456789012345678901234567890"},
      {R"({"token": "first", "token": "second"})", "second"},  // last duplicate wins
      {R"({"token": "", "token": "late"})", "late"},
      {R"({"token": "early", "token": ""})", std::nullopt},
      {R"({"token": ""})", std::nullopt},
      {R"({"token": 0})", std::nullopt},
      {R"({"token": 0.0})", std::nullopt},
      {R"({"token": -0.0})", std::nullopt},
      {R"({"token": 0e5})", std::nullopt},
      {R"({"token": false})", std::nullopt},
      {R"({"token": null})", std::nullopt},
      {R"({"token": []})", std::nullopt},
      {R"({"token": {}})", std::nullopt},
      {R"({"Token": "abc"})", std::nullopt},  // names are case-sensitive
      {R"({})", std::nullopt},
      {R"([{"token": "abc"}])", std::nullopt},
      {R"({"token": "abc")", std::nullopt},
  };
  for (const Case& c : cases) {
    tree.write_user("session.json", c.content);
    std::optional<json::Value> v =
        watchdog::session_token({watchdog_test::state_user(), tree.path()});
    std::optional<std::string> got;
    if (v) got = watchdog::header_text(*v);
    EXPECT_EQ(got, c.token) << c.content;
  }
}

TEST_F(StateDir, DeviceIdOnlyWhenTruthy) {
  struct Case {
    std::string content;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"device_id": "dev-1", "token": "x"})", "dev-1"},
      {R"({"device_id": 9})", "9"},
      {R"({"device_id": ""})", std::nullopt},
      {R"({"device_id": false})", std::nullopt},
      {R"({"id": "dev-1"})", std::nullopt},
  };
  for (const Case& c : cases) {
    tree.write_user("device.json", c.content);
    std::optional<json::Value> v = watchdog::device_id({watchdog_test::state_user(), tree.path()});
    std::optional<std::string> got;
    if (v) got = watchdog::header_text(*v);
    EXPECT_EQ(got, c.id) << c.content;
  }
}

TEST_F(StateDir, MissingDirectoryOrFilesGiveNothing) {
  EXPECT_FALSE(watchdog::session_token({watchdog_test::state_user(), tree.path()}))
      << "no session.json";
  EXPECT_FALSE(watchdog::device_id({watchdog_test::state_user(), tree.path()})) << "no device.json";
  // Each key is read from its own file only.
  tree.write_user("session.json", R"({"device_id": "dev-1"})");
  tree.write_user("device.json", R"({"token": "abc"})");
  EXPECT_FALSE(watchdog::session_token({watchdog_test::state_user(), tree.path()}))
      << "token in the wrong file";
  EXPECT_FALSE(watchdog::device_id({watchdog_test::state_user(), tree.path()}))
      << "device id in the wrong file";
  EXPECT_FALSE(watchdog::session_token({watchdog_test::state_user(), tree / "absent"}))
      << "no state directory";
}

}  // namespace
