#include "watchdog/backups.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "watchdog/backup_common.h"
#include "watchdog/bundle.h"
#include "watchdog/bundle_jobs.h"
#include "watchdog/copy.h"
#include "watchdog/copy_platform.h"
#include "watchdog/layout.h"
#include "watchdog/log.h"
#include "watchdog/plist.h"
#include "watchdog/service.h"
#include "watchdog/signed_bundle.h"

namespace watchdog {

namespace {

constexpr std::string_view BUNDLE_MARKER = ".app/";
constexpr mode_t RESTORED_PLIST_MODE = 0644;

// Status through symbolic links; false for a dangling link or anything that cannot be
// examined, which all count as missing. For the property lists and the backup tree, which
// lie where only root writes.
bool status_of(const std::string& path, struct stat& st) { return stat(path.c_str(), &st) == 0; }

bool exists(const std::string& path) {
  struct stat st;
  return status_of(path, st);
}

bool is_directory(const std::string& path) {
  struct stat st;
  return status_of(path, st) && S_ISDIR(st.st_mode);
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

// The name beside `path` that a property list is put back under until it is whole. Its
// directory is root's alone, so the name need not be unpredictable.
std::string partial_of(const std::string& path) {
  auto [dir, base] = split_path(path);
  return dir + "/." + base + ".partial";
}

// Puts the property list backed up at `backup` back at the free place `path`: made whole
// under a name of its own beside `path`, given its mode, and only then renamed into place,
// never over anything that appeared there meanwhile. A restore cut short (the daemon
// stopped in the middle) so leaves no half-written list at `path`, which would count as
// present and never be restored again; the next restore removes what it left and starts
// over. Failures name `path`, not the temporary name.
void restore_list(const std::string& backup, const std::string& path) {
  const std::string partial = partial_of(path);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    throw std::runtime_error("copy of " + backup + " to " + path + " failed: destination exists");
  }
  try {
    if (unlink(partial.c_str()) != 0 && errno != ENOENT) {
      throw std::system_error(errno, std::generic_category(), "unlink " + partial);
    }
    copy_file(backup, partial);
    set_restored_mode(partial);
    if (int err = copy_platform::rename_new(AT_FDCWD, partial.c_str(), AT_FDCWD, path.c_str())) {
      unlink(partial.c_str());
      throw std::system_error(err, std::generic_category(), "rename to " + path);
    }
  } catch (const std::exception& e) {
    throw std::runtime_error(replace_all(e.what(), partial, path));
  }
}

// The bundle the agent's property list names and that list's program (its first
// argument), both from the same list: the installed one, else its backup.
struct AgentProgram {
  std::string bundle;
  std::optional<std::string> program;
};

std::optional<AgentProgram> agent_program() {
  const std::string installed = layout().path(SYSTEM_AGENT_PLIST);
  for (const std::string& candidate : {installed, backup_of(installed)}) {
    auto data = read_plist_file(candidate);
    if (!data) continue;
    const std::vector<std::string> args = plist_top_strings(*data, "ProgramArguments");
    for (const std::string& arg : args) {
      std::size_t at = arg.find(BUNDLE_MARKER);
      // Up to and including ".app", without the slash.
      if (at != std::string::npos) return AgentProgram{arg.substr(0, at + BUNDLE_MARKER.size() - 1), args.front()};
    }
  }
  return std::nullopt;
}

}  // namespace

std::string backup_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return layout().path(RESTORE_DIR) + "/" + std::string(base);
}

std::optional<std::string> app_bundle_path() {
  if (auto agent = agent_program()) return agent->bundle;
  return std::nullopt;
}

void refresh_backups() {
  try {
    std::filesystem::create_directories(layout().path(RESTORE_DIR));
    for (std::string_view item : {SYSTEM_AGENT_PLIST, SYSTEM_WATCHDOG_PLIST}) {
      std::string path = layout().path(item);
      if (exists(path)) copy_file(path, backup_of(path));
    }
    auto agent = agent_program();
    if (!agent) return;
    start_bundle_refresh(agent->bundle, agent->program);
  } catch (const std::exception& e) {
    log(std::string("backup refresh failed: ") + e.what());
  } catch (...) {
    log("backup refresh failed: unknown error");
  }
}

// The one report of a call goes out once its items are known: at the end of this call, or,
// when only a bundle whose copy outlived the wait was to come back, at the end of that copy.
// ensure_agent, which acts on the answer, learns of such a bundle at the next tick, which
// finds it in place.
std::vector<std::string> restore_missing(const StateDir& state_dir) {
  const auto until = Deadline::Clock::now() + BUNDLE_WAIT;
  auto call = std::make_shared<RestoreCall>();
  try {
    call->state_dir = state_dir;
    for (std::string_view item : {SYSTEM_AGENT_PLIST, SYSTEM_WATCHDOG_PLIST}) {
      std::string path = layout().path(item);
      if (exists(path) || !exists(backup_of(path))) continue;
      restore_list(backup_of(path), path);
      call->restored.push_back(path);
    }
    // After the lists, so that an agent's list just put back is the one read.
    if (auto agent = agent_program()) {
      if (is_directory(backup_of(agent->bundle))) {
        restore_bundle_part(call, agent->bundle, files_kept(agent->bundle, agent->program), until);
      }
    }
    // A bundle that a refresh found not to be what its maker signed, and put back whole.
    for (std::string& bundle : take_replaced()) call->restored.push_back(std::move(bundle));
  } catch (const std::exception& e) {
    call->failure = e.what();
  } catch (...) {
    call->failure = "unknown error";
  }
  call->returned = true;
  try {
    if (!call->failure.empty()) log("restore failed: " + call->failure);
    if (!call->restored.empty()) {
      for (const std::string& path : call->restored) log("restored " + path);
      call->reported = true;
      report_tamper(state_dir, TAMPER_KIND);
    }
    return call->restored;
  } catch (...) {
    // Only an allocation can fail here; the items are back, the next tick goes on.
    return {};
  }
}

}  // namespace watchdog
