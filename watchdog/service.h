// The daemon's client for the service's HTTPS API: the rules call and the tamper report.
// Every call builds its own TLS configuration and connection and closes it before it
// returns; nothing is kept between calls and nothing is retried.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.h"
#include "watchdog/user.h"

namespace watchdog {

// Upper bound of a 2xx body; a larger answer is a request failure rather than an
// unbounded allocation in a root daemon.
inline constexpr std::size_t MAX_BODY_BYTES = 16 * 1024 * 1024;

// Bound of the whole connect phase (name resolution, TCP, TLS handshake), above the bound
// of each single wait: a slow but moving handshake passes, one paced by a peer that has not
// yet proved itself cannot hold the daemon for long.
inline constexpr std::chrono::seconds CONNECT_PHASE_LIMIT{30};

// The three outcomes of the rules call.
struct RulesBody {
  json::Value body;  // a JSON object whose `rules`, when present, is an array of objects
};
struct HttpErrorStatus {
  long code = 0;
  std::string description;  // "HTTP {code} {reason phrase}"
};
struct RequestFailure {
  std::string text;
};
using RulesOutcome = std::variant<RulesBody, HttpErrorStatus, RequestFailure>;

// Which certificates a call trusts. `ca_file` empty: the TLS library's default set.
struct TlsConfig {
  std::string ca_file;
};

// The base URL of every call. `state_dir` is accepted so that callers say whom they act
// for; it is never read and never changes the answer.
std::string server_url(const StateDir& state_dir);

// A new TLS configuration: the installed package's Contents/Resources/cacert.pem when the
// running executable lies at {bundle}/Contents/MacOS/{name} and that file exists.
TlsConfig ssl_context();
// The same decision for an executable at `executable`; the seam for tests.
TlsConfig ssl_context_for(const std::string& executable);

// Prepares the HTTP library once per process and ignores SIGPIPE (a peer that closes the
// connection must not kill the daemon). The calls below do it lazily; daemon start may
// call it early. Single-threaded use only.
void service_init();

// GET {base}/rules. `token` is a truthy session token, `device_id` a truthy device id or
// nullptr. Never logs, never throws.
RulesOutcome fetch_rules(const json::Value& token, const json::Value* device_id);

// POST {base}/devices/tamper with {"kind": kind}. Silent without `state_dir` or session
// token; every failure is logged as "tamper report failed ({kind}): {e}" and dropped.
void report_tamper(const StateDir& state_dir, std::string_view kind);

// --- Answer handling, free of I/O (also driven by the fuzzer) ---

// What the header callback collected of one answer. Header lines arrive one per call,
// status lines of interim (1xx) answers included; the last status line wins.
struct Answer {
  long code = 0;         // from the last status line; 0 while none was seen
  std::string reason;    // its reason phrase, without the line end
  std::string location;  // the Location header of that answer, as sent
  bool headers_done = false;

  // Feeds one raw header line (with its line end). Gives false for a malformed status
  // line, which ends the answer as a request failure.
  bool on_header_line(std::string_view line);
};

// "HTTP {code} {reason}", or "HTTP {code}" when the phrase is empty.
std::string status_description(long code, std::string_view reason);

// Converts a body to UTF-8: a UTF-8 byte-order mark is skipped; UTF-16 and UTF-32 (either
// byte order) are recognised by their byte-order mark or by the pattern of zero bytes in
// the first four bytes, and converted. Gives nullopt (with `error`) for bytes that are not
// valid in the detected encoding.
std::optional<std::string> decode_body(std::string_view bytes, std::string* error);

// The outcome of a finished answer with final status `code`: an HTTP error status outside
// 200 to 299, else the body decoded, parsed and checked for the rules-body shape.
RulesOutcome rules_answer(long code, std::string_view reason, std::string_view body);

// Encodes a header value as ISO-8859-1 bytes. Gives nullopt when the UTF-8 text holds a
// control character other than TAB, a character above U+00FF, or is not valid UTF-8.
std::optional<std::string> latin1_header_value(std::string_view utf8);

// `location` resolved against `current`, or "" when it cannot be.
std::string resolve_location(const std::string& current, const std::string& location);

// Whether `url` is an https URL of the same scheme, host and port as `base`.
bool same_origin(const std::string& base, const std::string& url);

}  // namespace watchdog
