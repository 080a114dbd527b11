// Keeps the agent loaded in the console user's GUI domain. A user can boot it out of their
// own domain without any privilege; the daemon, out of their reach, loads it again.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "watchdog/user.h"

namespace watchdog {

// Whether launchd has the agent loaded in gui/{uid}: `launchctl print` of its service
// target exits 0. A launchctl that cannot be started or hangs counts as not loaded.
bool agent_loaded(uid_t uid);

// One check per tick with a console user. When the agent is not loaded: with its property
// list missing, first puts back what the backups can and gives up when nothing came back;
// then logs, reports the disappearance once (until the agent is next seen loaded),
// and runs launchctl bootstrap and enable. `state_dir` is only passed on to the restore
// and the report; left out, it is absent. Never throws.
void ensure_agent(uid_t uid, const StateDir& state_dir = std::nullopt);

// Test seam: forgets that the current disappearance was reported, as a restart would.
void reset_agent_gone_reported();

}  // namespace watchdog
