// The bundle's jobs when its code signature is checked (verify_bundle.h): once a minute,
// with the refresh, the bundle worker compares the status of every entry with what it saw
// at the last check, checks the bundle in place only when something changed, backs up
// only a bundle that passes (and only a copy that passes, checked as copied in root's own
// tree), and puts the backup in place of a bundle that fails at two refreshes in a row
// (an update in progress has finished by the second).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "watchdog/copy.h"

namespace watchdog {

// The bundle as the refresh has it open.
struct BundlePlace {
  int parent;  // the folder it lies in
  std::string parent_path;
  std::string name;
  int top;  // its top, opened without following a link
  struct stat top_st;
  int restore_dir;  // the backup tree
  std::string bundle, backup;
};

// What a refresh's bundle job did, for the tick's thread to log.
struct RefreshOutcome {
  std::string failure;          // "backup refresh failed: {failure}"
  std::string restore_failure;  // "restore failed: {restore_failure}"
  bool replaced = false;        // the backup was put in the bundle's place
};

// The bundle's part of a refresh with the check on, on the bundle worker. `program` is the
// agent's program as a path below the bundle's top, or "" when it lies elsewhere: a bundle
// whose program its owner may no longer execute fails as a bad signature does. `options`
// carries the job's stop; `busy` is set before anything long (a check, a copy), so that
// the tick does not wait for it.
RefreshOutcome refresh_signed_bundle(const BundlePlace& at, const std::string& program,
                                     const TreeOptions& options, std::atomic<bool>& busy);

// The bundles put back whole by a refresh, for the next restore_missing to log and report
// with what it puts back itself (it has the user's state directory for the report). Tick's
// thread only.
void note_replaced(const std::string& bundle);
std::vector<std::string> take_replaced();

}  // namespace watchdog
