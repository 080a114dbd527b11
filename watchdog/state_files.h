// Reading the user state files (session.json, device.json, disable_request.json), which
// lie in a directory the user controls and are written by other programs at any moment.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "json/json.h"
#include "watchdog/user.h"

namespace watchdog {

// Largest state file read. The real files are a few hundred bytes; a mebibyte leaves
// room for anything the application may add while bounding what a hostile file (an
// endless or huge one) can make the root daemon allocate on every tick.
inline constexpr std::size_t MAX_STATE_FILE_BYTES = std::size_t{1} << 20;

// The JSON value of the file at `path`, or nullopt when it is missing, not a regular
// file (after following links: a pipe, a device or a directory count as missing),
// unreadable, larger than MAX_STATE_FILE_BYTES, not valid JSON by the json reader (which
// also refuses bad UTF-8, a byte-order mark and excessive nesting), or holds just null.
// Never blocks on the file's kind, never fails. Its system calls run through run_bounded:
// a file that does not answer within USER_IO_BOUND, or any file while an earlier read is
// still stuck, counts as missing.
std::optional<json::Value> read_json(const std::string& path);

// read_json, and nullopt unless the top-level value is an object.
std::optional<json::Object> read_state_object(const std::string& path);

// The truthy `token` of session.json, or nullopt.
std::optional<json::Value> session_token(const UserDir& state_dir);

// The truthy `device_id` of device.json, or nullopt.
std::optional<json::Value> device_id(const UserDir& state_dir);

// How a token or device id is spelled in an HTTP header: a text unchanged (no trimming),
// an integer in decimal digits, and any other value in the daemon's JSON notation (so
// 1.5 gives "1.5", true gives "true", [1] gives "[1]"). The JSON form is chosen because it
// is exact and what the writer of the file put there; the service may refuse it like any
// unknown token. Whether the result can be carried in a header at all is for the client
// to check.
std::string header_text(const json::Value& v);

}  // namespace watchdog
