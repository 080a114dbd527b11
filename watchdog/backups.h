// Root-owned copies of the installation (the two launchd property lists and the
// application bundle that the agent launches) in the backup tree, and their return when
// one of them has been deleted.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "watchdog/user.h"

namespace watchdog {

// Where the copy of `path` lives: the backup tree joined with the last component of
// `path`. Touches no file.
std::string backup_of(std::string_view path);

// The bundle named by "ProgramArguments" of the agent's property list, or else of that
// list's backup: the first argument holding ".app/", cut just before that slash. nullopt
// when neither names one; an unreadable or malformed list is skipped, never a failure.
std::optional<std::string> app_bundle_path();

// Brings the backup tree up to date: both property lists on every call, the bundle when
// its backup is missing or its top directory is newer. A copy of the bundle notes the
// owner and group of every entry it takes up, for the restore; the backup's own entries
// stay root's. Logs "backup refresh failed: {e}"
// at the first failure and stops there; never throws.
//
// The property lists lie in directories only root can write and are copied here. The
// bundle, which its owner controls, is looked at and copied on the bundle worker: this
// call starts that job and returns; the job's failure line is logged on the tick's thread
// when the job ends (while the daemon pauses between ticks). While the worker is busy, the
// bundle waits for the next refresh. With the bundle's signature checked (verify_bundle.h),
// the bundle's part is signed_bundle.h's instead.
void refresh_backups();

// Puts back, from their backups, whichever of the two property lists and the bundle is
// missing, and in a bundle that is present, whichever of the agent's program (the first of
// the agent's "ProgramArguments", when it lies inside the bundle) and the bundle's
// Contents/Info.plist is missing, together with the directories above it that are gone
// too. Answers the paths put back (agent's list, watchdog's list, then the bundle or its
// files, and a bundle that a refresh has put back whole since the last call because it was
// not what its maker signed), logs "restored {path}" for each and reports "app.removed"
// once when there are any. Never throws; the first failure is logged as
// "restore failed: {e}" and ends the restoring.
//
// Restored lists are root's with mode 0644. Every entry of a restored bundle, and a
// restored file with the directories made for it, gets back the owner and group that the
// bundle's entry had when it was last copied into the backup (root's where none was
// noted); no set-user-id or set-group-id bit comes back.
//
// The bundle's part runs on the bundle worker, which this call waits for at most
// BUNDLE_WAIT in all. Its usual end, within the wait, leaves everything as said above. A
// worker busy with a copy, or a bundle whose status does not come within the wait, counts
// as unknown: nothing is done for the bundle this time. A restore of the bundle that is
// still copying when the wait is over goes on; the call then logs and reports what it put
// back until then, and the bundle's own line follows when its copy ends, with the call's
// one report if the call had nothing to report. The answer holds only what was back when
// the call returned.
std::vector<std::string> restore_missing(const StateDir& state_dir);

// Ends the bundle's outstanding job, if any, as soon as its walk notices, and waits at
// most BUNDLE_WAIT for it: the teardown calls this before it removes the backup tree, so
// that no copy writes into the tree it removes. A job so ended logs nothing.
void stop_bundle_work();

// How long a call on the tick's thread waits for the bundle worker: the same bound as a
// read of a user's state file. A status call or the copy of a real bundle takes far less.
inline constexpr std::chrono::milliseconds BUNDLE_WAIT{2000};

}  // namespace watchdog
