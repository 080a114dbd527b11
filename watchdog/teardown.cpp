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
#include "watchdog/backups.h"
#include "watchdog/bounded_io.h"
#include "watchdog/layout.h"
#include "watchdog/log.h"
#include "watchdog/remove_tree.h"
#include "watchdog/run.h"
#include "watchdog/state_files.h"
#include "watchdog/user.h"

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

// Deletes one directory entry; answers 0 or the errno of the failure.
int unlink_entry(const std::string& path) { return unlink(path.c_str()) == 0 ? 0 : errno; }

void report_removal(const std::string& path, int err) {
  if (err == 0) {
    log("removed " + path);
  } else if (err != ENOENT) {
    log("could not remove " + path + ": " + describe(err));
  }
}

// Stands for an entry that is not the user's request: something other than a regular file
// of theirs. Never an errno value.
constexpr int NOT_THEIRS = -1;

// Deletes the entry `name` of the directory `dir` when it is a regular file owned by
// `owner`; answers 0, NOT_THEIRS or the errno of the failure. The entry is looked at and
// removed relative to one descriptor of the directory, and a final link is never followed,
// so whatever the user swaps in under that name, root removes nothing but a file of theirs
// from the directory that was read.
int unlink_users_file(const std::string& dir, const std::string& name, uid_t owner) {
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
  if (dir_fd < 0) return errno == ENOTDIR ? ENOENT : errno;
  int err = 0;
  struct stat st {};
  if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode) || st.st_uid != owner) {
    err = NOT_THEIRS;
  } else if (unlinkat(dir_fd, name.c_str(), 0) != 0) {
    err = errno;
  }
  close(dir_fd);
  return err;
}

// The request lies in the user's own directory, where a file system of theirs may never
// answer; the deletion must not hold the teardown, whose later steps still matter. An
// entry that is not the user's file counts as no request, as it does when it is read, and
// is left alone without a line.
void remove_user_file(const UserDir& state_dir, const std::string& name) {
  const std::string path = state_dir.path + "/" + name;
  auto err = std::make_shared<int>(0);
  const Bounded removal = run_bounded([dir = state_dir.path, name, owner = state_dir.uid, err] {
    *err = unlink_users_file(dir, name, owner);
  });
  if (!removal.answered()) {
    log("could not remove " + path + ": its file system did not answer in time");
  } else if (!removal) {
    log("could not remove " + path + ": " + describe(ENOMEM));
  } else if (*err != NOT_THEIRS) {
    report_removal(path, *err);
  }
}

}  // namespace

bool disable_is_due(const StateDir& state_dir) {
  if (!state_dir || state_dir->path.empty()) return false;
  // An empty object has no `unlock_at` either: no request.
  std::optional<json::Value> unlock_at =
      state_member(*state_dir, "disable_request.json", "unlock_at");
  if (!unlock_at) return false;
  std::optional<double> at = unlock_seconds(*unlock_at);
  // NaN compares false, so it is never due.
  return at && wall_clock() >= *at;
}

bool remove(const std::string& path) {
  const int err = unlink_entry(path);
  report_removal(path, err);
  return err == 0 || err == ENOENT;
}

std::string agent_service(uid_t uid) {
  return "gui/" + std::to_string(uid) + "/" + std::string(AGENT_LABEL);
}

bool service_loaded(const std::string& service) {
  return run({"launchctl", "print", service}) == 0;
}

void bootout_agent(std::optional<uid_t> console) {
  // The other domains first, so that the console user's bootout stays the command before
  // the daemon's own. Most users of the database are not logged in: they are asked about,
  // and nothing is booted out of a domain they do not have.
  for (uid_t other : gui_users(std::nullopt)) {
    if (other != console && service_loaded(agent_service(other))) {
      run({"launchctl", "bootout", agent_service(other)});
    }
  }
  if (console) run({"launchctl", "bootout", agent_service(*console)});
}

void teardown(std::optional<uid_t> uid, const StateDir& state_dir) {
  domain_hosts::reconcile(nullptr, true, [](const std::string& line) { log(line); });
  log("Disable delay elapsed — tearing down.");
  bootout_agent(uid);
  remove(layout().path(SYSTEM_AGENT_PLIST));
  remove(layout().path(GUARD_PATH));
  std::string restore_dir = layout().path(RESTORE_DIR);
  stop_bundle_work();  // no copy may write into the tree while it goes
  if (std::optional<std::string> e = remove_tree(restore_dir)) {
    log("could not remove " + restore_dir + ": " + *e);
  }
  remove(layout().path(SYSTEM_WATCHDOG_PLIST));
  // The request goes last of the files: it alone makes the next start finish a teardown
  // that was cut short, and launchd keeps a loaded job alive even once its property list
  // is gone. Removed before the daemon's own list, a stop between the two would leave a
  // daemon that starts again, finds nothing due and puts the hosts section back.
  // An empty state directory would name "/disable_request.json"; it is no directory.
  bool has_state_dir = state_dir && !state_dir->path.empty();
  if (has_state_dir) remove_user_file(*state_dir, "disable_request.json");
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
