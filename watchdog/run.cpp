#include "watchdog/run.h"

#include <utility>

#include "process/process.h"
#include "watchdog/log.h"

namespace watchdog {
namespace {

// Process-lifetime seams, changed only by tests before or between ticks.
Runner runner_override;
std::chrono::milliseconds run_timeout = RUN_TIMEOUT;

}  // namespace

void set_runner(Runner runner) { runner_override = std::move(runner); }

void set_run_timeout(std::chrono::milliseconds timeout) { run_timeout = timeout; }

int run(const std::vector<std::string>& cmd) {
  if (runner_override) return runner_override(cmd);
  try {
    process::Result r = process::run(cmd, run_timeout);
    if (r.error.empty()) return r.status;
    log((cmd.empty() ? std::string() : cmd.front()) + " failed: " + r.error);
  } catch (...) {
    // Only allocation can fail here, and a log line would need more of it; the calling
    // job goes on with the failure status all the same.
  }
  return 1;
}

}  // namespace watchdog
