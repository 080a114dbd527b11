// The Windows process runner, exercised against a real child program (windows_child.exe,
// built beside this test) so that quoting is checked by the parser the child really uses.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "file_util.h"
#include "process/process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using domain_hosts_test::slurp;

fs::path self_dir() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return fs::path(buf).parent_path();
}

// UTF-8 text of a path (C++20's u8string is a different type).
std::string u8(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::string child() { return u8(self_dir() / "windows_child.exe"); }

// The runner for a child that starts on Windows. Under Wine a new process now and then
// dies in Wine's own start-up, before any of its code runs, and CreateProcess then fails
// with ERROR_INTERNAL_ERROR; that start is tried again, at most twice. No fault of the
// runner gives that code.
bool wine_failed_to_start(const std::string& error) {
  if (!error.ends_with(" (error " + std::to_string(ERROR_INTERNAL_ERROR) + ")")) return false;
  std::fprintf(stderr, "started again after: %s\n", error.c_str());
  return true;
}

process::Result run_child(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout) {
  process::Result r = process::run(argv, timeout);
  for (int retry = 0; retry < 2 && wine_failed_to_start(r.error); ++retry) {
    r = process::run(argv, timeout);
  }
  return r;
}

// The same through run_capturing.
process::Captured capture_child(const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout, std::size_t cap) {
  process::Captured r = process::run_capturing(argv, timeout, cap);
  for (int retry = 0; retry < 2 && wine_failed_to_start(r.result.error); ++retry) {
    r = process::run_capturing(argv, timeout, cap);
  }
  return r;
}

class ProcessWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("morrowfen-process-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(ProcessWindows, ChildSeesEveryArgumentExactlyAsGiven) {
  const std::vector<std::string> cases[] = {
      {"plain"},
      {""},
      {"two words", "tab\there"},
      {"say \"hi\""},
      {"\""},
      {"trailing\\"},
      {"trailing space\\"},
      {"C:\\Windows\\System32\\drivers\\etc\\hosts"},
      {"\\\\server\\share\\"},
      {"back\\\\\"quote"},
      {"\\\"", "\\\\\"", "a\\\\b c"},
      {"%PATH%", "a&b|c", "^x", "<in", ">out", "(x)", "!bang!"},
      {"/flushdns"},
      {"new\nline", "\v"},
      {"caf\xc3\xa9 \xe2\x82\xac"},
      {"", "", "x", ""},
  };
  for (const auto& args : cases) {
    std::string input;
    for (const auto& a : args) input += "[" + a + "]";
    fs::path out = dir_ / "argv.bin";
    std::vector<std::string> argv{child(), "args", u8(out)};
    argv.insert(argv.end(), args.begin(), args.end());
    process::Result r = run_child(argv, 60s);
    ASSERT_EQ(r.error, "") << input;
    ASSERT_EQ(r.status, 0) << input;
    std::string expected;
    for (const auto& a : args) expected += a + '\0';
    EXPECT_EQ(slurp(out), expected) << input;
  }
}

TEST_F(ProcessWindows, ExitStatusIsReturnedUnchanged) {
  for (unsigned long code : {0UL, 1UL, 2UL, 37UL, 255UL, 256UL, 0xC0000005UL}) {
    process::Result r = run_child({child(), "exit", std::to_string(code)}, 60s);
    EXPECT_EQ(r.error, "") << code;
    EXPECT_EQ(static_cast<unsigned long>(static_cast<DWORD>(r.status)), code) << code;
  }
}

TEST_F(ProcessWindows, ProgramThatCannotBeStartedGivesAnErrorNamingIt) {
  const std::string cases[] = {
      "morrowfen-no-such-program",
      u8(dir_ / "missing.exe"),
      u8(dir_),  // a directory
  };
  for (const std::string& program : cases) {
    process::Result r = process::run({program, "x"}, 60s);
    EXPECT_NE(r.status, 0) << program;
    EXPECT_NE(r.error.find("cannot start " + program + ": "), std::string::npos)
        << program << ": " << r.error;
    // The system's own text, not just a bare number.
    EXPECT_NE(r.error.find("(error "), std::string::npos) << program << ": " << r.error;
  }
}

// A bare name is looked up on PATH, with ".exe" supplied, and never in the current
// directory, where anyone able to write there could plant a program of that name.
TEST_F(ProcessWindows, BareNameIsFoundOnPathOnly) {
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const fs::path saved_cwd = fs::current_path();
  struct Case {
    bool dir_on_path;
    bool cwd_is_dir;
    bool runs;
  } cases[] = {{true, false, true}, {false, true, false}, {false, false, false}};
  for (const Case& c : cases) {
    std::string input = std::string("on PATH ") + (c.dir_on_path ? "yes" : "no") + ", cwd " +
                        (c.cwd_is_dir ? "yes" : "no");
    std::string path = c.dir_on_path ? u8(self_dir()) + ";" + saved_path : saved_path;
    SetEnvironmentVariableA("PATH", path.c_str());
    fs::current_path(c.cwd_is_dir ? self_dir() : dir_);
    process::Result r = run_child({"windows_child", "exit", "9"}, 60s);
    SetEnvironmentVariableA("PATH", saved_path.c_str());
    fs::current_path(saved_cwd);
    if (c.runs) {
      EXPECT_EQ(r.error, "") << input;
      EXPECT_EQ(r.status, 9) << input;
    } else {
      EXPECT_NE(r.error, "") << input;
      EXPECT_NE(r.status, 0) << input;
    }
  }
}

TEST_F(ProcessWindows, ChildStillRunningAtTheTimeOutIsTerminatedBeforeRunReturns) {
  fs::path pid_file = dir_ / "pid.txt";
  process::Result r = run_child({child(), "sleep", u8(pid_file)}, 1500ms);
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.error, child() + " sleep " + u8(pid_file) + " timed out after 1.5 seconds");

  std::string pid_text = slurp(pid_file);
  ASSERT_FALSE(pid_text.empty()) << "the child never started";
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, std::stoul(pid_text));
  if (h != nullptr) {
    // Still known to the system only as a handle we could open: it must have ended.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    CloseHandle(h);
  }
}

