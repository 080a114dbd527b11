// The service's two calls: how an answer becomes an outcome and how credentials are
// spelled, without a network; then both calls against the local HTTPS test service, where
// the transfer's rules (redirects, bounds, trust) show in what the calls give.
#include "watchdog/service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <variant>

#include "service_fixture.h"
#include "test_util.h"
#include "watchdog/http_transfer.h"

namespace {

using namespace watchdog;
using watchdog_test::BundleLayout;
using watchdog_test::header;
using watchdog_test::header_names;
using watchdog_test::LayoutScope;
using watchdog_test::settle_service_calls;
using watchdog_test::StdoutCapture;
using watchdog_test::TempTree;
using watchdog_test::TestService;

enum Kind { BODY, STATUS, FAILURE };

Kind kind_of(const RulesOutcome& o) { return static_cast<Kind>(o.index()); }

std::string text_of(const RulesOutcome& o) {
  if (auto* s = std::get_if<HttpErrorStatus>(&o)) return s->description;
  if (auto* f = std::get_if<RequestFailure>(&o)) return f->text;
  return json::write(std::get<RulesBody>(o).body);
}

// UTF-16/32 forms of an ASCII text.
std::string widen(std::string_view ascii, int unit, bool big_endian) {
  std::string out;
  for (char c : ascii) {
    std::string u(unit, '\0');
    u[big_endian ? unit - 1 : 0] = c;
    out += u;
  }
  return out;
}

TEST(RulesAnswer, StatusAndBodyDecideTheOutcome) {
  using namespace std::string_literals;
  struct Case {
    long code;
    std::string reason, body;
    Kind kind;
    std::string text;  // the whole description, or the written body
  } cases[] = {
      {200, "OK", "{}", BODY, "{}"},
      {200, "OK", R"({"rules": [], "extra": 1})", BODY, R"({"rules": [], "extra": 1})"},
      {201, "Created", R"({"rules": [{"name": "A"}]})", BODY, R"({"rules": [{"name": "A"}]})"},
      {200, "OK", "\xEF\xBB\xBF{}", BODY, "{}"},
      {200, "OK", "\xFE\xFF" + widen(R"({"rules": []})", 2, true), BODY, R"({"rules": []})"},
      {200, "OK", widen(R"({"rules": []})", 2, false), BODY, R"({"rules": []})"},
      {200, "OK", widen("{}", 2, true), BODY, "{}"},
      {200, "OK", "\x00\x00\xFE\xFF"s + widen("{}", 4, true), BODY, "{}"},
      {200, "OK", widen(" {}", 4, false), BODY, "{}"},
      // U+00E9 as a UTF-16 BE unit inside a text.
      {200, "OK", widen("{\"n\": \"", 2, true) + "\x00\xE9"s + widen("\"}", 2, true), BODY,
       R"({"n": "\u00e9"})"},
      {401, "Unauthorized", "", STATUS, "HTTP 401 Unauthorized"},
      {503, "Try Later", "{}", STATUS, "HTTP 503 Try Later"},
      {302, "", "", STATUS, "HTTP 302"},
      {199, "Odd", "{}", STATUS, "HTTP 199 Odd"},
  };
  for (const auto& c : cases) {
    RulesOutcome o = rules_answer(c.code, c.reason, c.body);
    EXPECT_EQ(kind_of(o), c.kind) << c.code << " " << c.body;
    EXPECT_EQ(text_of(o), c.text) << c.code << " " << c.body;
    if (auto* s = std::get_if<HttpErrorStatus>(&o)) {
      EXPECT_EQ(s->code, c.code) << c.code;
    }
  }
}

TEST(RulesAnswer, MalformedBodiesAreRequestFailuresNamingTheFault) {
  using namespace std::string_literals;
  struct Case {
    long code;
    std::string body, fault;
  } cases[] = {
      {200, "", "not valid JSON"},
      {204, "", "not valid JSON"},
      {200, "{", "not valid JSON"},
      {200, "{} x", "not valid JSON"},
      {200, "[]", "not a JSON object"},
      {200, "null", "not a JSON object"},
      {200, R"({"rules": null})", "rules is not an array"},
      {200, R"({"rules": {}})", "rules is not an array"},
      {200, R"({"rules": [1]})", "not an object"},
      {200, R"({"rules": [{}, "x"]})", "not an object"},
      {200, "{\"a\": \"\xFF\"}", "not valid JSON"},
      {200, "\xFE\xFF\xD8\x00\x00{"s, "unpaired surrogate"},
      {200, widen("{}", 2, true) + "\x00"s, "truncated"},
  };
  for (const auto& c : cases) {
    RulesOutcome o = rules_answer(c.code, "OK", c.body);
    ASSERT_EQ(kind_of(o), FAILURE) << c.body;
    EXPECT_NE(text_of(o).find(c.fault), std::string::npos) << c.body << " -> " << text_of(o);
  }
}

TEST(HeaderText, SpellingOfEachKind) {
  struct Case {
    std::string json;
    std::string header;
  };
  const Case cases[] = {
      {R"("abc")", "abc"},
      {R"("  spaced\tout  ")", "  spaced\tout  "},  // never trimmed or escaped
      {R"("line\nbreak")", "line\nbreak"},          // the client decides it cannot be sent
      {"42", "42"},
      {"-42", "-42"},
      {"1e2", "100.0"},
      {"1.5", "1.5"},
      {"true", "true"},
      {"[1, \"a\"]", "[1, \"a\"]"},
      {R"({"k": "v"})", R"({"k": "v"})"},
      {R"("caf\u00e9")", "caf\xc3\xa9"},  // a text stays UTF-8
  };
  for (const Case& c : cases) {
    std::optional<json::Value> v = json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(watchdog::header_text(*v), c.header) << c.json;
  }
}

TEST(ServerUrl, IsTheLayoutsWhateverTheStateDirectory) {
  EXPECT_EQ(server_url(std::nullopt), PRODUCTION_SERVER_URL);
  EXPECT_EQ(server_url(watchdog::UserDir{watchdog_test::state_user(), "/Users/ann/evil"}), PRODUCTION_SERVER_URL);
}

// --- against the local HTTPS service ---

using ServiceTest = watchdog_test::ServiceSuite;

TEST_F(ServiceTest, RulesRequestCarriesTheHeadersInOrder) {
  json::Value device("dev-7");
  RulesOutcome o = fetch_rules(json::Value("tok"), &device);
  ASSERT_EQ(kind_of(o), BODY) << text_of(o);
  auto reqs = svc().requests();
  ASSERT_EQ(reqs.size(), 1u);
  const json::Value& r = reqs[0];
  EXPECT_EQ(r.find("method")->as_string(), "GET");
  EXPECT_EQ(r.find("path")->as_string(), "/rules");
  EXPECT_EQ(header(r, "Authorization"), "Bearer tok");
  EXPECT_EQ(header(r, "X-Device-Id"), "dev-7");
  EXPECT_EQ(header(r, "Connection"), "close");
  EXPECT_EQ(header(r, "Accept-Encoding"), "identity");
  EXPECT_EQ(header(r, "User-Agent"), "morrowfen-watchdog/" WATCHDOG_VERSION);
  auto names = header_names(r);
  auto auth = std::find(names.begin(), names.end(), "Authorization");
  auto dev = std::find(names.begin(), names.end(), "X-Device-Id");
  EXPECT_LT(auth, dev) << "Authorization must precede X-Device-Id";
  // Nothing beyond the daemon's two headers and the four client headers.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Accept-Encoding", "Authorization", "Connection",
                                             "Host", "User-Agent", "X-Device-Id"}));
}

