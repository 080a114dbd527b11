// The hosts-file domain policy: a managed section of the system hosts file that maps
// blocked host names to the unspecified addresses. Portable; depends on nothing of the
// daemon.
#pragma once

#include <functional>
#include <string>

#include "json/json.h"

namespace domain_hosts {

using Log = std::function<void(const std::string& line)>;

// Writes the line and a line break to standard output.
void default_log(const std::string& line);

// Brings the system hosts file in line with the daemon's latest knowledge of the rules:
// `rules` is the service's rules array, or nullptr when the refresh failed; `clear`
// removes the managed section whatever `rules` holds. Never throws.
bool reconcile(const json::Value* rules = nullptr, bool clear = false,
               const Log& log = default_log);

// Sandbox and test seam: every built-in absolute path of this library (the hosts file,
// the flush programs, the system library that holds copyfile) is used under `root`.
// Empty by default. Ignored on Windows, whose hosts path comes from SystemRoot.
void set_system_root(std::string root);

}  // namespace domain_hosts
