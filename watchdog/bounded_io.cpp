#include "watchdog/bounded_io.h"

#include <memory>
#include <utility>

#include "watchdog/worker.h"

namespace watchdog {

bool run_bounded(std::function<void()> op, std::chrono::milliseconds bound) {
  try {
    // The worker holds its job until the thread ends, so a stuck read refuses the next
    // ones at once instead of piling up threads. The outcome lives in shared storage
    // because the job may outlive this call.
    auto returned = std::make_shared<bool>(false);
    auto answered = std::make_shared<bool>(false);
    Job job;
    job.work = [op = std::move(op), returned](const Deadline&) {
      op();
      *returned = true;
    };
    job.finished = [returned, answered] { *answered = *returned; };
    job.deadline = bound;
    Worker& worker = user_files_worker();
    if (!worker.start(std::move(job))) return false;
    worker.wait_and_take(bound);
    return *answered;
  } catch (...) {
    return false;  // no memory for the job: the file counts as absent this time
  }
}

}  // namespace watchdog
