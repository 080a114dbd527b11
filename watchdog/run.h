// The daemon's bounded runner of external commands.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace watchdog {

inline constexpr std::chrono::seconds RUN_TIMEOUT{20};

// Runs `cmd` (program first; a name without a slash is looked up on PATH) without a
// shell, output thrown away, standard input inherited, for at most the run time-out.
// Answers the exit status unchanged (128 + signal for a child ended by a signal). When the
// program cannot be started, times out (it is then killed and reaped) or anything else
// goes wrong, logs "{program} failed: {e}" and answers 1, which callers cannot tell from
// a real status of 1. Never throws.
int run(const std::vector<std::string>& cmd);

// In-process test seams; the shipped daemon never calls them.
// A replacement for the whole of run (commands are recorded or answered without
// starting anything); an empty function restores the real runner.
using Runner = std::function<int(const std::vector<std::string>& cmd)>;
void set_runner(Runner runner);
// The time-out of the real runner, so that a hang can be shown in a fraction of a second.
void set_run_timeout(std::chrono::milliseconds timeout);

}  // namespace watchdog
