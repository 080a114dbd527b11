#include "watchdog/http_transfer.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>

#include "watchdog/layout.h"
#include "watchdog/socket_platform.h"
#include "watchdog/text_encoding.h"

namespace watchdog {

namespace {

const char USER_AGENT[] = "morrowfen-watchdog/" WATCHDOG_VERSION;
constexpr int MAX_REDIRECT_URLS = 10;
constexpr int MAX_VISITS_PER_URL = 4;

bool is_redirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// --- one HTTP exchange ---

struct Exchange {
  Answer answer;
  std::string body;
  bool stopped = false;    // we ended the transfer on purpose
  bool too_large = false;  // ... because the body passed MAX_BODY_BYTES
  bool bad_status = false;
  bool want_body = false;
  bool final_headers_done = false;  // later header lines are a chunked body's trailer
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  // Trailer fields of a chunked 2xx body carry nothing the daemon reads; they are no
  // status line and must not fail a well-formed answer.
  if (ex->final_headers_done) return len;
  if (!ex->answer.on_header_line(std::string_view(data, len))) {
    ex->bad_status = true;
    return 0;
  }
  // A final answer's headers are complete: its body is read only when it is wanted.
  if (ex->answer.headers_done && ex->answer.code >= 200) {
    ex->final_headers_done = true;
    bool ok = ex->answer.code >= 200 && ex->answer.code <= 299;
    if (!ex->want_body || !ok) {
      ex->stopped = true;
      return 0;
    }
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  if (ex->body.size() + len > MAX_BODY_BYTES) {
    ex->stopped = true;
    ex->too_large = true;
    return 0;
  }
  ex->body.append(data, len);
  return len;
}

// --- waiting on the connection ---
//
// libcurl's own limits bound a phase as a whole (the connect time, an average speed), which
// cuts off a server that answers slowly but steadily. The daemon bounds each single wait
// instead: the transfer runs on libcurl's multi interface under a poll loop of our own, and
// every readiness of one of its sockets ends a wait. HTTP_TIMEOUT without one ends the call.

using Clock = std::chrono::steady_clock;

// What libcurl asks the loop to watch, and since when the current wait has lasted.
struct Waits {
  std::map<curl_socket_t, int> sockets;  // CURL_POLL_IN, _OUT or _INOUT
  std::optional<Clock::time_point> timer;
  // Unset while the host name is resolved, which HTTP_TIMEOUT does not bound; set when
  // the first connection attempt starts, then at every readiness.
  std::optional<Clock::time_point> last_event;
};

int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
  auto* w = static_cast<Waits*>(user);
  try {
    if (what == CURL_POLL_REMOVE) {
      w->sockets.erase(s);
    } else {
      w->sockets[s] = what;
    }
  } catch (...) {
    return -1;  // ends the transfer rather than losing track of a socket
  }
  return 0;
}

int on_timer(CURLM*, long ms, void* user) {
  auto* w = static_cast<Waits*>(user);
  if (ms < 0) {
    w->timer.reset();
  } else {
    w->timer = Clock::now() + std::chrono::milliseconds(ms);
  }
  return 0;
}

// libcurl does not mark its sockets close-on-exec; the daemon spawns launchctl, which
// must not inherit a connection. A new socket is also a new connection attempt, whose
// first wait starts now.
curl_socket_t open_socket(void* user, curlsocktype, struct curl_sockaddr* a) {
  int fd = socket_platform::open_cloexec(a->family, a->socktype, a->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  static_cast<Waits*>(user)->last_event = Clock::now();
  return fd;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// How a transfer ended when the loop ended it rather than libcurl.
enum class Cut { none, wait_bound, deadline };

// Runs the transfer of `c` to its end, or until a wait passes HTTP_TIMEOUT (`cut` is then
// wait_bound) or `deadline` passes (deadline). Gives libcurl's result, or a `failure`
// text of the loop's own.
CURLcode run_transfer(CURL* c, Waits& w, const Deadline& deadline, Cut& cut, std::string& failure) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLM* m = multi.get();
  curl_multi_setopt(m, CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(m, CURLMOPT_SOCKETDATA, &w);
  curl_multi_setopt(m, CURLMOPT_TIMERFUNCTION, on_timer);
  curl_multi_setopt(m, CURLMOPT_TIMERDATA, &w);
  if (curl_multi_add_handle(m, c) != CURLM_OK) return CURLE_OUT_OF_MEMORY;

  const auto bound = std::chrono::seconds(HTTP_TIMEOUT);
  int running = 1;
  CURLMcode mc = curl_multi_socket_action(m, CURL_SOCKET_TIMEOUT, 0, &running);
  std::vector<pollfd> fds;
  while (mc == CURLM_OK && running) {
    Clock::time_point now = Clock::now();
    if (deadline.passed()) {
      cut = Cut::deadline;
      break;
    }
    // The deadline ends the longest wait; the tick giving the call up is seen at the
    // latest when the deadline comes, since the tick gives up only then.
    Clock::time_point until = deadline.at();
    if (w.last_event) {
      if (now - *w.last_event >= bound) {
        cut = Cut::wait_bound;
        break;
      }
      until = std::min(until, *w.last_event + bound);
    }
    if (w.timer) until = std::min(until, *w.timer);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    int wait_ms = static_cast<int>(std::clamp<decltype(left)>(left, 0, 24 * 3600 * 1000));
    fds.clear();
    for (const auto& [fd, what] : w.sockets) {
      short events = 0;
      if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) events |= POLLIN;
      if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) events |= POLLOUT;
      fds.push_back({fd, events, 0});
    }
    int ready = poll(fds.data(), fds.size(), wait_ms);
    if (ready < 0 && errno != EINTR) {
      failure = std::string("waiting on the connection failed: ") + std::strerror(errno);
      break;
    }
    now = Clock::now();
    if (deadline.passed()) {
      cut = Cut::deadline;
      break;
    }
    // Data that came only after the bound had passed ends no wait: the silence was too
    // long, however late this thread got to see it.
    if (w.last_event && now - *w.last_event >= bound) {
      cut = Cut::wait_bound;
      break;
    }
    for (const pollfd& p : fds) {
      if (ready <= 0 || p.revents == 0 || mc != CURLM_OK) continue;
      int mask = 0;
      if (p.revents & POLLIN) mask |= CURL_CSELECT_IN;
      if (p.revents & POLLOUT) mask |= CURL_CSELECT_OUT;
      if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) mask |= CURL_CSELECT_ERR;
      if (w.last_event) w.last_event = now;
      mc = curl_multi_socket_action(m, p.fd, mask, &running);
    }
    if (mc == CURLM_OK && running && w.timer && now >= *w.timer) {
      w.timer.reset();
      mc = curl_multi_socket_action(m, CURL_SOCKET_TIMEOUT, 0, &running);
    }
  }
  if (mc != CURLM_OK && failure.empty()) failure = curl_multi_strerror(mc);