TEST_F(ServiceTest, CredentialsAreSpelledOrLeftOutAsTheirValuesSay) {
  struct Case {
    const char* what;
    json::Value token;
    std::optional<json::Value> device;
    std::string authorization, device_header;
  } cases[] = {
      {"no device id", json::Value("t"), std::nullopt, "Bearer t", "<absent>"},
      {"empty device id", json::Value("t"), json::Value(""), "Bearer t", "<absent>"},
      {"zero device id", json::Value("t"), json::Value(0), "Bearer t", "<absent>"},
      {"integer device id", json::Value("t"), json::Value(12345), "Bearer t", "12345"},
      // Truthy, so the header goes out; a receiver strips the blank value to nothing.
      {"blank device id", json::Value("t"), json::Value(" \t"), "Bearer t", ""},
      {"integer token", json::Value(-42), json::Value("d"), "Bearer -42", "d"},
      // Sent as the ISO-8859-1 byte E9, which the service reads back as U+00E9.
      {"latin-1 token", json::Value("caf\xC3\xA9"), std::nullopt, "Bearer caf\xC3\xA9", "<absent>"},
  };
  for (const auto& c : cases) {
    svc().reset();
    RulesOutcome o = fetch_rules(c.token, c.device ? &*c.device : nullptr);
    EXPECT_EQ(kind_of(o), BODY) << c.what << ": " << text_of(o);
    auto reqs = svc().requests();
    ASSERT_EQ(reqs.size(), 1u) << c.what;
    EXPECT_EQ(header(reqs[0], "Authorization"), c.authorization) << c.what;
    EXPECT_EQ(header(reqs[0], "X-Device-Id"), c.device_header) << c.what;
  }
}

