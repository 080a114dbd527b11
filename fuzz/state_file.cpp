// The bytes of a user state file, which the user writes: each input becomes session.json
// and device.json (one file under two names) in a scratch state directory, and is read the
// way the daemon reads it, down to the header text of the token and the device id. What a
// read answers must agree with the JSON reader on the same bytes, so a reader that loses
// or invents bytes on the way from the file shows up here as well as a crash does.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/json.h"
#include "watchdog/service.h"
#include "watchdog/state_files.h"

namespace {

struct Scratch {
  std::string dir;
  std::string session;
  std::string device;
};

const Scratch& scratch() {
  static const Scratch s = [] {
    std::string tmpl = "/tmp/fuzz-state-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    Scratch out{tmpl, tmpl + "/session.json", tmpl + "/device.json"};
    int fd = open(out.session.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) abort();
    close(fd);
    if (link(out.session.c_str(), out.device.c_str()) != 0) abort();
    return out;
  }();
  return s;
}

void put(const std::string& path, const std::uint8_t* data, std::size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) abort();
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<std::size_t>(n);
  }
  close(fd);
}

// The header text of a truthy member, with what the spelling promises checked.
void check_header(const json::Value& v) {
  const std::string text = watchdog::header_text(v);
  if (v.is_string() && text != v.as_string()) abort();
  if (v.is_integer() && text != v.as_integer().text) abort();
  if (!v.is_string() && !v.is_integer() && text != json::write(v)) abort();
}

// The writer is byte-exact, so equal texts mean equal values (NaN included, which ==
// would not hold equal to itself).
bool same(const json::Value& a, const json::Value& b) { return json::write(a) == json::write(b); }

// The member `key` as the daemon takes it from a document read by the JSON reader.
const json::Value* member(const std::optional<json::Value>& doc, std::string_view key) {
  if (!doc || !doc->is_object()) return nullptr;
  const json::Value* v = doc->find(key);
  return json::truthy(v) ? v : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Scratch& s = scratch();
  put(s.session, data, size);

  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<json::Value> expected = json::parse(bytes);
  if (expected && expected->is_null()) expected.reset();
  if (size > watchdog::MAX_STATE_FILE_BYTES) expected.reset();

  const std::optional<json::Value> read = watchdog::read_json(s.session, getuid());
  if (read.has_value() != expected.has_value()) abort();
  if (read && !same(*read, *expected)) abort();

  const std::optional<json::Object> obj = watchdog::read_state_object(s.session, getuid());
  if (obj.has_value() != (expected && expected->is_object())) abort();

  const auto token = watchdog::session_token({getuid(), s.dir});
  const auto device = watchdog::device_id({getuid(), s.dir});
  const json::Value* want_token = member(expected, "token");
  const json::Value* want_device = member(expected, "device_id");
  if (token.has_value() != (want_token != nullptr)) abort();
  if (device.has_value() != (want_device != nullptr)) abort();
  if (token) {
    if (!same(*token, *want_token)) abort();
    check_header(*token);
  }
  if (device) {
    if (!same(*device, *want_device)) abort();
    check_header(*device);
  }
  return 0;
}
