#include "watchdog/run.h"

#include <utility>

#include "process/process.h"
#include "watchdog/log.h"

namespace watchdog {
namespace {

// Process-lifetime seams, changed only by tests before or between ticks.
Runner _runner;
std::chrono::milliseconds _timeout = RUN_TIMEOUT;

}  // namespace

void set_runner(Runner runner) { _runner = std::move(runner); }

void set_run_timeout(std::chrono::milliseconds timeout) { _timeout = timeout; }

int run(const std::vector<std::string>& cmd) {
  if (_runner) return _runner(cmd);
  try {
    process::Result r = process::run(cmd, _timeout);
    if (r.error.empty()) return r.status;
    log((cmd.empty() ? std::string() : cmd.front()) + " failed: " + r.error);
  } catch (...) {
    // Only allocation can fail here, and a log line would need more of it; the calling
    // job goes on with the failure status all the same.
  }
  return 1;
}

}  // namespace watchdog
