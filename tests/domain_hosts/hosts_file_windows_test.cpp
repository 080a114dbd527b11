// The Windows branch of the hosts file on real files under Wine: the path from SystemRoot,
// the C-runtime byte lock and its lock file, ReplaceFileW, and reconcile's flush command.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "domain_hosts/domain_hosts.h"
#include "file_util.h"
#include "domain_hosts/internal.h"
#include "domain_hosts/platform.h"

namespace {

namespace fs = std::filesystem;
using domain_hosts_test::slurp;
using domain_hosts_test::spit;
namespace platform = domain_hosts::platform;

const std::string USER_LINES = "127.0.0.1 localhost\n::1 localhost\n";
const std::string SECTION =
    "# BEGIN MORROWFEN DOMAINS\n0.0.0.0 blocked.example\n:: blocked.example\n"
    "# END MORROWFEN DOMAINS\n";

std::string u8(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

json::Array blocked() { return json::Array{json::Value("blocked.example")}; }

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    SetEnvironmentVariableA(name, value ? value->c_str() : nullptr);
  }
  ~ScopedEnv() { SetEnvironmentVariableA(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A temporary directory holding `hosts`, removed afterwards.
class WindowsHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("morrowfen-hosts-" + std::to_string(GetCurrentProcessId()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    hosts = dir / "hosts";
    lock = dir / "hosts.morrowfen-lock";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Files an update must not leave behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
      if (u8(e.path().filename()).starts_with(".morrowfen-"))
        found.push_back(u8(e.path().filename()));
    return found;
  }

  fs::path dir, hosts, lock;
};

TEST(WindowsHostsPath, ComesFromSystemRoot) {
  struct Case {
    std::optional<std::string> system_root;
    std::string expected;
  } cases[] = {
      {std::nullopt, "C:\\Windows\\System32\\drivers\\etc\\hosts"},
      {"C:\\Windows", "C:\\Windows\\System32\\drivers\\etc\\hosts"},
      {"D:\\WINNT", "D:\\WINNT\\System32\\drivers\\etc\\hosts"},
      {"D:\\WINNT\\", "D:\\WINNT\\System32\\drivers\\etc\\hosts"},
      {"E:\\Caf\xc3\xa9 OS", "E:\\Caf\xc3\xa9 OS\\System32\\drivers\\etc\\hosts"},
      // Empty names no directory: the built-in one, never a path relative to the drive.
      {"", "C:\\Windows\\System32\\drivers\\etc\\hosts"},
  };
  for (const Case& c : cases) {
    std::string input = c.system_root ? "\"" + *c.system_root + "\"" : "unset";
    ScopedEnv env("SystemRoot", std::nullopt);
    if (c.system_root) {
      // The wide form, so that non-ASCII text is set as UTF-8 means it.
      SetEnvironmentVariableW(L"SystemRoot", fs::path(std::u8string(
                                                 c.system_root->begin(), c.system_root->end()))
                                                 .c_str());
    }
    EXPECT_EQ(platform::default_hosts_path(), c.expected) << input;
  }
}

// apply without a path updates the hosts file under SystemRoot and locks beside it.
TEST_F(WindowsHosts, EmptyPathMeansTheHostsFileUnderSystemRoot) {
  fs::path etc = dir / "System32" / "drivers" / "etc";
  fs::create_directories(etc);
  spit(etc / "hosts", USER_LINES);
  ScopedEnv env("SystemRoot", u8(dir));

  EXPECT_TRUE(domain_hosts::apply(blocked()));
  EXPECT_EQ(slurp(etc / "hosts"), USER_LINES + SECTION);
  EXPECT_TRUE(fs::exists(etc / "hosts.morrowfen-lock"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(WindowsHosts, ReplacesContentAndLeavesNoTemporaryFile) {
  fs::path unicode_dir = dir / u8"caf\u00e9 d\u00e9j\u00e0";
  fs::create_directories(unicode_dir);
  struct Case {
    std::string name;
    fs::path hosts;
    std::string arg;  // what apply is given
  } cases[] = {
      {"absolute", hosts, u8(hosts)},
      {"forward slashes", hosts, u8(hosts.generic_u8string())},
      {"relative", hosts, "hosts"},  // resolved against the current directory
      {"non-ASCII directory", unicode_dir / "hosts", u8(unicode_dir / "hosts")},
  };
  const fs::path saved_cwd = fs::current_path();
  fs::current_path(dir);
  for (const Case& c : cases) {
    spit(c.hosts, USER_LINES);
    bool changed = false;
    EXPECT_NO_THROW(changed = domain_hosts::apply(blocked(), c.arg)) << c.name;
    EXPECT_TRUE(changed) << c.name;
    EXPECT_EQ(slurp(c.hosts), USER_LINES + SECTION) << c.name;
    EXPECT_TRUE(fs::exists(fs::path(c.hosts) += ".morrowfen-lock")) << c.name;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;

    // Back to the user's lines alone.
    EXPECT_TRUE(domain_hosts::apply({}, c.arg)) << c.name;
    EXPECT_EQ(slurp(c.hosts), USER_LINES) << c.name;
  }
  fs::current_path(saved_cwd);
}

// Temporary files of a killed run are removed by the next run, under the lock: exactly the
// files whose names have the form of a temporary file, beside the hosts file.
TEST_F(WindowsHosts, StaleTemporaryFilesAreRemovedByTheNextRun) {
  struct Entry {
    std::string name;
    bool directory, removed;
  } entries[] = {
      {".morrowfen-a1b2c3d4e5f6", false, true},   {".morrowfen-a1b2c3d4e5f", false, false},
      {".morrowfen-a1b2c3d4e5f6a", false, false}, {".morrowfen-a1b2c3d4e_f6", false, false},
      {".morrowfen-lock", false, false},          {"x.morrowfen-a1b2c3d4e5f6", false, false},
      {".morrowfen-d1r2c3d4e5f6", true, false},
  };
  fs::create_directories(dir / "sub");
  for (const auto& e : entries) {
    for (const fs::path& in : {dir, dir / "sub"}) {
      if (e.directory)
        fs::create_directory(in / e.name);
      else
        spit(in / e.name, "left over\n");
    }
  }
  spit(hosts, USER_LINES + SECTION);
  EXPECT_FALSE(domain_hosts::apply(blocked(), u8(hosts)));
  for (const auto& e : entries) {
    EXPECT_EQ(!fs::exists(dir / e.name), e.removed) << e.name;
    EXPECT_TRUE(fs::exists(dir / "sub" / e.name)) << "sub\\" << e.name;
  }
  EXPECT_EQ(slurp(hosts), USER_LINES + SECTION);
  EXPECT_TRUE(fs::exists(lock));
}

TEST_F(WindowsHosts, UnchangedContentIsNeitherWrittenNorCopied) {
  spit(hosts, USER_LINES + SECTION);
  auto written = fs::last_write_time(hosts);
  EXPECT_FALSE(domain_hosts::apply(blocked(), u8(hosts)));
  EXPECT_EQ(slurp(hosts), USER_LINES + SECTION);
  EXPECT_EQ(fs::last_write_time(hosts), written);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(lock));
}

// The lock covers the first byte, so an empty lock file gets one; content that is already
// there is someone else's business and is never written over.
TEST_F(WindowsHosts, LockFileGetsItsByteOnlyWhenEmpty) {
  struct Case {
    std::optional<std::string> before;  // nullopt: no lock file yet
    std::string after;
  } cases[] = {
      {std::nullopt, "0"},
      {"", "0"},
      {"0", "0"},
      {"held by an older version\n", "held by an older version\n"},
  };
  for (const Case& c : cases) {
    std::string input = c.before ? "\"" + *c.before + "\"" : "absent";
    fs::remove(lock);
    if (c.before) spit(lock, *c.before);
    spit(hosts, USER_LINES);
    EXPECT_TRUE(domain_hosts::apply(blocked(), u8(hosts))) << input;
    EXPECT_EQ(slurp(lock), c.after) << input;
  }
}

// A second lock attempt, from any other descriptor, fails at once with the error Windows
// gives for a locked region, and touches nothing; closing the holder releases the lock.
TEST_F(WindowsHosts, HeldLockFailsAtOnceUntilReleased) {
  spit(hosts, USER_LINES);
  {
    platform::Fd held = domain_hosts::_locked(u8(hosts));
    ASSERT_TRUE(held);
    try {
      domain_hosts::apply(blocked(), u8(hosts));
      ADD_FAILURE() << "apply succeeded while the lock was held";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::permission_denied) << e.what();
      EXPECT_NE(std::string(e.what()).find(u8(lock)), std::string::npos) << e.what();
    }
    EXPECT_THROW(domain_hosts::_locked(u8(hosts)), std::system_error);
    EXPECT_EQ(slurp(hosts), USER_LINES);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  EXPECT_TRUE(domain_hosts::apply(blocked(), u8(hosts)));
  EXPECT_EQ(slurp(hosts), USER_LINES + SECTION);
}

// The branch's own refusals before anything is written.
TEST_F(WindowsHosts, HostsPathThatIsNoRegularFileIsRefused) {
  fs::create_directories(dir / "hosts-dir");
  struct Case {
    std::string name;
    fs::path path;
    std::string message;  // "" for a system error
  } cases[] = {
      {"missing", dir / "missing", ""},
      {"directory", dir / "hosts-dir", "Hosts path must be a regular file"},
  };
  for (const Case& c : cases) {
    try {
      domain_hosts::apply(blocked(), u8(c.path));
      ADD_FAILURE() << c.name << ": no error";
    } catch (const domain_hosts::Error& e) {
      EXPECT_EQ(e.what(), c.message) << c.name;
    } catch (const std::system_error& e) {
      EXPECT_EQ(c.message, "") << c.name << ": " << e.what();
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << c.name << ": " << e.what();
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
  }
  // The lock is taken before the hosts file is looked at.
  EXPECT_TRUE(fs::exists(dir / "missing.morrowfen-lock"));
}

// A failed ReplaceFileW is reported with its Windows code and the system's text.
TEST_F(WindowsHosts, FailedReplacementCarriesTheWindowsError) {
  spit(hosts, USER_LINES);
  spit(dir / "temp", "new");
  struct Case {
    std::string name;
    fs::path replaced;
    fs::path replacement;
  } cases[] = {
      {"replaced file missing", dir / "missing", dir / "temp"},
      {"replacement file missing", hosts, dir / "gone"},
  };
  for (const Case& c : cases) {
    try {
      platform::replace(u8(c.replaced), u8(c.replacement));
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().category(), std::system_category()) << c.name << ": " << e.what();
      EXPECT_NE(e.code().value(), 0) << c.name;
      std::string text = std::system_category().message(e.code().value());
      EXPECT_NE(std::string(e.what()).find(u8(c.replaced) + ": " + text), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
  EXPECT_EQ(slurp(hosts), USER_LINES);
}

// Another program holding the hosts file open without delete sharing makes the swap fail
// after the temporary file was written: the error reaches the caller, the hosts file keeps
// its content, and the temporary file is gone.
TEST_F(WindowsHosts, ReplacementRefusedBySystemRemovesTemporaryFile) {
  spit(hosts, USER_LINES);
  HANDLE other = CreateFileW(hosts.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  try {
    domain_hosts::apply(blocked(), u8(hosts));
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().category(), std::system_category()) << e.what();
    EXPECT_NE(std::string(e.what()).find(u8(hosts)), std::string::npos) << e.what();
  }
  CloseHandle(other);
  EXPECT_EQ(slurp(hosts), USER_LINES);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // Nothing stays locked or half done: the next attempt goes through.
  EXPECT_TRUE(domain_hosts::apply(blocked(), u8(hosts)));
}

// reconcile on Windows: the hosts file under SystemRoot and the one flush command.
TEST_F(WindowsHosts, ReconcileFlushesWithIpconfig) {
  fs::path etc = dir / "System32" / "drivers" / "etc";
  fs::create_directories(etc);
  spit(etc / "hosts", USER_LINES);
  ScopedEnv env("SystemRoot", u8(dir));
  domain_hosts::_last_success = 0;
  domain_hosts::_flush_pending = false;

  std::vector<std::vector<std::string>> ran;
  std::vector<std::chrono::milliseconds> timeouts;
  domain_hosts::set_command_runner(
      [&](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
        ran.push_back(argv);
        timeouts.push_back(timeout);
        return process::Result{0, ""};
      });
  std::vector<std::string> log;
  auto rules = json::parse(
      R"([{"activeNow": true, "effectiveBlockedDomains": ["blocked.example"]}])");
  ASSERT_TRUE(rules);
  bool answer = domain_hosts::reconcile(&*rules, false,
                                        [&](const std::string& line) { log.push_back(line); });
  domain_hosts::set_command_runner({});
  domain_hosts::_last_success = 0;
  domain_hosts::_flush_pending = false;

  EXPECT_TRUE(answer);
  EXPECT_EQ(slurp(etc / "hosts"), USER_LINES + SECTION);
  EXPECT_EQ(ran, (std::vector<std::vector<std::string>>{{"ipconfig", "/flushdns"}}));
  EXPECT_EQ(timeouts, std::vector<std::chrono::milliseconds>{std::chrono::seconds(10)});
  EXPECT_EQ(log, std::vector<std::string>{"Domain hosts policy applied: 1 hostnames"});
}

}  // namespace
