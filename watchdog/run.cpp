#include "watchdog/run.h"

#include <utility>

#include "process/process.h"
#include "watchdog/log.h"

namespace watchdog {
namespace {

// Process-lifetime seams, changed only by tests before or between ticks.
Runner runner_override;
CapturingRunner capturing_override;
std::chrono::milliseconds run_timeout = RUN_TIMEOUT;

int run_with(const std::vector<std::string>& cmd, CommandOutput* output) {
  if (output != nullptr) {
    *output = CommandOutput{};
    if (capturing_override) return capturing_override(cmd, *output);
  }
  if (runner_override) return runner_override(cmd);
  try {
    process::Result r;
    if (output != nullptr) {
      process::Captured c = process::run_capturing(cmd, run_timeout, RUN_OUTPUT_CAP);
      r = std::move(c.result);
      output->text = std::move(c.output);
      output->cut = c.cut;
    } else {
      r = process::run(cmd, run_timeout);
    }
    if (r.error.empty()) return r.status;
    log((cmd.empty() ? std::string() : cmd.front()) + " failed: " + r.error);
  } catch (...) {
    // Only allocation can fail here, and a log line would need more of it; the calling
    // job goes on with the failure status all the same.
  }
  return 1;
}

}  // namespace

void set_runner(Runner runner) { runner_override = std::move(runner); }

void set_capturing_runner(CapturingRunner runner) { capturing_override = std::move(runner); }

void set_run_timeout(std::chrono::milliseconds timeout) { run_timeout = timeout; }

int run(const std::vector<std::string>& cmd) { return run_with(cmd, nullptr); }

int run_capturing(const std::vector<std::string>& cmd, CommandOutput& output) {
  return run_with(cmd, &output);
}

}  // namespace watchdog
