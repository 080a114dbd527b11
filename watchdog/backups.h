// Root-owned copies of the installation (the two launchd property lists and the
// application bundle that the agent launches) in the backup tree, and their return when
// one of them has been deleted.
#pragma once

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
// its backup is missing or its top directory is newer. Logs "backup refresh failed: {e}"
// at the first failure and stops there; never throws.
void refresh_backups();

// Puts back, from their backups, whichever of the two property lists and the bundle is
// missing. Answers the paths put back (agent's list, watchdog's list, bundle), logs
// "restored {path}" for each and reports "app.removed" once when there are any. Never
// throws; the first failure is logged as "restore failed: {e}" and ends the restoring.
std::vector<std::string> restore_missing(const StateDir& state_dir);

}  // namespace watchdog
