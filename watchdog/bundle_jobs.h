// The jobs of the bundle worker: the bundle's backup (its first copy and later merges,
// with the owners record) and its restore (the whole bundle, or the files that a present
// bundle lacks). The bundle's owner controls it and the folder it lies in, so everything
// that looks at or copies it runs here, never on the tick's thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "watchdog/user.h"
#include "watchdog/worker.h"

namespace watchdog {

// Starts the bundle's part of a refresh on the bundle worker: the first copy when there is
// no backup, a merge when the bundle's top is newer than its backup's (or the backup has no
// whole owners record); with the signature check on, what signed_bundle.h says instead, for
// which `program` is the agent's program. Its failure line, "backup refresh failed: {e}",
// is logged on the tick's thread when the job ends. Does nothing while the worker is busy.
void start_bundle_refresh(const std::string& bundle, const std::optional<std::string>& program);

// One call of restore_missing, which its bundle part may outlive.
struct RestoreCall {
  StateDir state_dir;
  std::vector<std::string> restored;
  std::string failure;
  bool returned = false;  // restore_missing has logged and answered
  bool reported = false;
};

// The files below the bundle's top that a restore puts back into a bundle that is present:
// the agent's program when it lies inside the bundle, and the bundle's Info.plist.
std::vector<std::string> files_kept(const std::string& bundle,
                                    const std::optional<std::string>& program);

// Starts the bundle's part of `call` (the bundle when missing, else whichever of `files`
// it lacks) and waits for it until `until`; see restore_missing in backups.h.
void restore_bundle_part(const std::shared_ptr<RestoreCall>& call, const std::string& bundle,
                         const std::vector<std::string>& files, Deadline::Clock::time_point until);

}  // namespace watchdog
