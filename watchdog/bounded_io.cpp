#include "watchdog/bounded_io.h"

#include <memory>
#include <utility>

#include "watchdog/worker.h"

namespace watchdog {

Bounded run_bounded(std::function<void()> op, std::chrono::milliseconds bound) {
  try {
    // The worker holds its job until its work returns, so a stuck read refuses the next
    // ones at once instead of piling up threads. The outcome lives in shared storage
    // because the job may outlive this call.
    auto returned = std::make_shared<bool>(false);
    auto end = std::make_shared<BoundedEnd>(BoundedEnd::UNANSWERED);
    Job job;
    job.work = [op = std::move(op), returned](const Deadline&) {
      op();
      *returned = true;
    };
    job.finished = [returned, end] { *end = *returned ? BoundedEnd::RETURNED : BoundedEnd::THREW; };
    job.deadline = bound;
    Worker& worker = user_files_worker();
    if (!worker.start(std::move(job))) return {};
    worker.wait_and_take(bound);
    return {*end};
  } catch (...) {
    return {};  // no memory for the job: nothing was read this time
  }
}

}  // namespace watchdog
