#include "watchdog/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "watchdog/bounded_io.h"

namespace watchdog {
namespace {

// Closes on every path out of read_json.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The file's bytes, or nullopt when it is not a regular file, cannot be read or is over
// the limit.
std::optional<std::string> read_capped(const std::string& path) {
  // A look before opening spares a device its open (some act on it); the check after
  // opening is the one that counts, since the path may change in between.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  // O_NONBLOCK: opening a named pipe put in the file's place must not wait for a writer.
  // O_NOCTTY: a terminal put there must not become the daemon's controlling terminal.
  Fd f{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) return std::nullopt;
  if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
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
    ssize_t n = read(f.fd, data.data() + used, data.size() - used);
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

std::optional<json::Value> truthy_member(const std::string& path, std::string_view key) {
  try {
    std::optional<json::Object> obj = read_state_object(path);
    if (!obj) return std::nullopt;
    const json::Value* v = obj->find(key);
    if (!json::truthy(v)) return std::nullopt;
    return *v;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<json::Value> read_json(const std::string& path) {
  try {
    // Every system call on the path (stat, open, read, close) happens inside the bounded
    // operation: the user's file system may stall any of them. The operation owns its
    // copy of the path and the slot for the bytes, since it may outlive this call.
    auto text = std::make_shared<std::optional<std::string>>();
    if (!run_bounded([path, text] { *text = read_capped(path); })) return std::nullopt;
    if (!*text) return std::nullopt;
    std::optional<json::Value> v = json::parse(**text);
    if (!v || v->is_null()) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;  // allocation failure: the file counts as absent this time
  }
}

std::optional<json::Object> read_state_object(const std::string& path) {
  try {
    std::optional<json::Value> v = read_json(path);
    if (!v || !v->is_object()) return std::nullopt;
    return v->as_object();
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<json::Value> session_token(const UserDir& state_dir) {
  return truthy_member(state_dir.path + "/session.json", "token");
}

std::optional<json::Value> device_id(const UserDir& state_dir) {
  return truthy_member(state_dir.path + "/device.json", "device_id");
}

std::string header_text(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_integer()) return v.as_integer().text;
  return json::write(v);
}

}  // namespace watchdog
