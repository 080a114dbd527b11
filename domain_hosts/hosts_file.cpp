// The locked, atomic, metadata-preserving update of the hosts file. The one file of the
// library that decides what touches the disk; how each step is done per system lives
// behind platform.h.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "domain_hosts/domain_hosts.h"
#include "domain_hosts/internal.h"
#include "domain_hosts/platform.h"

namespace domain_hosts {
namespace {

// What every temporary file of an update is named by (platform.h, create_temp_beside).
constexpr std::string_view TEMP_PREFIX = ".morrowfen-";

std::string _resolve(std::string_view path) {
  return path.empty() ? platform::default_hosts_path() : std::string(path);
}

// Removes the temporary file on every way out unless the replacement consumed it.
class _TempGuard {
 public:
  explicit _TempGuard(std::string path) : path_(std::move(path)) {}
  _TempGuard(const _TempGuard&) = delete;
  _TempGuard& operator=(const _TempGuard&) = delete;
  ~_TempGuard() { platform::remove_quietly(path_); }

 private:
  std::string path_;
};

// Removes the temporary files that updates killed mid-way (SIGKILL, a power cut) left
// beside the hosts file: no other update can be running while the lock is held, so every
// name with the temporary prefix is such a leftover. A name that cannot be listed or
// removed stays for the next update; the update itself goes on.
void remove_stale_temps(const std::string& hosts_path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path dir = fs::path(hosts_path).parent_path();
  if (dir.empty()) dir = ".";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > TEMP_PREFIX.size() && name.starts_with(TEMP_PREFIX))
      platform::remove_quietly(it->path().string());
  }
}

}  // namespace

platform::Fd _locked(const std::string& path) {
  return platform::open_locked(path + ".morrowfen-lock");
}

bool _apply_locked(const json::Array& hosts, std::string_view path_arg) {
  const std::string path = _resolve(path_arg);
  const platform::Status st = platform::status_of(path);
  if (!st.regular) throw Error("Hosts path must be a regular file");
  const std::string before = platform::read_file(path);
  const std::string after = render(before, hosts);
  if (after == before) return false;

  platform::TempFile temp = platform::create_temp_beside(path);
  _TempGuard cleanup(temp.path);
  platform::write_and_sync(temp.fd, after, temp.path);
  platform::copy_owner_and_mode(temp.fd, st, temp.path);
  platform::close_checked(temp.fd, temp.path);
  if (platform::read_file(path) != before)
    throw Error("Hosts file changed concurrently; retrying next refresh");
  platform::replace(path, temp.path);
  return true;
}

bool apply(const json::Array& hosts, std::string_view path_arg) {
  const std::string path = _resolve(path_arg);
  platform::Fd lock = _locked(path);
  remove_stale_temps(path);
  return _apply_locked(hosts, path);
}

}  // namespace domain_hosts
