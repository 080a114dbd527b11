// Replacement on Windows: ReplaceFileW swaps the temporary file in under the hosts file's
// name and keeps the replaced file's attributes, security settings and further metadata.
#include <windows.h>

#include <string>

#include "domain_hosts/platform.h"

namespace domain_hosts::platform {

std::wstring widen(const std::string& s);
[[noreturn]] void throw_windows(DWORD code, const std::string& path);

namespace {

// ReplaceFileW fails on relative paths under Wine, so both go to it absolute.
std::wstring absolute_path(const std::string& path) {
  std::wstring wide = widen(path);
  DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
  if (n == 0) throw_windows(GetLastError(), path);
  std::wstring full(n, L'\0');
  DWORD got = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
  if (got == 0 || got >= n) throw_windows(got == 0 ? GetLastError() : ERROR_BUFFER_OVERFLOW, path);
  full.resize(got);
  return full;
}

}  // namespace

// ReplaceFileW carries the replaced file's metadata over itself.
void copy_metadata(const Fd&, const std::string&, const Fd&, const std::string&) {}

// On failure the temporary file may remain (the caller removes it). With
// ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 the call documents that the replaced file survives
// only under another name, since no backup name is given.
void replace(const std::string& hosts_path, const std::string& temp_path) {
  std::wstring hosts = absolute_path(hosts_path);
  std::wstring temp = absolute_path(temp_path);
  if (!ReplaceFileW(hosts.c_str(), temp.c_str(), nullptr, 0, nullptr, nullptr))
    throw_windows(GetLastError(), hosts_path);
}

}  // namespace domain_hosts::platform
