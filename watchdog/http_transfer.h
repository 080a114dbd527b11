// One HTTPS exchange through libcurl, as the service calls make it: a new connection and
// TLS configuration for every request, HTTP/1.1 only, no proxy, the daemon's own redirect
// policy, a bound on every single wait and on the call as a whole, and a bounded body.
// Nothing is kept between exchanges and nothing is retried.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "watchdog/trust.h"
#include "watchdog/worker.h"

namespace watchdog {

// Upper bound of a 2xx body; a larger answer is a request failure rather than an
// unbounded allocation in a root daemon.
inline constexpr std::size_t MAX_BODY_BYTES = 16 * 1024 * 1024;

// Prepares libcurl once per process and ignores SIGPIPE (a peer that closes the
// connection must not kill the daemon). Must run on the tick's thread before the first
// exchange starts on a worker: libcurl's global setup is not safe beside other threads.
void http_init();

// One request as its caller builds it.
struct HttpRequest {
  bool post = false;
  std::vector<std::string> headers;  // from header_line, in the order they go out
  std::string body;                  // sent only with post
  bool want_body = false;            // read a 2xx body; else the answer ends with its headers
};

// How an exchange ended: the deadline passed, another failure (its text), or the final
// answer (code, reason, body), exactly one of them.
struct HttpResult {
  // The call's deadline ended it. The caller names its own deadline in its failure text.
  bool deadline_passed = false;
  std::optional<std::string> failure;
  long code = 0;
  std::string reason;  // the phrase of the final status line, as UTF-8
  std::string body;    // only when wanted and 2xx
};

// Sends `request` to `url` and follows redirects by the daemon's own policy: only to https
// URLs of `base`'s origin, each URL at most four times and at most ten URLs besides the
// first; a POST is turned into a bodiless GET without Content-Type by 301, 302 and 303 and
// is not redirected by 307 or 308 (a redirect not followed is the answer). Every request
// carries the caller's headers, then the client's own (Connection: close, Accept-Encoding:
// identity, a User-Agent, and no Accept or Expect). Each wait on the connection is bounded
// by HTTP_TIMEOUT once the first connection attempt has started; `deadline` bounds the
// whole exchange, name resolution included, and is checked before anything is sent. The
// host's name is resolved on this thread, so a name server that never answers holds just
// this thread until the system gives up. May throw what allocation throws.
HttpResult http_exchange(const std::string& base, const std::string& url, HttpRequest request,
                         const TlsConfig& tls, const Deadline& deadline);

// "Name: value" with the value as ISO-8859-1, or nullopt with an `error` that names the
// header and never echoes the value (which may be a credential).
std::optional<std::string> header_line(const char* name, std::string_view value,
                                       std::string* error);

// --- Pieces of the exchange free of I/O (also driven by the fuzzer) ---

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

// `location` resolved against `current`, or "" when it cannot be.
std::string resolve_location(const std::string& current, const std::string& location);

// Whether `url` is an https URL of the same scheme, host and port as `base`.
bool same_origin(const std::string& base, const std::string& url);

}  // namespace watchdog
