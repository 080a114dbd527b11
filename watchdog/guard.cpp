#include "watchdog/guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <variant>

#include "domain_hosts/domain_hosts.h"
#include "watchdog/bundle.h"
#include "watchdog/layout.h"
#include "watchdog/log.h"
#include "watchdog/service.h"
#include "watchdog/state_files.h"

namespace watchdog {

namespace {

std::function<double()> clock_override;

double wall_now() {
  if (clock_override) return clock_override();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const char STALE_PREFIX[] = "guard refresh failed (leaving previous state to go stale): ";

void reconcile_policy(const json::Value* rules, bool clear) {
  domain_hosts::reconcile(rules, clear, [](const std::string& line) { log(line); });
}

// An operating-system failure, as the log shows it: description, number and path.
struct OsError {
  std::string text;
};

OsError os_error(int err, const std::string& path) {
  return {std::string(std::strerror(err)) + " (errno " + std::to_string(err) + "): " + path};
}

// Creates `dir` and its missing parents (mode 0777 less the umask). An existing
// directory, or a link to one, is fine.
std::optional<OsError> make_dirs(const std::string& dir) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    std::string prefix = dir.substr(0, pos);
    if (prefix.empty()) continue;
    if (mkdir(prefix.c_str(), 0777) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return os_error(err == EEXIST ? ENOTDIR : err, prefix);
  }
  return std::nullopt;
}

std::optional<OsError> publish(const std::string& text) {
  std::string dir = layout().path(SYSTEM_STATE_DIR);
  std::string target = layout().path(GUARD_PATH);
  std::string tmp = target + ".tmp";
  if (auto e = make_dirs(dir)) return e;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno, tmp);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return os_error(err, tmp);
    }
    done += static_cast<std::size_t>(n);
  }
  if (fchmod(fd, 0644) != 0) {
    int err = errno;
    close(fd);
    return os_error(err, tmp);
  }
  // A failed close can mean the data never reached the file (NFS, quota).
  if (close(fd) != 0) return os_error(errno, tmp);
  if (rename(tmp.c_str(), target.c_str()) != 0) return os_error(errno, target);
  return std::nullopt;
}

json::Object reason_text(const char* why) {
  json::Object data;
  data.set("anyRuleActive", json::Value(false));
  data.set("reason", json::Value(why));
  return data;
}

// The names of the active rules in the service's order; null for an unnamed one.
// Precondition: `rules` passed the rules-body shape check (an array of objects).
json::Object fetched(const json::Value& rules) {
  json::Array active;
  for (const auto& rule : rules.as_array()) {
    if (!json::truthy(rule.find("activeNow"))) continue;
    const json::Value* name = rule.find("name");
    active.push_back(name ? *name : json::Value(nullptr));
  }
  json::Object data;
  data.set("anyRuleActive", json::Value(!active.empty()));
  data.set("activeRules", json::Value(std::move(active)));
  return data;
}

}  // namespace

void set_guard_clock(std::function<double()> clock) { clock_override = std::move(clock); }

void write_guard(json::Object data) {
  try {
    data.set("updatedAt", json::Value(wall_now()));
    data.set("ttlSeconds", json::Value(GUARD_POLL_SECONDS));
    data.set("watchdogVersion", json::Value(bundle_version()));
    data.set("watchdogExecutable", json::Value(executable_path()));
    if (auto e = publish(json::write(json::Value(std::move(data))))) {
      log("could not write guard state: " + e->text);
    }
  } catch (const std::exception& e) {
    log(std::string("could not write guard state: ") + e.what());
  }
}

namespace {

// What a rules call's outcome means for the hosts policy and the guard. Runs on the
// tick's thread, when the outcome has come or the call has failed.
void act_on(RulesOutcome outcome) {
  try {
    if (auto* body = std::get_if<RulesBody>(&outcome)) {
      const json::Value* found = body->body.find("rules");
      json::Value rules = found ? *found : json::Value(json::Array{});
      reconcile_policy(&rules, false);
      write_guard(fetched(rules));
    } else if (auto* status = std::get_if<HttpErrorStatus>(&outcome)) {
      if (status->code == 401 || status->code == 403) {
        reconcile_policy(nullptr, true);
        write_guard(reason_text("session rejected"));
      } else {
        reconcile_policy(nullptr, false);
        log(STALE_PREFIX + status->description);
      }
    } else {
      reconcile_policy(nullptr, false);
      log(STALE_PREFIX + std::get<RequestFailure>(outcome).text);
    }
  } catch (const std::exception& e) {
    log(STALE_PREFIX + std::string(e.what()));
  }
}

}  // namespace

void refresh_guard(const StateDir& state_dir) {
  try {
    if (!state_dir) {
      reconcile_policy(nullptr, true);
      return;
    }
    auto token = session_token(*state_dir);
    if (!token) {
      reconcile_policy(nullptr, true);
      write_guard(reason_text("not logged in"));
      return;
    }
    auto device = device_id(*state_dir);
    start_fetch_rules(std::move(*token), std::move(device), act_on);
  } catch (const std::exception& e) {
    log(STALE_PREFIX + std::string(e.what()));
  }
}

}  // namespace watchdog
