#include "watchdog/teardown.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "domain_hosts/domain_hosts.h"
#include "json/json.h"
#include "watchdog/bounded_io.h"
#include "watchdog/layout.h"
#include "watchdog/log.h"
#include "watchdog/run.h"
#include "watchdog/state_files.h"

namespace watchdog {

namespace {

std::function<double()> disable_clock;
std::function<void(int)> teardown_exit;

double wall_clock() {
  if (disable_clock) return disable_clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string describe(int err) {
  return std::string(std::strerror(err)) + " (errno " + std::to_string(err) + ")";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign, digits and/or a decimal point with digits, an optional exponent; a
// trailing point after digits ("5.") is taken too, as most readers of decimals do.
bool plain_decimal(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i > start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  bool whole = digits();
  bool fraction = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (!whole && !fraction) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// The number a text of seconds stands for, nearest double, overflow an infinity of its
// sign. The daemon never sets a locale, so strtod reads "." as the decimal point.
std::optional<double> text_seconds(const std::string& text) {
  const char* space = " \t\n\v\f\r";
  std::size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return std::nullopt;
  std::string body = text.substr(first, text.find_last_not_of(space) - first + 1);
  if (!plain_decimal(body)) return std::nullopt;
  return std::strtod(body.c_str(), nullptr);
}

std::optional<double> unlock_seconds(const json::Value& v) {
  if (v.is_double()) return v.as_double();
  if (v.is_bool()) return v.as_bool() ? 1.0 : 0.0;
  if (v.is_string()) return text_seconds(v.as_string());
  if (v.is_integer()) {
    // An integer is converted whole, rounded to the nearest double; one whose rounding
    // leaves the double range has no value as a time at all.
    double d = std::strtod(v.as_integer().text.c_str(), nullptr);
    if (std::isinf(d)) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

// Removes the backup tree without following any link and without recursion: one
// directory is open at a time, reached from its parent by name and left through "..",
// which must lead back to the directory it came from. Holding two or three descriptors
// and a name per level, it copes with any depth. Answers the first failure, or nullopt
// when the tree is gone (or never was).
std::optional<std::string> remove_tree(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string parent_path = slash == 0 ? "/" : path.substr(0, slash);
  std::string base = path.substr(slash + 1);

  int parent = open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    if (errno == ENOENT) return std::nullopt;
    return describe(errno) + ": " + parent_path;
  }
  int top = openat(parent, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) {
    int err = errno;
    struct stat st;
    bool link = fstatat(parent, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    close(parent);
    if (err == ENOENT) return std::nullopt;
    if (link) return std::string("a symbolic link stands in place of the directory");
    return describe(err);
  }

  struct Level {
    std::string name;  // within the level above; empty for the top
    dev_t dev;
    ino_t ino;
  };
  std::vector<Level> levels;
  auto where = [&](const std::string& name) {
    std::string p = path;
    for (std::size_t i = 1; i < levels.size(); ++i) p += "/" + levels[i].name;
    return name.empty() ? p : p + "/" + name;
  };

  struct stat st;
  fstat(top, &st);
  levels.push_back({"", st.st_dev, st.st_ino});
  DIR* dir = fdopendir(top);
  if (dir == nullptr) {
    int err = errno;
    close(top);
    close(parent);
    return describe(err) + ": " + path;
  }

  std::optional<std::string> failure;
  while (!failure) {
    int fd = dirfd(dir);
    std::string subdir;
    errno = 0;
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat es;
        is_dir = fstatat(fd, name.c_str(), &es, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(es.st_mode);
      }
      if (is_dir) {
        subdir = name;
        break;
      }
      if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        failure = describe(errno) + ": " + where(name);
        break;
      }
      errno = 0;
    }
    if (failure) break;
    if (subdir.empty() && errno != 0) {
      failure = describe(errno) + ": " + where("");
      break;
    }

    if (!subdir.empty()) {
      int child = openat(fd, subdir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat cs;
      if (child < 0 || fstat(child, &cs) != 0) {
        failure = describe(errno) + ": " + where(subdir);
        if (child >= 0) close(child);
        break;
      }
      // Another file system mounted inside the tree is not ours to empty.
      if (cs.st_dev != levels.front().dev) {
        close(child);
        failure = describe(EXDEV) + ": " + where(subdir);
        break;
      }
      DIR* next = fdopendir(child);
      if (next == nullptr) {
        failure = describe(errno) + ": " + where(subdir);
        close(child);
        break;
      }
      closedir(dir);
      dir = next;
      levels.push_back({subdir, cs.st_dev, cs.st_ino});
      continue;
    }

    // This directory is empty now.
    if (levels.size() == 1) {
      closedir(dir);
      dir = nullptr;
      if (unlinkat(parent, base.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        failure = describe(errno) + ": " + path;
      }
      break;
    }
    int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat us;
    const Level& above = levels[levels.size() - 2];
    if (up < 0 || fstat(up, &us) != 0 || us.st_dev != above.dev || us.st_ino != above.ino) {
      // The directory was moved while it was being emptied: stop rather than guess.
      failure = (up < 0 ? describe(errno) : describe(ESTALE)) + ": " + where("..");
      if (up >= 0) close(up);
      break;
    }
    DIR* next = fdopendir(up);
    if (next == nullptr) {
      failure = describe(errno) + ": " + where("..");
      close(up);
      break;
    }
    closedir(dir);
    dir = next;
    std::string emptied = levels.back().name;
    levels.pop_back();
    if (unlinkat(dirfd(dir), emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      failure = describe(errno) + ": " + where(emptied);
    }
  }
  if (dir != nullptr) closedir(dir);
  close(parent);
  return failure;
}

// Deletes one directory entry; answers 0 or the errno of the failure.
int unlink_entry(const std::string& path) { return unlink(path.c_str()) == 0 ? 0 : errno; }

void report_removal(const std::string& path, int err) {
  if (err == 0) {
    log("removed " + path);
  } else if (err != ENOENT) {
    log("could not remove " + path + ": " + describe(err));
  }
}

// The request lies in the user's own directory, where a file system of theirs may never
// answer; the deletion must not hold the teardown, whose later steps still matter.
void remove_user_file(const std::string& path) {
  auto err = std::make_shared<int>(0);
  if (run_bounded([path, err] { *err = unlink_entry(path); })) {
    report_removal(path, *err);
  } else {
    log("could not remove " + path + ": its file system did not answer in time");
  }
}

}  // namespace

bool disable_is_due(const std::optional<std::string>& state_dir) {
  if (!state_dir || state_dir->empty()) return false;
  std::optional<json::Object> request = read_state_object(*state_dir + "/disable_request.json");
  if (!request || request->empty()) return false;
  const json::Value* unlock_at = request->find("unlock_at");
  if (unlock_at == nullptr) return false;
  std::optional<double> at = unlock_seconds(*unlock_at);
  // NaN compares false, so it is never due.
  return at && wall_clock() >= *at;
}

void remove(const std::string& path) { report_removal(path, unlink_entry(path)); }

void teardown(std::optional<uid_t> uid, const std::optional<std::string>& state_dir) {
  domain_hosts::reconcile(nullptr, true, [](const std::string& line) { log(line); });
  log("Disable delay elapsed — tearing down.");
  if (uid) {
    run({"launchctl", "bootout", "gui/" + std::to_string(*uid) + "/" + std::string(AGENT_LABEL)});
  }
  remove(layout().path(SYSTEM_AGENT_PLIST));
  remove(layout().path(GUARD_PATH));
  std::string restore_dir = layout().path(RESTORE_DIR);
  if (std::optional<std::string> e = remove_tree(restore_dir)) {
    log("could not remove " + restore_dir + ": " + *e);
  }
  // An empty state directory would name "/disable_request.json"; it is no directory.
  bool has_state_dir = state_dir && !state_dir->empty();
  if (has_state_dir) remove_user_file(*state_dir + "/disable_request.json");
  remove(layout().path(SYSTEM_WATCHDOG_PLIST));
  log("Teardown complete. Booting self out.");
  // launchd stops this process on its own bootout, usually before the command returns,
  // so nothing that matters may follow it.
  run({"launchctl", "bootout", "system/" + std::string(WATCHDOG_LABEL)});
  if (teardown_exit) {
    teardown_exit(0);
  } else {
    std::exit(0);
  }
}

void set_disable_clock(std::function<double()> clock) { disable_clock = std::move(clock); }
void set_teardown_exit(std::function<void(int)> exit_fn) { teardown_exit = std::move(exit_fn); }

}  // namespace watchdog
