// The locked, atomic, metadata-preserving update of the hosts file. The one file of the
// library that decides what touches the disk; how each step is done per system lives
// behind platform.h.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "domain_hosts/domain_hosts.h"
#include "domain_hosts/internal.h"
#include "domain_hosts/platform.h"

namespace domain_hosts {
namespace {

constexpr std::string_view NOT_REGULAR = "Hosts path must be a regular file";
constexpr std::string_view CHANGED = "Hosts file changed concurrently; retrying next refresh";

StepHook step_hook;

void step(std::string_view name) {
  if (step_hook) step_hook(name);
}

std::string resolve(std::string_view path) {
  return path.empty() ? platform::default_hosts_path() : std::string(path);
}

// The hosts file opened for reading, checked to be the very file whose status was taken:
// a name swapped in after that (a link, a FIFO, another file) is never read.
platform::Fd open_checked(const std::string& path, const platform::Status& st) {
  platform::Opened file = platform::open_hosts(path);
  if (!file.regular) throw Error(std::string(NOT_REGULAR));
  if (!(file.id == st.id)) throw Error(std::string(CHANGED));
  return std::move(file.fd);
}

// Removes the temporary file on every way out unless the replacement consumed it, and only
// while its name still stands for the file this update made.
class TempGuard {
 public:
  explicit TempGuard(const platform::TempFile& temp) : path_(temp.path), id_(temp.id) {}
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  ~TempGuard() {
    if (armed_ && platform::still_names(path_, id_)) platform::remove_quietly(path_);
  }
  // The name now belongs to the hosts file, or to whoever takes it next.
  void consumed() { armed_ = false; }

 private:
  std::string path_;
  platform::FileId id_;
  bool armed_ = true;
};

}  // namespace

void set_step_hook(StepHook hook) { step_hook = std::move(hook); }

platform::Fd _locked(const std::string& path) {
  return platform::open_locked(path + ".morrowfen-lock");
}

bool _apply_locked(const json::Array& hosts, std::string_view path_arg) {
  const std::string path = resolve(path_arg);
  const platform::Status st = platform::status_of(path);
  if (!st.regular) throw Error(std::string(NOT_REGULAR));
  platform::remove_stale_temps(path, st);
  step("status taken");
  platform::Fd file = open_checked(path, st);
  const std::string before = platform::read_all(file, path);
  const std::optional<std::string> rendered = _render_if_changed(before, hosts);
  if (!rendered) return false;
  const std::string& after = *rendered;

  platform::TempFile temp = platform::create_temp_beside(path);
  TempGuard cleanup(temp);
  platform::write_and_sync(temp.fd, after, temp.path);
  platform::copy_owner_and_mode(temp.fd, st, temp.path);
  platform::copy_metadata(file, path, temp.fd, temp.path);
  file.reset();  // Windows cannot replace a file that is open without delete sharing
  platform::close_checked(temp.fd, temp.path);
  step("temporary closed");
  if (platform::read_all(open_checked(path, st), path) != before) throw Error(std::string(CHANGED));
  // The rename goes by name: whatever took the temporary name since is not swapped in.
  if (!platform::still_names(temp.path, temp.id)) throw Error(std::string(CHANGED));
  platform::replace(path, temp.path);
  cleanup.consumed();
  return true;
}

bool apply(const json::Array& hosts, std::string_view path_arg) {
  const std::string path = resolve(path_arg);
  platform::Fd lock = _locked(path);
  return _apply_locked(hosts, path);
}

}  // namespace domain_hosts