TEST_F(ServiceTest, UnsendableCredentialsSendNothing) {
  json::Value good_device("d");
  json::Value bad_device("d\r\nX-Evil: 1");
  struct Case {
    const char* what;
    json::Value token;
    const json::Value* device;
    std::string named;
  } cases[] = {
      {"line feed in token", json::Value("abc\ndef"), &good_device, "Authorization"},
      {"U+20AC in token", json::Value("\xE2\x82\xAC"), nullptr, "Authorization"},
      {"CR LF in device id", json::Value("t"), &bad_device, "X-Device-Id"},
  };
  for (const auto& c : cases) {
    svc().reset();
    RulesOutcome o = fetch_rules(c.token, c.device);
    ASSERT_EQ(kind_of(o), FAILURE) << c.what;
    EXPECT_NE(text_of(o).find(c.named), std::string::npos) << c.what << ": " << text_of(o);
    EXPECT_EQ(text_of(o).find("abc"), std::string::npos) << "the credential is not echoed";
    EXPECT_TRUE(svc().requests().empty()) << c.what;
  }
}

TEST_F(ServiceTest, AnswersOnTheWireBecomeTheirOutcomes) {
  struct Case {
    const char* what;
    std::string answers;
    Kind kind;
    std::string text;  // a part of the description
  } cases[] = {
      {"rules", R"([{"body": "{\"rules\": [{\"name\": \"A\", \"activeNow\": true}]}"}])", BODY,
       R"({"rules": [{"name": "A", "activeNow": true}]})"},
      {"401", R"([{"status": 401}])", STATUS, "HTTP 401 Unauthorized"},
      {"503 own reason", R"([{"status": 503, "reason": "Back Soon", "body": "x"}])", STATUS,
       "HTTP 503 Back Soon"},
      {"300 is no redirect we follow", R"([{"status": 300, "headers": [["Location", "/r"]]}])",
       STATUS, "HTTP 300 Multiple Choices"},
      {"302 without Location", R"([{"status": 302}])", STATUS, "HTTP 302 Found"},
      // An interim answer is not the answer, and what it carried is not the final one's.
      {"103 then 200", R"([{"interim": [{"status": 103}], "body": "{}"}])", BODY, "{}"},
      {"103 with Location then 302 without",
       R"([{"interim": [{"status": 103, "headers": [["Location", "/v2/rules"]]}],
            "status": 302}])",
       STATUS, "HTTP 302 Found"},
      {"204", R"([{"status": 204}])", FAILURE, "not valid JSON"},
      {"empty 200", R"([{"body": ""}])", FAILURE, "not valid JSON"},
      {"cut short", R"([{"body": "{\"rules\": []}", "cut": true}])", FAILURE, ""},
      {"malformed status line", R"([{"raw_b64": "SFRDUENQLzEuMCAyMDAgT0sNCg0Ke30="}])", FAILURE,
       ""},
      {"array", R"([{"body": "[]"}])", FAILURE, "not a JSON object"},
      // Chunked "{}", without and with a trailer field after the last chunk: a trailer is
      // no status line and must not turn a well-formed answer into a failure.
      {"chunked",
       R"([{"raw_b64": "SFRUUC8xLjEgMjAwIE9LDQpUcmFuc2Zlci1FbmNvZGluZzogY2h1bmtlZA0KDQoyDQp7fQ0KMA0KDQo="}])",
       BODY, "{}"},
      {"chunked with trailer",
       R"([{"raw_b64": "SFRUUC8xLjEgMjAwIE9LDQpUcmFuc2Zlci1FbmNvZGluZzogY2h1bmtlZA0KDQoyDQp7fQ0KMA0KWC1DaGVja3N1bTogMQ0KDQo="}])",
       BODY, "{}"},
  };
  for (const auto& c : cases) {
    svc().reset();
    svc().script("/rules", c.answers);
    RulesOutcome o = fetch_rules(json::Value("t"), nullptr);
    EXPECT_EQ(kind_of(o), c.kind) << c.what << ": " << text_of(o);
    EXPECT_NE(text_of(o).find(c.text), std::string::npos) << c.what << ": " << text_of(o);
    if (c.kind == STATUS) {
      EXPECT_EQ(std::get<HttpErrorStatus>(o).description, c.text) << c.what;
    }
  }
}

