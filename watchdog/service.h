// The daemon's client for the service's HTTPS API: the rules call and the tamper report.
// Every call builds its own TLS configuration and connection and closes it before it
// returns; nothing read for a call is kept after it, and nothing is retried.
//
// The calls run on the network worker (worker.h), never on the tick's thread: the console
// user owns the router and the name server between the daemon and the service, and either
// can hold a call for as long as they like (an answer released a byte at a time, a name
// server that never answers). The tick starts a call and goes on; the outcome is acted on
// by the tick's thread when it arrives, in the pause between ticks.
//
// How the bytes travel (connection, redirects, the bound of each wait, the body cap) is
// http_transfer.h's; which certificates a call trusts, trust.h's; the text forms of
// bodies and header values, text_encoding.h's.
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

// Whole-call deadline: name resolution, connection, TLS handshake, redirects and body,
// counted from the moment the call is asked for. A healthy call takes well under a second
// and a slow link with a redirect a few; three times the bound of a single wait
// (HTTP_TIMEOUT) lets every call that keeps moving finish, while a peer that paces its
// bytes just under that bound is cut off. It is half the guard period (60 s), so a call
// that is held has failed, and the lease has had its say, long before the next refresh
// is due, even behind a tick held up by a slow launchctl.
inline constexpr std::chrono::seconds SERVICE_CALL_DEADLINE{30};

// The one kind of tamper report the daemon sends: part of the installation was removed.
inline constexpr std::string_view TAMPER_KIND = "app.removed";

// The three outcomes of the rules call.
//
// A 2xx answer whose body (UTF-8, -16 or -32) is a JSON object.
struct RulesBody {
  json::Value body;  // a JSON object whose `rules`, when present, is an array of objects
};
// A final answer outside 2xx, a redirect that is not followed included; its body is not
// read. What a status means for the hosts policy and the guard is the caller's to say.
struct HttpErrorStatus {
  long code = 0;
  std::string description;  // "HTTP {code} {reason phrase}"
};
// No usable answer: a header value that cannot be sent (nothing is sent), no connection,
// TLS refused, a wait or the deadline passed, a malformed status line, a body over the
// cap or not a rules body. The text says which, never with a credential in it.
struct RequestFailure {
  std::string text;
};
using RulesOutcome = std::variant<RulesBody, HttpErrorStatus, RequestFailure>;

// The base URL of every call. `state_dir` is accepted so that callers say whom they act
// for; it is never read and never changes the answer.
std::string server_url(const StateDir& state_dir);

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

// GET {base}/rules with "Authorization: Bearer {token}" and, when `device_id` is truthy,
// "X-Device-Id: {device_id}" after it (both spelled by header_text). `token` is a truthy
// session token, `device_id` a device id or nullptr. Never logs, never throws.
RulesOutcome fetch_rules(const json::Value& token, const json::Value* device_id,
                         const Deadline& deadline);
// The same with a deadline SERVICE_CALL_DEADLINE from now.
RulesOutcome fetch_rules(const json::Value& token, const json::Value* device_id);

// POST {base}/devices/tamper with the JSON body {"kind": kind} and the headers
// "Authorization: Bearer {token}" and "Content-Type: application/json". Gives nullopt when
// a 2xx answer came, else the status description or the failure's text ({e} of the log
// line). Never logs, never throws.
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
// given. Reads the session token now, on the caller's thread; silent without `state_dir`.
// The report goes out on the network worker, at once or, when the worker holds another
// call, as soon as it is free; a report of a kind that is already waiting is folded into
// it (at most one waits per kind). Every failure, a report that could not start within
// SERVICE_CALL_DEADLINE included, is logged on the tick's thread as
// "tamper report failed ({kind}): {e}" and the report dropped. Never holds the caller.
//
// Without a session token (the user has moved session.json aside for a moment, or is
// signed out) the report is kept, not the token, at most one per kind, and goes out once
// send_kept_reports can read a token again while the same user holds the console; the
// console passing to anyone else drops it with its failure line.
//
// `done`, when given, runs on the tick's thread once the report has gone out or failed
// with its logged line, or at once when there is no `state_dir`: the caller then knows
// that nothing more will come of it. A report folded into another finishes with it.
void report_tamper(const StateDir& state_dir, std::string_view kind,
                   std::function<void()> done = {});

// Called on every tick with the console's owner and their state directory (both nullopt
// at the login window): drops, with their failure line, the kept reports of anyone else,
// and queues those of the console's owner once a session token can be read; they start in
// the pause after the tick, behind its rules call. Reads session.json only while a report
// is kept. Tick's thread only; never throws.
void send_kept_reports(std::optional<uid_t> console, const StateDir& state_dir);

// For the pause between ticks (its after_take): takes the network worker's outcome if it
// has one, fails the waiting reports whose deadline has passed and starts the first one
// that waits when the worker is free. Tick's thread only.
void start_waiting_service_calls();

// When the first waiting report reaches its deadline, or nullopt when none waits: the
// pause wakes then to log its failure on time.
std::optional<Deadline::Clock::time_point> waiting_service_calls_due();

// --- What the calls send and how an answer becomes an outcome, free of I/O ---

// How a token or device id is spelled in an HTTP header: a text unchanged (no trimming),
// an integer in decimal digits, and any other value in the daemon's JSON notation (so
// 1.5 gives "1.5", true gives "true", [1] gives "[1]"). The JSON form is chosen because it
// is exact and what the writer of the file put there; the service may refuse it like any
// unknown token. Whether the result can be carried in a header at all is for the client
// to check.
std::string header_text(const json::Value& v);

// "HTTP {code} {reason}", or "HTTP {code}" when the phrase is empty.
std::string status_description(long code, std::string_view reason);

// The outcome of a finished answer with final status `code`: an HTTP error status outside
// 200 to 299, else the body decoded, parsed and checked for the rules-body shape.
RulesOutcome rules_answer(long code, std::string_view reason, std::string_view body);

}  // namespace watchdog
