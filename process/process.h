// Runs external programs without a shell, bounded by a time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace process {

struct Result {
  int status = 1;     // the program's exit status; meaningful only when error is empty
  std::string error;  // why the program could not be run to its end; empty on success
};

// run_capturing's result: run's, and the first bytes the program wrote on its standard
// output, at most the cap, with whether more came (it was read and dropped).
struct Captured {
  Result result;
  std::string output;
  bool cut = false;
};

// Starts argv[0] with the remaining elements as arguments (a name without a slash is
// looked up on PATH), with standard input inherited and standard output and error
// thrown away. Waits at most `timeout`; a program still running then is killed with
// SIGKILL (on Windows: terminated) and reaped, and the result carries an error that
// names the command and the time-out. A child ended by a signal gives a non-zero status.
// Never throws. Preconditions: argv is not empty; SIGCHLD is not ignored (then the
// kernel reaps the child itself and its status is lost; the daemon resets it at start).
Result run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// run, except that the program's standard output is read instead of thrown away: its first
// `cap` bytes are kept, and whatever follows is read and dropped, so that a program that
// writes without end neither blocks on a full pipe nor makes the caller's memory grow.
// Standard error is still thrown away. Output that a program's own children write after it
// has ended is not waited for: what has come when the program is reaped is what there is.
Captured run_capturing(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                       std::size_t cap);

}  // namespace process