TEST_F(ServiceTest, BodyBeyondTheBoundIsARequestFailure) {
  std::string big(MAX_BODY_BYTES + 1, ' ');
  big[0] = '{';
  big.back() = '}';
  svc().script("/rules", "[{\"body\": \"" + big + "\"}]");
  RulesOutcome o = fetch_rules(json::Value("t"), nullptr);
  ASSERT_EQ(kind_of(o), FAILURE);
  EXPECT_NE(text_of(o).find("larger than"), std::string::npos) << text_of(o);
}

TEST_F(ServiceTest, SameOriginRedirectsAreFollowedWithTheSameHeaders) {
  svc().script("/rules", R"([{"status": 307, "headers": [["Location", "/v2/rules"]]}])");
  svc().script("/v2/rules", R"([{"status": 301, "headers": [["Location", ")" + svc().base() +
                                R"(/v3/rules"]]}])");
  svc().script("/v3/rules", R"([{"body": "{\"rules\": []}"}])");
  json::Value device("d");
  RulesOutcome o = fetch_rules(json::Value("t"), &device);
  ASSERT_EQ(kind_of(o), BODY) << text_of(o);
  auto reqs = svc().requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.find("method")->as_string(), "GET") << r.find("path")->as_string();
    EXPECT_EQ(header(r, "Authorization"), "Bearer t") << r.find("path")->as_string();
    EXPECT_EQ(header(r, "X-Device-Id"), "d") << r.find("path")->as_string();
  }
  EXPECT_EQ(reqs[2].find("path")->as_string(), "/v3/rules");
}

