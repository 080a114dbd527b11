// Building, describing and removing small directory trees for the copy and backup tests.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace watchdog_test {

// Times that reading does not move: an access time ahead of now and of the change time
// keeps relatime from touching it, so a tree can be read before and after a copy.
inline struct timespec past(long nsec = 123456789) { return {1600000000, nsec}; }
inline struct timespec ahead(long nsec = 987654321) { return {time(nullptr) + 86400, nsec}; }

// Sets the access and modification times of `path` itself (a link is not followed).
inline void stamp(const std::string& path, struct timespec mtime, struct timespec atime = ahead()) {
  struct timespec t[2] = {atime, mtime};
  if (utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW) != 0) {
    ADD_FAILURE() << "utimensat " << path << ": " << std::strerror(errno);
  }
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string ns(const struct timespec& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld.%09ld", static_cast<long long>(t.tv_sec), t.tv_nsec);
  return buf;
}

// Writes a file with its parents, its permission bits and modification time.
inline void write_file(const std::string& path, const std::string& content, mode_t mode,
                       struct timespec mtime) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  chmod(path.c_str(), mode);
  stamp(path, mtime);
}

// A small bundle: files of several modes, an empty directory, a relative link to a
// directory and a dangling absolute link, every entry with its own nanosecond times.
inline void make_bundle(const std::string& b) {
  write_file(b + "/Contents/Info.plist", "plist", 0644, past(1));
  write_file(b + "/Contents/MacOS/App", "binary", 0755, past(2));
  write_file(b + "/Contents/Resources/data", "data", 0600, past(3));
  std::filesystem::create_directories(b + "/Contents/Resources/empty");
  chmod((b + "/Contents/Resources/empty").c_str(), 0700);
  std::filesystem::create_symlink("Contents", b + "/Current");
  std::filesystem::create_symlink("/nonexistent/target", b + "/Contents/dangling");
  stamp(b + "/Current", past(4), ahead(4));
  stamp(b + "/Contents/dangling", past(5), ahead(5));
  stamp(b + "/Contents/Resources/empty", past(6));
  stamp(b + "/Contents/Resources", past(7));
  stamp(b + "/Contents/MacOS", past(8));
  chmod((b + "/Contents").c_str(), 0751);
  stamp(b + "/Contents", past(9));
  stamp(b, past(10));
}

// One line per entry below `root` (not followed): kind, permission bits, both times, and
// the content of a file or the target of a link. Equal descriptions are equal trees as far
// as the copies promise to carry them.
inline std::map<std::string, std::string> describe(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::vector<std::string> todo{""};
  while (!todo.empty()) {
    std::string rel = todo.back();
    todo.pop_back();
    std::string full = rel.empty() ? root : root + "/" + rel;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) {
      out[rel] = std::string("lstat: ") + std::strerror(errno);
      continue;
    }
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    std::string line;
    if (S_ISLNK(st.st_mode)) {
      line = "link -> " + fs::read_symlink(full).string();
    } else if (S_ISDIR(st.st_mode)) {
      line = std::string("dir ") + mode;
      for (const auto& e : fs::directory_iterator(full)) {
        todo.push_back(rel.empty() ? e.path().filename().string()
                                   : rel + "/" + e.path().filename().string());
      }
    } else if (S_ISREG(st.st_mode)) {
      line = std::string("file ") + mode + " \"" + slurp(full) + "\"";
    } else {
      line = std::string("other ") + mode;
    }
    // Linux links always show 0777 and are left out of the bits.
    out[rel] = line + " m=" + ns(st.st_mtim) + " a=" + ns(st.st_atim);
  }
  return out;
}

// Moves the access time of every entry of `root`, itself included, ahead (keeping its
// modification time), so that describing the tree no longer changes it.
inline void freeze_atimes(const std::string& root) {
  for (const auto& [rel, line] : describe(root)) {
    std::string full = rel.empty() ? root : root + "/" + rel;
    struct stat st;
    if (lstat(full.c_str(), &st) == 0) stamp(full, st.st_mtim);
  }
}

// Removes a tree of any depth (std::filesystem::remove_all gives up below PATH_MAX) by
// lifting each directory's single subdirectory "d" up to the top before removing it.
inline void remove_deep(const std::string& root) {
  int top = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return;
  for (;;) {
    int d = openat(top, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (d < 0) break;
    DIR* dir = fdopendir(dup(d));
    std::vector<std::string> names;
    while (struct dirent* e = readdir(dir)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "d") names.push_back(n);
    }
    closedir(dir);
    for (const auto& n : names) unlinkat(d, n.c_str(), 0);
    bool deeper = renameat(d, "d", top, "lifted") == 0;
    close(d);
    unlinkat(top, "d", AT_REMOVEDIR);
    if (!deeper || renameat(top, "lifted", top, "d") != 0) break;
  }
  close(top);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace watchdog_test
