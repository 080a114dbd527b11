#include "watchdog/backups.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "watchdog/bundle.h"
#include "watchdog/copy.h"
#include "watchdog/copy_platform.h"
#include "watchdog/layout.h"
#include "watchdog/log.h"
#include "watchdog/plist.h"
#include "watchdog/remove_tree.h"
#include "watchdog/service.h"

namespace watchdog {

namespace {

constexpr std::string_view BUNDLE_MARKER = ".app/";
constexpr mode_t RESTORED_PLIST_MODE = 0644;
constexpr std::string_view TAMPER_KIND = "app.removed";

// Status through symbolic links; false for a dangling link or anything that cannot be
// examined, which all count as missing.
bool status_of(const std::string& path, struct stat& st) { return stat(path.c_str(), &st) == 0; }

bool exists(const std::string& path) {
  struct stat st;
  return status_of(path, st);
}

bool is_directory(const std::string& path) {
  struct stat st;
  return status_of(path, st) && S_ISDIR(st.st_mode);
}

bool later(const struct stat& a, const struct stat& b) {
  struct timespec ta[2], tb[2];
  copy_platform::times_of(a, ta);
  copy_platform::times_of(b, tb);
  if (ta[1].tv_sec != tb[1].tv_sec) return ta[1].tv_sec > tb[1].tv_sec;
  return ta[1].tv_nsec > tb[1].tv_nsec;
}

// Mode 0644 for the property list just put back at `path`, never given through a link
// that may have been put in its place since.
void set_restored_mode(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "chmod " + path);
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (fchmod(fd, RESTORED_PLIST_MODE) != 0) {
    err = errno;
  }
  close(fd);
  if (err) throw std::system_error(err, std::generic_category(), "chmod " + path);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The name beside `path` that a copy of it is made under until it is whole.
std::string partial_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".partial";
}

// The bundle's first copy is made under a name of its own and takes the backup's name
// only once its walk has stamped it: a copy cut short (the daemon stopped in the middle)
// must not stand as the backup, since its top directory, newer than the bundle's, would
// keep every later refresh from completing it. What such a copy left is removed first;
// the backup tree is root's own, nobody else writes there. A walk that ended with failed
// entries still becomes the backup, as a merge onto an existing one would have left it.
void first_copy(const std::string& bundle, const std::string& backup) {
  const std::string partial = partial_of(backup);
  if (auto e = remove_tree(partial)) throw std::runtime_error("cannot remove " + *e);
  std::string failure;
  try {
    copy_tree(bundle, partial, TreeMode::merge);
  } catch (const std::exception& e) {
    failure = replace_all(e.what(), partial, backup);
  }
  struct stat src, copy;
  bool stamped = status_of(bundle, src) && lstat(partial.c_str(), &copy) == 0 &&
                 S_ISDIR(copy.st_mode) && !later(src, copy) && !later(copy, src);
  if (stamped && rename(partial.c_str(), backup.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "rename " + partial);
  }
  if (!failure.empty()) throw std::runtime_error(failure);
}

// Puts the backup `backup` back at the free place `path`: made whole under a name of its
// own beside `path`, given its mode, and only then renamed into place, never over anything
// that appeared there meanwhile. A restore cut short (the daemon stopped in the middle)
// so leaves no half-written property list or half-filled bundle at `path`, which would
// count as present and never be restored again; the next restore removes what it left
// and starts over. The bundle's place may be reachable by a user: the leftover is removed
// without following any link. Failures name `path`, not the temporary name.
void restore_item(const std::string& backup, const std::string& path, bool tree) {
  const std::string partial = partial_of(path);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    throw std::runtime_error("copy of " + backup + " to " + path + " failed: destination exists");
  }
  try {
    if (tree) {
      if (auto e = remove_tree(partial)) throw std::runtime_error("cannot remove " + *e);
      copy_tree(backup, partial, TreeMode::fresh);
    } else {
      if (unlink(partial.c_str()) != 0 && errno != ENOENT) {
        throw std::system_error(errno, std::generic_category(), "unlink " + partial);
      }
      copy_file(backup, partial);
      set_restored_mode(partial);
    }
    if (int err = copy_platform::rename_new(partial.c_str(), path.c_str())) {
      if (tree) {
        remove_tree(partial);
      } else {
        unlink(partial.c_str());
      }
      throw std::system_error(err, std::generic_category(), "rename to " + path);
    }
  } catch (const std::exception& e) {
    throw std::runtime_error(replace_all(e.what(), partial, path));
  }
}

}  // namespace

std::string backup_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return layout().path(RESTORE_DIR) + "/" + std::string(base);
}

std::optional<std::string> app_bundle_path() {
  const std::string installed = layout().path(SYSTEM_AGENT_PLIST);
  for (const std::string& candidate : {installed, backup_of(installed)}) {
    auto data = read_plist_file(candidate);
    if (!data) continue;
    for (const std::string& arg : plist_top_strings(*data, "ProgramArguments")) {
      std::size_t at = arg.find(BUNDLE_MARKER);
      // Up to and including ".app", without the slash.
      if (at != std::string::npos) return arg.substr(0, at + BUNDLE_MARKER.size() - 1);
    }
  }
  return std::nullopt;
}

void refresh_backups() {
  try {
    std::filesystem::create_directories(layout().path(RESTORE_DIR));
    for (std::string_view item : {SYSTEM_AGENT_PLIST, SYSTEM_WATCHDOG_PLIST}) {
      std::string path = layout().path(item);
      if (exists(path)) copy_file(path, backup_of(path));
    }
    auto bundle = app_bundle_path();
    if (!bundle) return;
    struct stat top;
    if (!status_of(*bundle, top) || !S_ISDIR(top.st_mode)) return;
    std::string backup = backup_of(*bundle);
    struct stat copy;
    if (!status_of(backup, copy)) {
      first_copy(*bundle, backup);
    } else if (later(top, copy)) {
      copy_tree(*bundle, backup, TreeMode::merge);
    }
  } catch (const std::exception& e) {
    log(std::string("backup refresh failed: ") + e.what());
  } catch (...) {
    log("backup refresh failed: unknown error");
  }
}

std::vector<std::string> restore_missing(const StateDir& state_dir) {
  std::vector<std::string> restored;
  try {
    for (std::string_view item : {SYSTEM_AGENT_PLIST, SYSTEM_WATCHDOG_PLIST}) {
      std::string path = layout().path(item);
      if (exists(path) || !exists(backup_of(path))) continue;
      restore_item(backup_of(path), path, false);
      restored.push_back(path);
    }
    // After the lists, so that an agent's list just put back is the one read.
    if (auto bundle = app_bundle_path()) {
      if (!is_directory(*bundle) && is_directory(backup_of(*bundle))) {
        restore_item(backup_of(*bundle), *bundle, true);
        restored.push_back(*bundle);
      }
    }
  } catch (const std::exception& e) {
    log(std::string("restore failed: ") + e.what());
  } catch (...) {
    log("restore failed: unknown error");
  }
  if (!restored.empty()) {
    try {
      for (const std::string& path : restored) log("restored " + path);
      report_tamper(state_dir, TAMPER_KIND);
    } catch (...) {
      // Only an allocation can fail here; the items are back, the next tick goes on.
    }
  }
  return restored;
}

}  // namespace watchdog
