// The daemon's client for the service's HTTPS API: the rules call and the tamper report.
// Every call builds its own TLS configuration and connection and closes it before it
// returns; nothing is kept between calls and nothing is retried.
//
// The calls run on the network worker (worker.h), never on the tick's thread: the console
// user owns the router and the name server between the daemon and the service, and either
// can hold a call for as long as they like (an answer released a byte at a time, a name
// server that never answers). The tick starts a call and goes on; the outcome is acted on
// by the tick's thread when it arrives, in the pause between ticks.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.h"
#include "watchdog/user.h"
#include "watchdog/worker.h"

namespace watchdog {

// Upper bound of a 2xx body; a larger answer is a request failure rather than an
// unbounded allocation in a root daemon.
inline constexpr std::size_t MAX_BODY_BYTES = 16 * 1024 * 1024;

// Whole-call deadline: name resolution, connection, TLS handshake, redirects and body,
// counted from the moment the call is asked for. A healthy call takes well under a second
// and a slow link with a redirect a few; three times the bound of a single wait
// (HTTP_TIMEOUT) lets every call that keeps moving finish, while a peer that paces its
// bytes just under that bound is cut off. It is half the guard period (60 s), so a call
// that is held has failed, and the lease has had its say, long before the next refresh
// is due, even behind a tick held up by a slow launchctl.
inline constexpr std::chrono::seconds SERVICE_CALL_DEADLINE{30};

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
// connection must not kill the daemon). Must run on the tick's thread before the first
// call starts on the worker; the calls below do it when it has not been done.
void service_init();

// --- The calls themselves, on the caller's thread ---
//
// Both end, at the latest, soon after `deadline` has passed (or the tick has given them
// up): a failure whose text names SERVICE_CALL_DEADLINE. Only a system call that does not
// return (name resolution, which no portable interface can interrupt) holds the thread
// longer, and then the outcome no longer matters to anyone.

// GET {base}/rules. `token` is a truthy session token, `device_id` a truthy device id or
// nullptr. Never logs, never throws.
RulesOutcome fetch_rules(const json::Value& token, const json::Value* device_id,
                         const Deadline& deadline);
// The same with a deadline SERVICE_CALL_DEADLINE from now.
RulesOutcome fetch_rules(const json::Value& token, const json::Value* device_id);

// POST {base}/devices/tamper with {"kind": kind}, authenticated by `token`. Gives nullopt
// when a 2xx answer came, else the failure's text ({e} of the log line). Never logs.
std::optional<std::string> send_tamper(const json::Value& token, std::string_view kind,
                                       const Deadline& deadline);

// --- The calls as the tick makes them: on the network worker, one at a time ---

// The tick's rules call. `done` runs on the tick's thread with the outcome: the answer
// once it has come; a request failure once SERVICE_CALL_DEADLINE has passed, whether or
// not the worker's thread has come back; or at once, before this returns, when the
// worker still holds an earlier call (a refresh never waits behind another call, so its
// outcome always comes within the deadline of the moment it was due).
void start_fetch_rules(json::Value token, std::optional<json::Value> device_id,
                       std::function<void(RulesOutcome)> done);

// POST {base}/devices/tamper with {"kind": kind} for the user whose state directory is
// given. Reads the session token now, on the caller's thread; silent without `state_dir`
// or session token. The report goes out on the network worker, at once or, when the
// worker holds another call, as soon as it is free; a report of a kind that is already
// waiting is folded into it (at most one waits per kind). Every failure, a report that
// could not start within SERVICE_CALL_DEADLINE included, is logged on the tick's thread as
// "tamper report failed ({kind}): {e}" and the report dropped. Never holds the caller.
void report_tamper(const StateDir& state_dir, std::string_view kind);

// For the pause between ticks (its after_take): takes the network worker's outcome if it
// has one, fails the waiting reports whose deadline has passed and starts the first one
// that waits when the worker is free. Tick's thread only.
void start_waiting_service_calls();

// When the first waiting report reaches its deadline, or nullopt when none waits: the
// pause wakes then to log its failure on time.
std::optional<Deadline::Clock::time_point> waiting_service_calls_due();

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
