// The hosts-file domain policy: a managed section of the system hosts file that maps
// blocked host names to the unspecified addresses. Portable; depends on nothing of the
// daemon.
//
// Failures are exceptions: domain_hosts::Error for the library's own fixed messages,
// std::system_error for the operating system's (its what() is "{path}: {description}",
// its code the error number). Only `reconcile` catches them.
#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "json/json.h"

namespace domain_hosts {

// Neither the service's own domain nor any name below it can be blocked.
inline constexpr std::string_view SERVICE_DOMAIN = "morrowfen.com";
inline constexpr std::string_view BEGIN = "# BEGIN MORROWFEN DOMAINS";
inline constexpr std::string_view END = "# END MORROWFEN DOMAINS";
// Distinct names in one policy; repeats do not count.
inline constexpr std::size_t MAX_HOSTS = 20000;
// Monotonic seconds for which a confirmed policy outlives failed refreshes.
inline constexpr int LEASE_SECONDS = 300;

// One of the library's fixed messages ("Invalid domain policy", ...).
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Log = std::function<void(const std::string& line)>;

// Writes the line and a line break to standard output.
void default_log(const std::string& line);

// True only for a lower-case DNS name of at least two labels that is not all digits and
// not the service's domain or below it. Any value that is not text gives false.
bool valid_host(const json::Value& host);

// The content the hosts file must have: `content` with the managed section for `hosts`
// (any JSON values, repeats allowed) placed at its end, or removed when `hosts` is empty.
// Every byte outside the section passes unchanged. Pure. Throws Error with
// "Invalid domain policy", "Malformed Morrowfen hosts section; leaving file unchanged" or
// "A requested hostname has an existing user-owned hosts entry".
std::string render(std::string_view content, const json::Array& hosts);

// Puts `hosts` into effect on the hosts file at `path` (empty: the system's hosts file)
// under the lock file beside it, replacing the file whole, with its mode, owner, group and
// further metadata, only when the rendered content differs. Returns whether it replaced
// the file. Throws whatever failed, after removing its temporary file and releasing the
// lock; the hosts file is then untouched. Call it qualified: with a json::Array and a
// std::string argument, unqualified lookup also finds std::apply, which wins.
bool apply(const json::Array& hosts, std::string_view path = {});

// Brings the system hosts file in line with the daemon's latest knowledge of the rules:
// `rules` is the service's rules array, or nullptr when the refresh failed; `clear`
// removes the managed section whatever `rules` holds. Never throws. Not reentrant: the
// lease and the owed flush are unguarded process-wide state.
bool reconcile(const json::Value* rules = nullptr, bool clear = false,
               const Log& log = default_log);

// Sandbox and test seam: every built-in absolute path of this library (the hosts file,
// the flush programs, the system library that holds fcopyfile) is used under `root`.
// Empty by default. Ignored on Windows, whose hosts path comes from SystemRoot.
void set_system_root(std::string root);

}  // namespace domain_hosts
