// Identity of the running daemon: the path of its executable and the version of the
// bundle that holds it.
#pragma once

#include <optional>
#include <string>

namespace watchdog {

// Absolute, normalised path of the running executable (no "." or ".." parts, no doubled
// separators). Empty only if the platform cannot tell, which does not happen in practice.
std::string executable_path();

// What the platform says executable_path() is (one file per platform).
std::string system_executable_path();

// Test seam: in-process tests stand their executable in a bundle layout (for the trust
// file, the version and the guard's stamp). Empty restores the system's answer.
void set_executable_path(std::string path);

// CFBundleShortVersionString of {bundle}/Contents/Info.plist for an executable at
// {bundle}/Contents/MacOS/{name}, or "unknown". Never fails.
std::string bundle_version();
// The same for an executable at `executable`; the seam for tests.
std::string bundle_version_for(const std::string& executable);

// Largest Info.plist that is read; real ones are a few kilobytes.
inline constexpr long MAX_PLIST_BYTES = 1024 * 1024;

// The bytes of the property list at `path`: a regular file of at most MAX_PLIST_BYTES,
// opened without blocking, so that a named pipe put in its place cannot hold the tick.
// nullopt for anything else or a failed read. Never throws for the file's sake.
std::optional<std::string> read_plist_file(const std::string& path);

}  // namespace watchdog
