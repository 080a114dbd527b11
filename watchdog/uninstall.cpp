#include "watchdog/uninstall.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain_hosts/domain_hosts.h"
#include "process/fd.h"
#include "watchdog/layout.h"
#include "watchdog/log.h"
#include "watchdog/remove_tree.h"
#include "watchdog/run.h"
#include "watchdog/teardown.h"
#include "watchdog/user.h"

namespace watchdog {
namespace {

using process::Fd;

constexpr std::string_view INCOMPLETE = "Uninstall incomplete; run it again.";

std::string describe(int err) {
  return std::string(std::strerror(err)) + " (errno " + std::to_string(err) + ")";
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Removes the directory at `path` with everything in it, if there is one, and logs
// "removed {path}"; a failure logs "could not remove {path}: {e}". Answers whether nothing
// is left at `path`.
bool remove_directory(const std::string& path) {
  const bool there = exists(path);
  if (std::optional<std::string> e = remove_tree(path)) {
    log("could not remove " + path + ": " + *e);
    return false;
  }
  if (there) log("removed " + path);
  return true;
}

// The names in the open directory `dir`, "." and ".." left out; read whole before anything
// is removed, since a directory changed while it is read may skip names.
std::optional<std::vector<std::string>> names_in(int dir) {
  const int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  DIR* d = fdopendir(copy);
  if (d == nullptr) {
    const int err = errno;
    process::close_quietly(copy);
    errno = err;
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  closedir(d);
  if (err != 0) {
    errno = err;
    return std::nullopt;
  }
  return names;
}

// Removes the entry `name` of the open directory `dir`: a directory with everything in it,
// anything else (a link included) itself. `path` names it in a failure.
std::optional<std::string> remove_entry(int dir, const std::string& name, const std::string& path) {
  struct stat st {};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? std::nullopt : std::optional(describe(errno) + ": " + path);
  }
  if (S_ISDIR(st.st_mode)) return remove_tree_at(dir, name, path, std::nullopt);
  if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return describe(errno) + ": " + path;
  return std::nullopt;
}

// Removes the bundle at `bundle` with the file at `program` (relative, within it) last of
// all its entries, then the directories on the way to it, deepest first: until the program
// goes, the command that finishes an uninstall cut short is in place. Answers the first
// failure, where the removal stopped, or nullopt when the bundle is gone (or never was).
// The bundle lies in a root-only directory: no one else can change it meanwhile.
std::optional<std::string> remove_bundle(const std::string& bundle, std::string_view program) {
  const std::size_t slash = bundle.rfind('/');
  const std::string parent_path = slash == 0 ? "/" : bundle.substr(0, slash);
  Fd parent(open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent)
    return errno == ENOENT ? std::nullopt : std::optional(describe(errno) + ": " + parent_path);

  // The bundle's name, the directories down to the program, and the program's name.
  std::vector<std::string> chain{bundle.substr(slash + 1)};
  for (std::size_t start = 0; start <= program.size();) {
    const std::size_t end = std::min(program.find('/', start), program.size());
    chain.emplace_back(program.substr(start, end - start));
    start = end + 1;
  }
  std::vector<Fd> dirs;            // chain[i] opened, for each directory reached
  std::vector<std::string> paths;  // and its path
  int at = parent.get();
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    const std::string path = i == 0 ? bundle : paths.back() + "/" + chain[i];
    Fd dir(openat(at, chain[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
      if (errno == ENOENT) break;
      // A file or a link under the name leads nowhere: it goes as it is.
      if (errno == ENOTDIR || errno == ELOOP) {
        if (auto e = remove_entry(at, chain[i], path)) return e;
        break;
      }
      return describe(errno) + ": " + path;
    }
    const std::optional<std::vector<std::string>> names = names_in(dir.get());
    if (!names) return describe(errno) + ": " + path;
    for (const std::string& name : *names) {
      if (name == chain[i + 1]) continue;
      if (auto e = remove_entry(dir.get(), name, path + "/" + name)) return e;
    }
    at = dir.get();
    dirs.push_back(std::move(dir));
    paths.push_back(path);
  }
  if (dirs.size() + 1 == chain.size()) {
    if (auto e = remove_entry(at, chain.back(), paths.back() + "/" + chain.back())) return e;
  }
  for (std::size_t i = dirs.size(); i-- > 0;) {
    const int up = i == 0 ? parent.get() : dirs[i - 1].get();
    if (unlinkat(up, chain[i].c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return describe(errno) + ": " + paths[i];
    }
  }
  return std::nullopt;
}

int incomplete() {
  log(INCOMPLETE);
  return 1;
}

int uninstall_steps() {
  log("Uninstalling.");
  // While the daemon runs it puts back, within a tick, what it guards: nothing else may go
  // before launchd has let go of its job. launchd stops the daemon's process with it.
  const std::string daemon = "system/" + std::string(WATCHDOG_LABEL);
  run({"launchctl", "bootout", daemon});
  if (service_loaded(daemon)) {
    log(daemon + " is still loaded");
    return incomplete();
  }
  // Then what would start it again at the next boot, so that a run cut short from here on
  // never brings it back. The rest in the teardown's order, each step whatever became of
  // the ones before; a second run passes over what is gone.
  bool complete = remove(layout().path(SYSTEM_WATCHDOG_PLIST));
  complete &= domain_hosts::reconcile(nullptr, true, [](const std::string& line) { log(line); });
  // The agent of every logged-in user, while its property list is still there.
  for (uid_t uid : gui_users(console_uid())) {
    const std::string agent = agent_service(uid);
    if (!service_loaded(agent)) continue;
    run({"launchctl", "bootout", agent});
    if (service_loaded(agent)) {
      log(agent + " is still loaded");
      complete = false;
    }
  }
  complete &= remove(layout().path(SYSTEM_AGENT_PLIST));
  // The guard file, the backups, and whatever else the daemon left there.
  complete &= remove_directory(layout().path(SYSTEM_STATE_DIR));
  complete &= remove(layout().path(NEWSYSLOG_ENTRY));
  // The bundle holds the program that runs this: it stays until everything else is gone.
  if (!complete) return incomplete();
  const std::string bundle = layout().path(WATCHDOG_BUNDLE);
  const bool there = exists(bundle);
  if (std::optional<std::string> e = remove_bundle(bundle, WATCHDOG_BUNDLE_PROGRAM)) {
    log("could not remove " + bundle + ": " + *e);
    return incomplete();
  }
  if (there) log("removed " + bundle);
  log("Uninstall complete.");
  return 0;
}

}  // namespace

int uninstall() {
  try {
    return uninstall_steps();
  } catch (...) {
    // Only allocation can fail here; whatever was not reached is still there.
    return incomplete();
  }
}

}  // namespace watchdog