  CURLcode result = CURLE_OK;
  bool done = false;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
      result = msg->data.result;
      done = true;
    }
  }
  curl_multi_remove_handle(m, c);
  if (cut != Cut::none) return CURLE_OPERATION_TIMEDOUT;
  if (!done && failure.empty()) failure = "the transfer ended without a result";
  return done ? result : CURLE_RECV_ERROR;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One request's end: the answer or why there is none, and where a redirect points.
struct Step {
  HttpResult result;
  std::string redirect_url;
};

// One request and its answer. `resolved`: the addresses of the URL's host, for libcurl's
// cache (see resolve_host), or nullptr for a host given as an address.
Step perform(const std::string& url, const HttpRequest& req, const TlsConfig& tls,
             const curl_slist* resolved, const Deadline& deadline) {
  Step step;
  if (deadline.passed()) {
    step.result.deadline_passed = true;
    return step;
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    step.result.failure = "could not create an HTTP handle";
    return step;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& h : req.headers) {
    curl_slist* grown = curl_slist_append(headers.get(), h.c_str());
    if (!grown) {
      step.result.failure = "out of memory building request headers";
      return step;
    }
    headers.release();
    headers.reset(grown);
  }

  Exchange ex;
  ex.want_body = req.want_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // The verdict must never depend on a proxy named in the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The host's addresses come from our own resolution: libcurl finds them in its cache
  // and starts no resolver thread of its own, which it would join, however long the name
  // server holds it, when the transfer is cut off.
  if (resolved) curl_easy_setopt(c, CURLOPT_RESOLVE, resolved);
  // The connect phase gets what is left of the call, so that libcurl shares it among the
  // host's addresses rather than giving the first one its default of minutes; the poll
  // loop ends the call at the deadline in any case.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.at() - Clock::now());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<long long>(left.count(), 1)));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!tls.ca_file.empty()) {
    // Exactly the package's certificates: the built-in CA directory must not add any.
    curl_easy_setopt(c, CURLOPT_CAINFO, tls.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(c, CURLOPT_USERAGENT, USER_AGENT);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  Waits waits;
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &waits);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  if (req.post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  Cut cut = Cut::none;
  std::string wait_failure;
  CURLcode rc = run_transfer(c, waits, deadline, cut, wait_failure);
  if (cut == Cut::deadline) {
    step.result.deadline_passed = true;
    return step;
  }
  if (cut == Cut::wait_bound) {
    step.result.failure = "timed out: nothing came or went on the connection for " +
                          std::to_string(HTTP_TIMEOUT) + " seconds";
    return step;
  }
  if (!wait_failure.empty()) {
    step.result.failure = wait_failure;
    return step;
  }
  if (ex.bad_status) {
    step.result.failure = "malformed status line in answer";
    return step;
  }
  if (ex.too_large) {
    step.result.failure = "answer body larger than " + std::to_string(MAX_BODY_BYTES) + " bytes";
    return step;
  }
  bool deliberate = rc == CURLE_WRITE_ERROR && ex.stopped;
  if (rc != CURLE_OK && !deliberate) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0]) text += std::string(": ") + errbuf;
    step.result.failure = text;
    return step;
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  step.result.code = code;
  step.result.reason = ex.answer.code == code ? ex.answer.reason : std::string();
  step.result.body = std::move(ex.body);
  // libcurl resolves Location only for a transfer it finished itself; ours stops at the
  // end of a redirect's headers, so it is resolved here the same way.
  if (ex.answer.code == code && !ex.answer.location.empty()) {
    step.redirect_url = resolve_location(url, ex.answer.location);
  }
  return step;
}

