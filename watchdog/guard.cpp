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

std::function<double()> _clock;

double _now() {
  if (_clock) return _clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

const char _STALE[] = "guard refresh failed (leaving previous state to go stale): ";

void _reconcile(const json::Value* rules, bool clear) {
  domain_hosts::reconcile(rules, clear, [](const std::string& line) { log(line); });
}

// An operating-system failure, as the log shows it: description, number and path.
struct _OsError {
  std::string text;
};

_OsError _os_error(int err, const std::string& path) {
  return {std::string(std::strerror(err)) + " (errno " + std::to_string(err) + "): " + path};
}

// Creates `dir` and its missing parents (mode 0777 less the umask). An existing
// directory, or a link to one, is fine.
std::optional<_OsError> _make_dirs(const std::string& dir) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    std::string prefix = dir.substr(0, pos);
    if (prefix.empty()) continue;
    if (mkdir(prefix.c_str(), 0777) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return _os_error(err == EEXIST ? ENOTDIR : err, prefix);
  }
  return std::nullopt;
}

std::optional<_OsError> _publish(const std::string& text) {
  std::string dir = layout().path(SYSTEM_STATE_DIR);
  std::string target = layout().path(GUARD_PATH);
  std::string tmp = target + ".tmp";
  if (auto e = _make_dirs(dir)) return e;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return _os_error(errno, tmp);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      return _os_error(err, tmp);
    }
    done += static_cast<std::size_t>(n);
  }
  if (fchmod(fd, 0644) != 0) {
    int err = errno;
    close(fd);
    return _os_error(err, tmp);
  }
  // A failed close can mean the data never reached the file (NFS, quota).
  if (close(fd) != 0) return _os_error(errno, tmp);
  if (rename(tmp.c_str(), target.c_str()) != 0) return _os_error(errno, target);
  return std::nullopt;
}

json::Object _reason(const char* why) {
  json::Object data;
  data.set("anyRuleActive", json::Value(false));
  data.set("reason", json::Value(why));
  return data;
}

// The names of the active rules in the service's order; null for an unnamed one.
// Precondition: `rules` passed the rules-body shape check (an array of objects).
json::Object _fetched(const json::Value& rules) {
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

void set_guard_clock(std::function<double()> clock) { _clock = std::move(clock); }

void write_guard(json::Object data) {
  try {
    data.set("updatedAt", json::Value(_now()));
    data.set("ttlSeconds", json::Value(GUARD_POLL_SECONDS));
    data.set("watchdogVersion", json::Value(bundle_version()));
    data.set("watchdogExecutable", json::Value(executable_path()));
    if (auto e = _publish(json::write(json::Value(std::move(data))))) {
      log("could not write guard state: " + e->text);
    }
  } catch (const std::exception& e) {
    log(std::string("could not write guard state: ") + e.what());
  }
}

void refresh_guard(const std::optional<std::string>& state_dir) {
  try {
    if (!state_dir) {
      _reconcile(nullptr, true);
      return;
    }
    auto token = session_token(*state_dir);
    if (!token) {
      _reconcile(nullptr, true);
      write_guard(_reason("not logged in"));
      return;
    }
    auto device = device_id(*state_dir);
    RulesOutcome outcome = fetch_rules(*token, device ? &*device : nullptr);
    if (auto* body = std::get_if<RulesBody>(&outcome)) {
      const json::Value* found = body->body.find("rules");
      json::Value rules = found ? *found : json::Value(json::Array{});
      _reconcile(&rules, false);
      write_guard(_fetched(rules));
    } else if (auto* status = std::get_if<HttpErrorStatus>(&outcome)) {
      if (status->code == 401 || status->code == 403) {
        _reconcile(nullptr, true);
        write_guard(_reason("session rejected"));
      } else {
        _reconcile(nullptr, false);
        log(_STALE + status->description);
      }
    } else {
      _reconcile(nullptr, false);
      log(_STALE + std::get<RequestFailure>(outcome).text);
    }
  } catch (const std::exception& e) {
    log(_STALE + std::string(e.what()));
  }
}

}  // namespace watchdog
