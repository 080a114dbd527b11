// Runs external programs without a shell, bounded by a time-out.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace process {

struct Result {
  int status = 1;     // the program's exit status; meaningful only when error is empty
  std::string error;  // why the program could not be run to its end; empty on success
};

// Starts argv[0] with the remaining elements as arguments (a name without a slash is
// looked up on PATH), with standard input inherited and standard output and error
// thrown away. Waits at most `timeout`; a program still running then is killed with
// SIGKILL (on Windows: terminated) and reaped, and the result carries an error that
// names the command and the time-out. A child ended by a signal gives a non-zero status.
// Never throws. Preconditions: argv is not empty; SIGCHLD is not ignored (then the
// kernel reaps the child itself and its status is lost; the daemon resets it at start).
Result run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

}  // namespace process