// --- name resolution ---
//
// libcurl 7.88 resolves on a thread of its own and, when a transfer is cut off, joins that
// thread: a name server that holds a query (answers it truncated and never answers the
// retry over TCP) holds the cleanup, and with it the call, for as long as it likes.
// CURLOPT_QUICK_EXIT skips the join but leaves the thread behind, one more for every call
// while the name server holds. So the call resolves the name itself, on its own thread,
// and hands libcurl the addresses: a stuck resolution holds just that thread, and the
// worker takes no other call until it has ended, so stuck threads never pile up.

struct Resolution {
  std::unique_ptr<curl_slist, SlistDeleter> entry;  // "host:port:addr,..."; none for an address
  bool deadline_passed = false;
  std::optional<std::string> failure;
};

Resolution resolve_host(const std::string& url, const Deadline& deadline) {
  Resolution r;
  std::string host, port;
  if (CURLU* h = curl_url()) {
    char *hp = nullptr, *pp = nullptr;
    if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_HOST, &hp, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_PORT, &pp, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      host = hp;
      port = pp;
    }
    curl_free(hp);
    curl_free(pp);
    curl_url_cleanup(h);
  }
  if (host.empty() || port.empty()) {
    r.failure = "no host name in the URL " + url;
    return r;
  }
  // An address needs no name server (and libcurl's cache takes no bracketed host).
  in_addr v4;
  if (host.front() == '[' || inet_pton(AF_INET, host.c_str(), &v4) == 1) return r;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  int err = errno;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
  if (deadline.passed()) {
    r.deadline_passed = true;
    return r;
  }
  if (rc != 0) {
    r.failure = "could not resolve host " + host + ": " +
                (rc == EAI_SYSTEM ? std::strerror(err) : gai_strerror(rc));
    return r;
  }
  std::string list;
  std::vector<std::string> seen;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    std::string address;
    if (ai->ai_family == AF_INET &&
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, text,
                  sizeof text)) {
      address = text;
    } else if (ai->ai_family == AF_INET6 &&
               inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr,
                         text, sizeof text)) {
      address = std::string("[") + text + "]";
    } else {
      continue;
    }
    if (std::find(seen.begin(), seen.end(), address) != seen.end()) continue;
    seen.push_back(address);
    list += (list.empty() ? "" : ",") + address;
  }
  if (list.empty()) {
    r.failure = "could not resolve host " + host + ": no address";
    return r;
  }
  r.entry.reset(curl_slist_append(nullptr, (host + ":" + port + ":" + list).c_str()));
  if (!r.entry) r.failure = "out of memory resolving host " + host;
  return r;
}

// The headers every request carries besides the caller's.
void add_client_headers(std::vector<std::string>& headers) {
  headers.push_back("Connection: close");
  headers.push_back("Accept-Encoding: identity");
  // libcurl would add "Accept: */*"; the request carries only the headers named here.
  headers.push_back("Accept:");
  // Small bodies only; no interim answer is wanted.
  headers.push_back("Expect:");
}

// Whether the answer `step` is a redirect the daemon follows: only to same-origin https
// targets, within the visit bounds; a POST is not redirected by 307/308. Counts the visit
// it allows.
bool follow(const Step& step, const std::string& base, bool post,
            std::map<std::string, int>& visits) {
  const HttpResult& r = step.result;
  if (r.deadline_passed || r.failure || !is_redirect(r.code)) return false;
  if (post && (r.code == 307 || r.code == 308)) return false;
  const std::string& target = step.redirect_url;
  if (target.empty() || !same_origin(base, target)) return false;
  auto seen = visits.find(target);
  if (seen == visits.end() && static_cast<int>(visits.size()) >= MAX_REDIRECT_URLS) return false;
  if (seen != visits.end() && seen->second >= MAX_VISITS_PER_URL) return false;
  ++visits[target];
  return true;
}