TEST_F(ServiceTest, RedirectsLeavingTheOriginOrPastTheBoundsEndAsTheir3xx) {
  // A chain of 11 distinct same-origin URLs, and a loop on one URL.
  std::string chain;
  svc().reset();
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> scripts;
    long code;
    std::size_t requests;
  } cases[] = {
      {"another port",
       {{"/rules",
         R"([{"status": 302, "headers": [["Location", ")" + svc().other_base() + R"(/rules"]]}])"}},
       302,
       1},
      {"another scheme",
       {{"/rules", R"([{"status": 308, "headers": [["Location", "http://127.0.0.1:)" +
                       std::to_string(svc().main_port) + R"(/rules"]]}])"}},
       308,
       1},
      {"loop on one URL: four visits, the fifth refused",
       {{"/rules", R"([{"status": 302, "headers": [["Location", "/loop"]]}])"},
        {"/loop", R"([{"status": 302, "headers": [["Location", "/loop"]]},
                      {"status": 302, "headers": [["Location", "/loop"]]},
                      {"status": 302, "headers": [["Location", "/loop"]]},
                      {"status": 303, "headers": [["Location", "/loop"]]},
                      {"body": "{}"}])"}},
       303,
       5},
  };
  for (const auto& c : cases) {
    svc().reset();
    for (const auto& [path, answers] : c.scripts) svc().script(path, answers);
    RulesOutcome o = fetch_rules(json::Value("t"), nullptr);
    ASSERT_EQ(kind_of(o), STATUS) << c.what << ": " << text_of(o);
    EXPECT_EQ(std::get<HttpErrorStatus>(o).code, c.code) << c.what;
    auto reqs = svc().requests();
    EXPECT_EQ(reqs.size(), c.requests) << c.what;
    for (const auto& r : reqs) EXPECT_EQ(r.find("origin")->as_string(), "main") << c.what;
  }

  // Ten distinct targets are followed; the eleventh is refused.
  svc().reset();
  svc().script("/rules", R"([{"status": 302, "headers": [["Location", "/r1"]]}])");
  for (int i = 1; i <= 10; ++i) {
    svc().script("/r" + std::to_string(i), R"([{"status": 302, "headers": [["Location", "/r)" +
                                               std::to_string(i + 1) + R"("]]}])");
  }
  RulesOutcome o = fetch_rules(json::Value("t"), nullptr);
  ASSERT_EQ(kind_of(o), STATUS) << text_of(o);
  EXPECT_EQ(svc().requests().size(), 11u);
}

TEST_F(ServiceTest, WithoutTheTrustFileTheTestCertificateFailsVerification) {
  BundleLayout no_ca("");  // installed package, no cacert.pem: the system's set
  RulesOutcome o = fetch_rules(json::Value("t"), nullptr);
  ASSERT_EQ(kind_of(o), FAILURE);
  EXPECT_NE(text_of(o).find("certificate"), std::string::npos) << text_of(o);
  EXPECT_TRUE(svc().requests().empty());
}

TEST_F(ServiceTest, TrustFileThatCannotBeLoadedFailsEveryCall) {
  BundleLayout junk("not a certificate\n");
  RulesOutcome o = fetch_rules(json::Value("t"), nullptr);
  EXPECT_EQ(kind_of(o), FAILURE) << text_of(o);
  EXPECT_TRUE(svc().requests().empty());
}

// A listener with backlog 0 whose one queued connection is never accepted drops every
// further SYN, so a connect to it never completes. The call must end as our time-out
// (libcurl alone would wait minutes), and without a reply from anyone.
TEST_F(ServiceTest, ConnectionAttemptThatNeverCompletesTimesOut) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int queued = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(queued, reinterpret_cast<sockaddr*>(&addr), len), 0);

  LayoutScope stalled(root_.path(), "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
  RulesOutcome o = fetch_rules(json::Value("t"), nullptr);
  EXPECT_EQ(kind_of(o), FAILURE) << text_of(o);
  EXPECT_NE(text_of(o).find("timed out: nothing came or went"), std::string::npos) << text_of(o);
  close(queued);
  close(listener);
}

// A transfer that moves but never ends stops at the call's deadline, whatever the bound of
// each wait; a deadline that has passed, or that the tick has given up, sends nothing.
TEST_F(ServiceTest, TheDeadlineEndsTheWholeCall) {
  struct Case {
    const char* what;
    int deadline_ms;
    bool abandoned;
    std::string answers;
    std::size_t requests;
  } cases[] = {
      {"passed before the call", -1000, false, "", 0},
      {"given up by the tick", 60000, true, "", 0},
      // Each byte comes well within the bound of a wait; the answer as a whole would take
      // about a minute.
      {"answer released a byte at a time", 2000, false,
       R"([{"body": "{\"rules\": []}", "trickle": 0.4}])", 1},
  };
  for (const auto& c : cases) {
    svc().reset();
    if (!c.answers.empty()) svc().script("/rules", c.answers);
    Deadline deadline(Deadline::Clock::now() + std::chrono::milliseconds(c.deadline_ms));
    if (c.abandoned) deadline.abandon();
    RulesOutcome o = fetch_rules(json::Value("t"), nullptr, deadline);
    ASSERT_EQ(kind_of(o), FAILURE) << c.what;
    EXPECT_EQ(text_of(o), "timed out: the call did not end within 30 seconds") << c.what;
    EXPECT_EQ(svc().requests().size(), c.requests) << c.what;
  }
}

