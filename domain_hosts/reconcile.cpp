// Domain policy reconciliation: the lease across failed refreshes, the host list of the
// active rules, the apply, and the owed DNS-cache flush. The one place of the library
// that catches errors.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain_hosts/domain_hosts.h"
#include "domain_hosts/internal.h"
#include "domain_hosts/platform.h"
#include "process/process.h"

namespace domain_hosts {

double _last_success = 0;
bool _flush_pending = false;

namespace {

constexpr std::chrono::seconds FLUSH_TIMEOUT{10};

std::string& root_storage() {
  static std::string root;
  return root;
}

double real_monotonic() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

MonotonicClock& clock_override() {
  static MonotonicClock clock = real_monotonic;
  return clock;
}

CommandRunner& runner_override() {
  static CommandRunner runner = process::run;
  return runner;
}

// The entries of the active rules, in order, repeats and invalid entries included:
// render validates them. Throws Error when the rule set is not shaped as expected.
json::Array host_list(const json::Value& rules) {
  if (!rules.is_array()) throw Error("Malformed rules: not an array");
  json::Array hosts;
  for (const json::Value& rule : rules.as_array()) {
    if (!rule.is_object()) throw Error("Malformed rules: a rule is not an object");
    if (!json::truthy(rule.find("activeNow"))) continue;
    const json::Value* domains = rule.find("effectiveBlockedDomains");
    if (domains == nullptr) continue;
    if (!domains->is_array())
      throw Error("Malformed rules: effectiveBlockedDomains is not an array");
    hosts.insert(hosts.end(), domains->as_array().begin(), domains->as_array().end());
  }
  return hosts;
}

std::size_t distinct(const json::Array& hosts) {
  std::vector<std::string_view> names;
  for (const json::Value& h : hosts)
    if (h.is_string()) names.push_back(h.as_string());
  std::sort(names.begin(), names.end());
  return static_cast<std::size_t>(std::unique(names.begin(), names.end()) - names.begin());
}

// Runs the flush commands in order; the first failure ends the flush.
void flush_dns_cache() {
  for (const auto& argv : platform::flush_commands()) {
    process::Result r = runner_override()(argv, FLUSH_TIMEOUT);
    if (!r.error.empty()) throw Error(r.error);
    if (r.status != 0)
      throw Error(argv[0] + " exited with status " + std::to_string(r.status));
  }
}

// A log callback that throws must not break the promise never to throw.
void log_quietly(const Log& log, const std::string& line) noexcept {
  try {
    log(line);
  } catch (...) {
  }
}

}  // namespace

namespace platform {
const std::string& system_root() { return root_storage(); }
}  // namespace platform

void set_system_root(std::string root) { root_storage() = std::move(root); }

void set_monotonic_clock(MonotonicClock clock) {
  clock_override() = clock ? std::move(clock) : MonotonicClock(real_monotonic);
}

void set_command_runner(CommandRunner runner) {
  runner_override() = runner ? std::move(runner) : CommandRunner(process::run);
}

void default_log(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool reconcile(const json::Value* rules, bool clear, const Log& log) {
  if (rules == nullptr && !clear && _last_success != 0 &&
      clock_override()() - _last_success < LEASE_SECONDS)
    return true;
  try {
    json::Array hosts = (clear || rules == nullptr) ? json::Array{} : host_list(*rules);
    bool changed = apply(hosts);
    if (rules != nullptr) _last_success = clock_override()();
    _flush_pending = _flush_pending || changed;
    if (_flush_pending) {
      flush_dns_cache();
      _flush_pending = false;
      log("Domain hosts policy applied: " + std::to_string(distinct(hosts)) + " hostnames");
    }
    return true;
  } catch (const std::exception& e) {
    log_quietly(log, std::string("Domain hosts policy failed: ") + e.what());
  } catch (...) {
    log_quietly(log, "Domain hosts policy failed: unknown error");
  }
  return false;
}

}  // namespace domain_hosts