// What the child started goes with it: a time-out ends the whole job, not only the process
// that run started.
TEST_F(ProcessWindows, GrandchildDoesNotOutliveTheTimeOut) {
  fs::path pid_file = dir_ / "grandchild.txt";
  process::Result r = run_child({child(), "spawn", u8(pid_file)}, 3000ms);
  EXPECT_NE(r.error, "");

  std::string pid_text = slurp(pid_file);
  ASSERT_FALSE(pid_text.empty()) << "the grandchild never started";
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, std::stoul(pid_text));
  if (h != nullptr) {
    // Termination may take a moment to complete; one that never comes shows as a time-out.
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0) << "the grandchild lives on";
    CloseHandle(h);
  }
}

// Only the standard handles pass to the child: an inheritable handle of ours (a lock file,
// say) must not stay open in a program that may outlive the caller's lock.
TEST_F(ProcessWindows, ChildInheritsNoOtherHandle) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE h = CreateFileW((dir_ / "held-by-parent").c_str(), GENERIC_WRITE, 0, &inherit, CREATE_ALWAYS,
                         0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  process::Result r = run_child(
      {child(), "handle", std::to_string(reinterpret_cast<std::uintptr_t>(h)), "held-by-parent"}, 60s);
  CloseHandle(h);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.status, 0) << "the child holds the handle";
}

// run_capturing keeps the first bytes of the child's standard output up to the cap and
// reads the rest away, so that a child that writes more than a pipe holds still ends.
TEST_F(ProcessWindows, CapturedOutputIsKeptUpToTheCap) {
  struct Case {
    unsigned long written;
    std::size_t cap;
    std::size_t kept;
    bool cut;
  } cases[] = {{0, 64, 0, false}, {10, 64, 10, false}, {64, 64, 64, false}, {300000, 65536, 65536, true}};
  for (const Case& c : cases) {
    process::Captured r = capture_child({child(), "write", std::to_string(c.written)}, 60s, c.cap);
    EXPECT_EQ(r.result.error, "") << c.written;
    EXPECT_EQ(r.result.status, 7) << c.written;
    EXPECT_EQ(r.output, std::string(c.kept, 'x')) << c.written;
    EXPECT_EQ(r.cut, c.cut) << c.written;
  }
}

}  // namespace