// The host's name is resolved by the call itself and its addresses handed to libcurl; the
// certificate is still checked against the name.
TEST_F(ServiceTest, AHostNameIsResolvedAndVerified) {
  LayoutScope named(root_.path(), "https://localhost:" + std::to_string(svc().main_port));
  RulesOutcome o = fetch_rules(json::Value("t"), nullptr);
  EXPECT_EQ(kind_of(o), BODY) << text_of(o);
  auto reqs = svc().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(header(reqs[0], "Host"), "localhost:" + std::to_string(svc().main_port));
}

// --- calls on the network worker ---

// Waits (without a bound of its own beyond a hang) until the service has received n
// requests, without waiting for the calls under way.
void await_requests(TestService& service, std::size_t n) {
  for (int i = 0; i < 6000 && service.requests_so_far().size() < n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(service.requests_so_far().size(), n);
}

std::function<void(RulesOutcome)> into(std::vector<RulesOutcome>& outcomes) {
  return [&outcomes](RulesOutcome o) { outcomes.push_back(std::move(o)); };
}

// The rules call leaves its caller at once and its outcome comes when taken; meanwhile
// the worker holds it, and a refresh that comes due then fails at once rather than wait.
TEST_F(ServiceTest, RulesCallRunsOnTheWorkerOneAtATime) {
  svc().script("/rules", R"([{"hold": "answer", "body": "{\"rules\": []}"}])");
  std::vector<RulesOutcome> first, second;
  start_fetch_rules(json::Value("t"), json::Value("d"), into(first));
  EXPECT_TRUE(first.empty()) << "the caller waited for the answer";
  await_requests(svc(), 1);
  start_fetch_rules(json::Value("t"), std::nullopt, into(second));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(text_of(second[0]), "an earlier service call is still outstanding");
  EXPECT_TRUE(first.empty());

  svc().release("answer");
  settle_service_calls();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(kind_of(first[0]), BODY) << text_of(first[0]);
  auto reqs = svc().requests();
  ASSERT_EQ(reqs.size(), 1u) << "the refused refresh sent nothing";
  EXPECT_EQ(header(reqs[0], "X-Device-Id"), "d");
}

// A tamper report on the wire makes a due refresh fail at once too: a refresh never waits
// behind another call.
TEST_F(ServiceTest, ARefreshDoesNotWaitBehindATamperReport) {
  TempTree state;
  state.write_user("session.json", R"({"token": "tk"})");
  svc().script("/devices/tamper", R"([{"hold": "report", "status": 201}])");
  std::vector<std::string> lines;
  std::vector<RulesOutcome> refresh;
  {
    StdoutCapture out;
    report_tamper(watchdog::UserDir{watchdog_test::state_user(), state.path()}, "app.removed");
    await_requests(svc(), 1);
    start_fetch_rules(json::Value("t"), std::nullopt, into(refresh));
    svc().release("report");
    settle_service_calls();
    lines = out.messages();
  }
  EXPECT_EQ(lines, std::vector<std::string>{});
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(text_of(refresh[0]), "an earlier service call is still outstanding");
  EXPECT_EQ(svc().requests().size(), 1u);
}

