#include "watchdog/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <utility>

#include "process/fd.h"
#include "watchdog/bounded_io.h"

namespace watchdog {
namespace {

// The file's bytes, or nullopt when it is not a regular file of `owner`, cannot be read or
// is over the limit.
std::optional<std::string> read_capped(const std::string& path, uid_t owner) {
  // A look before opening spares a device its open (some act on it); the check after
  // opening is the one that counts, since the path may change in between.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner) {
    return std::nullopt;
  }

  // O_NONBLOCK: opening a named pipe put in the file's place must not wait for a writer.
  // O_NOCTTY: a terminal put there must not become the daemon's controlling terminal.
  process::Fd f(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (f.get() < 0) return std::nullopt;
  // Root opens whatever the path leads to; only a file of the user's own says anything
  // about the user. A link to a file that only root may read would otherwise hand its
  // content to the service as a token, and a guard or a log would tell its owner of it.
  if (fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > MAX_STATE_FILE_BYTES) {
    return std::nullopt;
  }

  // The file may grow while it is read; reading one byte past the limit tells a file
  // that grew too large from one that is exactly at it.
  std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) {
      if (data.size() > MAX_STATE_FILE_BYTES) return std::nullopt;
      data.resize(std::min(data.size() * 2, MAX_STATE_FILE_BYTES + 1));
    }
    ssize_t n = read(f.get(), data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  data.resize(used);
  return data;
}

// What the last answered reading of each file and key of one state directory found, as
// JSON text (nullopt: absent). Text rather than the parsed value: a member may be as large
// as the file allows, and its text is the most compact form the daemon can hold it in for
// as long as it lives.
struct Remembered {
  UserDir dir;
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> members;
};
std::optional<Remembered> remembered;

std::optional<json::Value> truthy(std::optional<json::Value> v) {
  if (!v || !json::truthy(&*v)) return std::nullopt;
  return v;
}

}  // namespace

StateReading read_state_file(const std::string& path, uid_t owner) {
  try {
    // Every system call on the path (stat, open, read, close) happens inside the bounded
    // operation: the user's file system may stall any of them. The operation owns its
    // copy of the path and the slot for the bytes, since it may outlive this call.
    auto text = std::make_shared<std::optional<std::string>>();
    const Bounded read = run_bounded([path, owner, text] { *text = read_capped(path, owner); });
    if (!read.answered()) return {};
    StateReading reading{true, std::nullopt};
    if (!read || !*text) return reading;
    std::optional<json::Value> v = json::parse(**text);
    if (v && !v->is_null()) reading.value = std::move(v);
    return reading;
  } catch (...) {
    return {};  // allocation failure: nothing is known of the file this time
  }
}

std::optional<json::Value> read_json(const std::string& path, uid_t owner) {
  return read_state_file(path, owner).value;
}

std::optional<json::Object> read_state_object(const std::string& path, uid_t owner) {
  try {
    std::optional<json::Value> v = read_json(path, owner);
    if (!v || !v->is_object()) return std::nullopt;
    return v->as_object();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<json::Value> state_member(const UserDir& state_dir, std::string_view file,
                                        std::string_view key) {
  try {
    if (!remembered || !(remembered->dir == state_dir)) remembered = Remembered{state_dir, {}};
    auto slot = std::make_pair(std::string(file), std::string(key));
    StateReading reading = read_state_file(state_dir.path + "/" + slot.first, state_dir.uid);
    if (!reading.answered) {
      auto known = remembered->members.find(slot);
      if (known == remembered->members.end() || !known->second) return std::nullopt;
      return json::parse(*known->second);
    }
    std::optional<json::Value> member;
    if (reading.value && reading.value->is_object()) {
      if (const json::Value* v = reading.value->find(key)) member = *v;
    }
    remembered->members[std::move(slot)] =
        member ? std::optional<std::string>(json::write(*member)) : std::nullopt;
    return member;
  } catch (...) {
    return std::nullopt;  // allocation failure: absent this time
  }
}

std::optional<json::Value> session_token(const UserDir& state_dir) {
  return truthy(state_member(state_dir, "session.json", "token"));
}

std::optional<json::Value> device_id(const UserDir& state_dir) {
  return truthy(state_member(state_dir, "device.json", "device_id"));
}

void forget_state_readings() { remembered.reset(); }

}  // namespace watchdog
