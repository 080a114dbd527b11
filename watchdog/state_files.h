// Reading the user state files (session.json, device.json, disable_request.json), which
// lie in a directory the user controls and are written by other programs at any moment.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/json.h"
#include "watchdog/user.h"

namespace watchdog {

// Largest state file read. The real files are a few hundred bytes; a mebibyte leaves
// room for anything the application may add while bounding what a hostile file (an
// endless or huge one) can make the root daemon allocate on every tick.
inline constexpr std::size_t MAX_STATE_FILE_BYTES = std::size_t{1} << 20;

// One reading of a state file.
struct StateReading {
  // False when the file system did not answer within USER_IO_BOUND, or the reading was
  // not even started because an earlier one is still stuck: nothing is known of the file.
  bool answered = false;
  // When answered: the file's JSON value, or nullopt when the file counts as absent.
  std::optional<json::Value> value;
};

// Reads the file at `path` as a state file of the user `owner`. The value is nullopt when
// the file is missing; is not a regular file owned by `owner` (after following links: a
// link to a root-only file, a pipe, a device or a directory counts as missing, so nothing
// of a file the user could not read themselves ever reaches the daemon); is unreadable,
// larger than MAX_STATE_FILE_BYTES, not valid JSON by the json reader (which also refuses
// bad UTF-8, a byte-order mark and excessive nesting); or holds just null. The type and
// owner that count are those of the opened descriptor. Never blocks on the file's kind,
// never fails. Its system calls run through run_bounded.
StateReading read_state_file(const std::string& path, uid_t owner);

// The value of read_state_file, nullopt also when the reading did not answer.
std::optional<json::Value> read_json(const std::string& path, uid_t owner);

// read_json, and nullopt unless the top-level value is an object.
std::optional<json::Object> read_state_object(const std::string& path, uid_t owner);

// The member `key` of the state file `file` in `state_dir` (nullopt when the file counts
// as absent, its top level is no object, or it has no such member). When the reading does
// not answer, the answer of the last reading of that file and key that did (nullopt when
// there was none), so that a home on a slow file system neither signs the user out nor
// withdraws a disable request; a missing or unreadable file still counts as absent. The
// memory holds the files of one state directory, the last one asked about, and lives as
// long as the process. Called on the tick's thread only, as the bounded reader is.
std::optional<json::Value> state_member(const UserDir& state_dir, std::string_view file,
                                        std::string_view key);

// The truthy `token` of session.json, or nullopt.
std::optional<json::Value> session_token(const UserDir& state_dir);

// The truthy `device_id` of device.json, or nullopt.
std::optional<json::Value> device_id(const UserDir& state_dir);

// Test seam: forgets every earlier reading, as a restart would.
void forget_state_readings();

}  // namespace watchdog
