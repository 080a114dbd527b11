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
    if (!status_of(backup, copy) || later(top, copy)) copy_tree(*bundle, backup, TreeMode::merge);
  } catch (const std::exception& e) {
    log(std::string("backup refresh failed: ") + e.what());
  } catch (...) {
    log("backup refresh failed: unknown error");
  }
}

std::vector<std::string> restore_missing(const std::optional<std::string>& state_dir) {
  std::vector<std::string> restored;
  try {
    for (std::string_view item : {SYSTEM_AGENT_PLIST, SYSTEM_WATCHDOG_PLIST}) {
      std::string path = layout().path(item);
      if (exists(path) || !exists(backup_of(path))) continue;
      copy_file(backup_of(path), path);
      set_restored_mode(path);
      restored.push_back(path);
    }
    // After the lists, so that an agent's list just put back is the one read.
    if (auto bundle = app_bundle_path()) {
      if (!is_directory(*bundle) && is_directory(backup_of(*bundle))) {
        copy_tree(backup_of(*bundle), *bundle, TreeMode::fresh);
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