// Reports that find the worker busy wait for it, one per kind, in the order asked for,
// and go out once it is free.
TEST_F(ServiceTest, TamperReportsWaitForTheWorkerOnePerKind) {
  TempTree state;
  state.write_user("session.json", R"({"token": "tk"})");
  const watchdog::UserDir dir{501, state.path()};
  svc().script("/rules", R"([{"hold": "answer", "body": "{}"}])");
  std::vector<RulesOutcome> rules;
  std::vector<std::string> lines;
  {
    StdoutCapture out;
    start_fetch_rules(json::Value("t"), std::nullopt, into(rules));
    await_requests(svc(), 1);
    for (int i = 0; i < 3; ++i) report_tamper(dir, "app.removed");
    report_tamper(dir, "other.kind");
    EXPECT_EQ(svc().requests_so_far().size(), 1u) << "a report went out beside the call";
    svc().release("answer");
    settle_service_calls();
    lines = out.messages();
  }
  EXPECT_EQ(lines, std::vector<std::string>{});
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(kind_of(rules[0]), BODY) << text_of(rules[0]);
  std::vector<std::string> sent;
  for (const auto& r : svc().requests()) {
    sent.push_back(r.find("path")->as_string() + " " + r.find("body_b64")->as_string());
  }
  EXPECT_EQ(sent, (std::vector<std::string>{
                      "/rules ",
                      "/devices/tamper eyJraW5kIjogImFwcC5yZW1vdmVkIn0=",   // app.removed
                      "/devices/tamper eyJraW5kIjogIm90aGVyLmtpbmQifQ==",   // other.kind
                  }));
}

