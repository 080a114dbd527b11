// The daemon's bounded runner of external commands.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace watchdog {

inline constexpr std::chrono::seconds RUN_TIMEOUT{20};

// The most of a command's standard output that run_capturing keeps. `launchctl print` of a
// job says a few kilobytes; the job's arguments and environment, which its owner chose,
// come after the lines the daemon reads, so a cut loses nothing that is read.
inline constexpr std::size_t RUN_OUTPUT_CAP = 64 * 1024;

// What a command wrote on its standard output, as far as it was kept.
struct CommandOutput {
  std::string text;  // at most RUN_OUTPUT_CAP bytes
  bool cut = false;  // more came, and was read and dropped: the last line may be partial
};

// Runs `cmd` (program first; a name without a slash is looked up on PATH) without a
// shell, output thrown away, standard input inherited, for at most the run time-out.
// Answers the exit status unchanged (128 + signal for a child ended by a signal). When the
// program cannot be started, times out (it is then killed and reaped) or anything else
// goes wrong, logs "{program} failed: {e}" and answers 1, which callers cannot tell from
// a real status of 1. Never throws.
int run(const std::vector<std::string>& cmd);

// run, keeping the first RUN_OUTPUT_CAP bytes of the command's standard output in `output`
// (which is emptied first; after a failure it holds what came before it). Standard error
// is still thrown away.
int run_capturing(const std::vector<std::string>& cmd, CommandOutput& output);

// In-process test seams; the shipped daemon never calls them.
// A replacement for the whole of run (commands are recorded or answered without starting
// anything); an empty function restores the real runner.
using Runner = std::function<int(const std::vector<std::string>& cmd)>;
void set_runner(Runner runner);
// The same for run_capturing, which fills `output` (handed over empty). Without one, while
// a Runner is set, run_capturing goes to the Runner and gives no output, so that a test
// that replaced the runner never starts a program.
using CapturingRunner =
    std::function<int(const std::vector<std::string>& cmd, CommandOutput& output)>;
void set_capturing_runner(CapturingRunner runner);
// The time-out of the real runner, so that a hang can be shown in a fraction of a second.
void set_run_timeout(std::chrono::milliseconds timeout);

}  // namespace watchdog