bool parse_status_line(std::string_view line, long& code, std::string& reason) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) != 0) return false;
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos || sp == 5) return false;
  std::string_view rest = line.substr(sp + 1);
  if (rest.size() < 3) return false;
  long c = 0;
  for (int k = 0; k < 3; ++k) {
    if (rest[k] < '0' || rest[k] > '9') return false;
    c = c * 10 + (rest[k] - '0');
  }
  if (c < 100) return false;
  rest.remove_prefix(3);
  if (!rest.empty() && rest[0] != ' ') return false;
  if (!rest.empty()) rest.remove_prefix(1);
  code = c;
  // The phrase's bytes are ISO-8859-1; the description ends up in a UTF-8 log line.
  reason = latin1_to_utf8(rest);
  return true;
}

}  // namespace

void http_init() {
  static bool done = false;
  if (done) return;
  done = true;
  signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

bool Answer::on_header_line(std::string_view line) {
  bool block_start = code == 0 || headers_done;
  if (block_start) {
    if (!parse_status_line(line, code, reason)) return false;
    headers_done = false;
    location.clear();
    return true;
  }
  if (line == "\r\n" || line == "\n") {
    headers_done = true;
  } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() &&
           (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
      v.remove_suffix(1);
    }
    location.assign(v);
  }
  return true;
}

std::optional<std::string> header_line(const char* name, std::string_view value,
                                       std::string* error) {
  auto bytes = latin1_header_value(value);
  if (!bytes) {
    // The value itself is a credential: name the header, never echo the value.
    *error = std::string("invalid character in the ") + name +
             " header value (control character or beyond ISO-8859-1); request not sent";
    return std::nullopt;
  }
  // libcurl silently drops a header whose value is blank; its "Name;" form sends the
  // field with an empty value, which is what any receiver makes of a blank one (it strips
  // the white space around a value), so a truthy " " still goes out.
  if (bytes->find_first_not_of(" \t") == std::string::npos) return std::string(name) + ";";
  return std::string(name) + ": " + *bytes;
}

HttpResult http_exchange(const std::string& base, const std::string& first_url, HttpRequest req,
                         const TlsConfig& tls, const Deadline& deadline) {
  add_client_headers(req.headers);
  // Every URL of the call has the base's origin, so one resolution serves them all.
  Resolution resolution = resolve_host(first_url, deadline);
  if (resolution.deadline_passed || resolution.failure) {
    HttpResult failed;
    failed.deadline_passed = resolution.deadline_passed;
    failed.failure = std::move(resolution.failure);
    return failed;
  }
  std::string url = first_url;
  std::map<std::string, int> visits;
  for (;;) {
    Step step = perform(url, req, tls, resolution.entry.get(), deadline);
    if (!follow(step, base, req.post, visits)) return std::move(step.result);
    if (req.post) {
      req.post = false;
      req.body.clear();
      std::erase_if(req.headers,
                    [](const std::string& h) { return h.rfind("Content-Type:", 0) == 0; });
    }
    url = step.redirect_url;
  }
}

std::string resolve_location(const std::string& current, const std::string& location) {
  CURLU* h = curl_url();
  if (!h) return {};
  std::string out;
  char* full = nullptr;
  if (curl_url_set(h, CURLUPART_URL, current.c_str(), 0) == CURLUE_OK &&
      curl_url_set(h, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK &&
      curl_url_get(h, CURLUPART_URL, &full, 0) == CURLUE_OK) {
    out = full;
  }
  curl_free(full);
  curl_url_cleanup(h);
  return out;
}

bool same_origin(const std::string& base, const std::string& url) {
  struct Parts {
    std::string scheme, host, port;
  };
  auto split = [](const std::string& u) -> std::optional<Parts> {
    CURLU* h = curl_url();
    if (!h) return std::nullopt;
    std::optional<Parts> out;
    if (curl_url_set(h, CURLUPART_URL, u.c_str(), 0) == CURLUE_OK) {
      char *scheme = nullptr, *host = nullptr, *port = nullptr;
      if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
          curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
          curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        Parts p{scheme, host, port};
        for (char& ch : p.host)
          ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        out = p;
      }
      curl_free(scheme);
      curl_free(host);
      curl_free(port);
    }
    curl_url_cleanup(h);
    return out;
  };
  auto a = split(base);
  auto b = split(url);
  return a && b && a->scheme == "https" && b->scheme == "https" && a->host == b->host &&
         a->port == b->port;
}

}  // namespace watchdog
