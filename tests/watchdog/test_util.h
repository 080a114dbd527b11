// Small fixtures shared by the daemon's in-process tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace watchdog_test {

// The console user of the fixtures, whose state files count only when they are hers: ann,
// uid 501 in the test user database, to whom root gives them. A run without root writes
// them as itself and stands in for her with its own uid.
inline uid_t state_user() { return geteuid() == 0 ? 501 : geteuid(); }

// Whether the user database is the test one (tests/support/nss, served by nss_wrapper),
// which the hosted macOS runner lacks: bob is uid 502 there.
inline bool test_user_database() {
  const struct passwd* bob = getpwnam("bob");
  return bob != nullptr && bob->pw_uid == 502;
}

// A fresh directory under the test's temporary directory, removed with everything in it.
class TempTree {
 public:
  TempTree() {
    std::string tmpl = ::testing::TempDir() + "watchdog_testXXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  // Writes `content` at `rel`, creating the directories above it; answers the full path.
  std::string write(std::string_view rel, std::string_view content) const {
    std::string full = *this / rel;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::ofstream(full, std::ios::binary | std::ios::trunc) << content;
    return full;
  }

  // write(), and the file given to `owner`: a user state file counts only as its user's own.
  std::string write_user(std::string_view rel, std::string_view content,
                         uid_t owner = state_user()) const {
    std::string full = write(rel, content);
    if (owner != geteuid() && chown(full.c_str(), owner, static_cast<gid_t>(-1)) != 0) {
      ADD_FAILURE() << "chown " << full << " to " << owner << " failed";
    }
    return full;
  }

 private:
  std::string path_;
};

// While alive, standard output (fd 1) goes to a temporary file; what the code under test
// wrote through it is read back with text(), lines() or messages().
class StdoutCapture {
 public:
  StdoutCapture() {
    std::string tmpl = ::testing::TempDir() + "stdoutXXXXXX";
    fd_ = mkostemp(tmpl.data(), O_CLOEXEC);
    path_ = tmpl;
    saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    fflush(stdout);
    dup2(fd_, STDOUT_FILENO);
  }
  ~StdoutCapture() {
    restore();
    close(fd_);
    unlink(path_.c_str());
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The messages of the daemon's log lines, without "[{ts}] watchdog: ".
  std::vector<std::string> messages() const {
    static const std::regex prefix(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] watchdog: )");
    std::vector<std::string> out;
    for (const std::string& line : lines()) out.push_back(std::regex_replace(line, prefix, ""));
    return out;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

}  // namespace watchdog_test