// A report that waits keeps the deadline it was given when it was asked for: started once
// the worker is free, it has what is left of that deadline, not a whole one of its own (a
// report behind a held call would otherwise end a minute after it was asked for, not half
// a minute). The report waits a second here; its deadline must not move by that second
// (half of it is the margin, for a busy machine, not a speed).
TEST_F(ServiceTest, AWaitingReportKeepsTheDeadlineItWasAskedWith) {
  TempTree state;
  state.write_user("session.json", R"({"token": "tk"})");
  svc().script("/rules", R"([{"hold": "answer", "body": "{}"}])");
  svc().script("/devices/tamper", R"([{"hold": "report", "status": 201}])");
  std::vector<RulesOutcome> rules;
  std::vector<std::string> lines;
  std::optional<Deadline::Clock::time_point> asked, started;
  {
    StdoutCapture out;
    start_fetch_rules(json::Value("t"), std::nullopt, into(rules));
    await_requests(svc(), 1);
    report_tamper(watchdog::UserDir{watchdog_test::state_user(), state.path()}, "app.removed");
    asked = waiting_service_calls_due();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    svc().release("answer");
    // The pause's part: the rules call's outcome taken, the report started.
    for (int i = 0; i < 6000 && svc().requests_so_far().size() < 2; ++i) {
      start_waiting_service_calls();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    started = network_worker().due();
    svc().release("report");
    settle_service_calls();
    lines = out.messages();
  }
  ASSERT_TRUE(asked) << "the report did not wait";
  ASSERT_TRUE(started) << "the report did not start";
  EXPECT_LT(*started - *asked, std::chrono::milliseconds(500))
      << std::chrono::duration_cast<std::chrono::milliseconds>(*started - *asked).count()
      << " ms later than asked for";
  EXPECT_EQ(lines, std::vector<std::string>{});
  EXPECT_EQ(svc().requests().size(), 2u);
}

// --- tamper reports ---

TEST_F(ServiceTest, TamperReportIsSilentWithoutStateDirOrToken) {
  TempTree state;
  state.write_user("session.json", R"({"token": ""})");
  std::string printed;
  {
    StdoutCapture out;
    report_tamper(std::nullopt, "app.removed");
    report_tamper(watchdog::UserDir{watchdog_test::state_user(), state.path()}, "app.removed");
    report_tamper(watchdog::UserDir{watchdog_test::state_user(), state / "missing"}, "app.removed");
    settle_service_calls();
    printed = out.text();
  }
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(svc().requests().empty());
}

TEST_F(ServiceTest, TamperReportOutcomes) {
  TempTree state;
  state.write_user("session.json", R"({"token": "tk"})");
  state.write_user("device.json", R"({"device_id": "dev"})");
  struct Case {
    const char* what;
    std::string answers;
    std::vector<std::string> log;
    std::vector<std::string> methods;
  } cases[] = {
      {"201 accepted", R"([{"status": 201, "body": "unread"}])", {}, {"POST"}},
      {"500",
       R"([{"status": 500}])",
       {"tamper report failed (app.removed): HTTP 500 Internal Server Error"},
       {"POST"}},
      {"307 not followed for a POST",
       R"([{"status": 307, "headers": [["Location", "/devices/tamper2"]]}])",
       {"tamper report failed (app.removed): HTTP 307 Temporary Redirect"},
       {"POST"}},
  };
  for (const auto& c : cases) {
    svc().reset();
    svc().script("/devices/tamper", c.answers);
    std::vector<std::string> messages;
    {
      StdoutCapture out;
      report_tamper(watchdog::UserDir{watchdog_test::state_user(), state.path()}, "app.removed");
      settle_service_calls();
      messages = out.messages();
    }
    EXPECT_EQ(messages, c.log) << c.what;
    auto reqs = svc().requests();
    ASSERT_EQ(reqs.size(), c.methods.size()) << c.what;
    const json::Value& r = reqs[0];
    EXPECT_EQ(r.find("method")->as_string(), "POST") << c.what;
    EXPECT_EQ(r.find("body_b64")->as_string(), "eyJraW5kIjogImFwcC5yZW1vdmVkIn0=")
        << c.what << ": the body is {\"kind\": \"app.removed\"}";
    EXPECT_EQ(header(r, "Authorization"), "Bearer tk") << c.what;
    EXPECT_EQ(header(r, "Content-Type"), "application/json") << c.what;
    EXPECT_EQ(header(r, "Content-Length"), "23") << c.what;
    EXPECT_EQ(header(r, "X-Device-Id"), "<absent>") << c.what;
    auto names = header_names(r);
    EXPECT_LT(std::find(names.begin(), names.end(), "Authorization"),
              std::find(names.begin(), names.end(), "Content-Type"))
        << c.what;
  }
}

TEST_F(ServiceTest, TamperReportSeeOtherBecomesABodilessGet) {
  TempTree state;
  state.write_user("session.json", R"({"token": "tk"})");
  svc().script("/devices/tamper", R"([{"status": 303, "headers": [["Location", "/done"]]}])");
  svc().script("/done", R"([{"status": 200}])");
  std::string printed;
  {
    StdoutCapture out;
    report_tamper(watchdog::UserDir{watchdog_test::state_user(), state.path()}, "app.removed");
    settle_service_calls();
    printed = out.text();
  }
  EXPECT_EQ(printed, "");
  auto reqs = svc().requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].find("method")->as_string(), "GET");
  EXPECT_EQ(reqs[1].find("path")->as_string(), "/done");
  EXPECT_EQ(reqs[1].find("body_b64")->as_string(), "");
  EXPECT_EQ(header(reqs[1], "Content-Type"), "<absent>");
  EXPECT_EQ(header(reqs[1], "Authorization"), "Bearer tk");
}

TEST_F(ServiceTest, TamperReportFailuresAreLoggedNotRaised) {
  TempTree state;
  state.write_user("session.json", R"({"token": "bad\u000atoken"})");
  std::vector<std::string> lines;
  {
    StdoutCapture out;
    report_tamper(watchdog::UserDir{watchdog_test::state_user(), state.path()}, "app.removed");
    settle_service_calls();
    lines = out.messages();
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("tamper report failed (app.removed): ", 0), 0u) << lines[0];
  EXPECT_TRUE(svc().requests().empty());

  // Nothing listens on the base URL any more.
  LayoutScope gone(root_.path(), "https://127.0.0.1:1");
  state.write_user("session.json", R"({"token": "t"})");
  std::vector<std::string> lines2;
  {
    StdoutCapture out2;
    report_tamper(watchdog::UserDir{watchdog_test::state_user(), state.path()}, "app.removed");
    settle_service_calls();
    lines2 = out2.messages();
  }
  ASSERT_EQ(lines2.size(), 1u);
  EXPECT_EQ(lines2[0].rfind("tamper report failed (app.removed): ", 0), 0u) << lines2[0];
}

}  // namespace
