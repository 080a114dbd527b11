#include "watchdog/service.h"

#include <chrono>
#include <exception>
#include <memory>
#include <vector>

#include "watchdog/http_transfer.h"
#include "watchdog/layout.h"
#include "watchdog/log.h"
#include "watchdog/state_files.h"
#include "watchdog/text_encoding.h"
#include "watchdog/trust.h"

namespace watchdog {

namespace {

using Clock = Deadline::Clock;

// The failure text of a call that passed its deadline.
std::string deadline_text() {
  return "timed out: the call did not end within " + std::to_string(SERVICE_CALL_DEADLINE.count()) +
         " seconds";
}

// Why an exchange gave no answer, or nullopt when one came.
std::optional<std::string> failure_of(const HttpResult& result) {
  if (result.deadline_passed) return deadline_text();
  return result.failure;
}

}  // namespace

std::string header_text(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  if (v.is_integer()) return v.as_integer().text;
  return json::write(v);
}

std::string status_description(long code, std::string_view reason) {
  std::string text = "HTTP " + std::to_string(code);
  if (!reason.empty()) {
    text += ' ';
    text += reason;
  }
  return text;
}

RulesOutcome rules_answer(long code, std::string_view reason, std::string_view body) {
  if (code < 200 || code > 299) return HttpErrorStatus{code, status_description(code, reason)};
  std::string error;
  auto text = decode_body(body, &error);
  if (!text) return RequestFailure{"answer body is not valid text: " + error};
  auto value = json::parse(*text, &error);
  if (!value) return RequestFailure{"answer body is not valid JSON: " + error};
  if (!value->is_object()) return RequestFailure{"answer body is not a JSON object"};
  if (const json::Value* rules = value->find("rules")) {
    if (!rules->is_array()) return RequestFailure{"answer member rules is not an array"};
    for (const auto& rule : rules->as_array()) {
      if (!rule.is_object()) {
        return RequestFailure{"answer member rules holds an element that is not an object"};
      }
    }
  }
  return RulesBody{std::move(*value)};
}

std::string server_url(const StateDir&) { return layout().server_url; }

void service_init() { http_init(); }

namespace {

// Where a call goes and whom it trusts, decided on the caller's thread when the call is
// asked for: the call's own thread reads none of the process's settings.
struct Target {
  std::string base;
  TlsConfig tls;
};

Target target_for(const StateDir& state_dir) { return {server_url(state_dir), ssl_context()}; }

RulesOutcome fetch_rules_at(const Target& target, const json::Value& token,
                            const json::Value* device_id, const Deadline& deadline) {
  try {
    HttpRequest req;
    req.want_body = true;
    std::string error;
    auto auth = header_line("Authorization", "Bearer " + header_text(token), &error);
    if (!auth) return RequestFailure{error};
    req.headers.push_back(*auth);
    if (json::truthy(device_id)) {
      auto dev = header_line("X-Device-Id", header_text(*device_id), &error);
      if (!dev) return RequestFailure{error};
      req.headers.push_back(*dev);
    }
    HttpResult answer =
        http_exchange(target.base, target.base + "/rules", std::move(req), target.tls, deadline);
    if (auto failure = failure_of(answer)) return RequestFailure{*failure};
    return rules_answer(answer.code, answer.reason, answer.body);
  } catch (const std::exception& e) {
    return RequestFailure{e.what()};
  } catch (...) {
    return RequestFailure{"unknown error"};
  }
}

std::optional<std::string> send_tamper_at(const Target& target, const json::Value& token,
                                          std::string_view kind, const Deadline& deadline) {
  try {
    HttpRequest req;
    req.post = true;
    json::Object body;
    body.set("kind", json::Value(std::string(kind)));
    req.body = json::write(json::Value(std::move(body)));
    std::string error;
    auto auth = header_line("Authorization", "Bearer " + header_text(token), &error);
    if (!auth) return error;
    req.headers.push_back(*auth);
    req.headers.push_back("Content-Type: application/json");
    HttpResult answer = http_exchange(target.base, target.base + "/devices/tamper", std::move(req),
                                      target.tls, deadline);
    if (auto failure = failure_of(answer)) return failure;
    if (answer.code < 200 || answer.code > 299) {
      return status_description(answer.code, answer.reason);
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown error");
  }
}

}  // namespace

RulesOutcome fetch_rules(const json::Value& token, const json::Value* device_id,
                         const Deadline& deadline) {
  return fetch_rules_at(target_for(std::nullopt), token, device_id, deadline);
}

RulesOutcome fetch_rules(const json::Value& token, const json::Value* device_id) {
  service_init();
  return fetch_rules(token, device_id, Deadline(Clock::now() + SERVICE_CALL_DEADLINE));
}

std::optional<std::string> send_tamper(const json::Value& token, std::string_view kind,
                                       const Deadline& deadline) {
  return send_tamper_at(target_for(std::nullopt), token, kind, deadline);
}

// --- the calls on the network worker ---
//
// One call at a time, so that a held network costs one thread. A due refresh never waits
// behind another call: it fails at once (the lease then decides about the hosts policy as
// for any failed refresh), so its outcome always comes within the deadline of the moment
// it was due. A call can be on the wire at that moment only when the network is already
// failing: a healthy tamper report takes milliseconds and is taken in the pause of its own
// tick, and the previous rules call has long met its deadline. A tamper report, which
// carries no deadline of the guard's, waits instead for the call ahead of it to end,
// within its own deadline counted from the moment it was asked for. When a due refresh
// and a waiting report find the worker just come free, the refresh goes first: the guard
// and the lease depend on it every minute, while a report that arrives a little later
// tells the service the same.

namespace {

std::string tamper_failed(std::string_view kind, const std::string& e) {
  return "tamper report failed (" + std::string(kind) + "): " + e;
}

// What runs once a report has gone out or failed with its line: the callers' `done`s, the
// reports folded into it included.
using Finish = std::vector<std::function<void()>>;

void finish(const Finish& done) {
  for (const auto& f : done) {
    if (f) f();
  }
}

struct WaitingReport {
  Target target;
  json::Value token;
  std::string kind;
  Clock::time_point deadline;
  Finish done;
};

// A report that found no session token: the event, for its user, and nothing read from
// their files.
struct KeptReport {
  uid_t uid;
  std::string kind;
  Finish done;
};

// Tick's thread only.
std::vector<WaitingReport>& waiting_reports() {
  static auto* reports = new std::vector<WaitingReport>;
  return *reports;
}

std::vector<KeptReport>& kept_reports() {
  static auto* reports = new std::vector<KeptReport>;
  return *reports;
}

// Starts a report on the free worker, its deadline being the one it was given when asked
// for; logs its failure when it cannot start.
void start_report(WaitingReport report) {
  auto failure = std::make_shared<std::optional<std::string>>();
  Job job;
  job.work = [target = std::move(report.target), token = std::move(report.token),
              kind = report.kind, failure](const Deadline& deadline) {
    *failure = send_tamper_at(target, token, kind, deadline);
  };
  job.finished = [kind = report.kind, failure, done = report.done] {
    if (*failure) log(tamper_failed(kind, **failure));
    finish(done);
  };
  job.overdue = [kind = report.kind, done = report.done] {
    log(tamper_failed(kind, deadline_text()));
    finish(done);
  };
  job.deadline = std::chrono::ceil<std::chrono::milliseconds>(report.deadline - Clock::now());
  if (!network_worker().start(std::move(job))) {
    log(tamper_failed(report.kind, "no thread could be started for the call"));
    finish(report.done);
  }
}

void start_next_report_if_free() {
  auto& waiting = waiting_reports();
  if (waiting.empty() || network_worker().busy()) return;
  WaitingReport next = std::move(waiting.front());
  waiting.erase(waiting.begin());
  start_report(std::move(next));
}

// Logs and drops the waiting reports whose deadline has passed.
void expire_waiting_reports() {
  auto& waiting = waiting_reports();
  const auto now = Clock::now();
  for (auto it = waiting.begin(); it != waiting.end();) {
    if (now < it->deadline) {
      ++it;
      continue;
    }
    const std::string kind = it->kind;
    const Finish done = std::move(it->done);
    it = waiting.erase(it);
    log(tamper_failed(kind, "timed out: the call could not start within " +
                                std::to_string(SERVICE_CALL_DEADLINE.count()) +
                                " seconds, an earlier service call being still outstanding"));
    finish(done);
  }
}

// Queues a report that has its token, folded into a waiting one of its kind.
void queue_report(const StateDir& state_dir, json::Value token, std::string_view kind,
                  Finish done) {
  auto& waiting = waiting_reports();
  // A report of a kind that already waits says nothing the waiting one will not.
  for (auto& w : waiting) {
    if (w.kind == kind) {
      w.done.insert(w.done.end(), done.begin(), done.end());
      return;
    }
  }
  waiting.push_back({target_for(state_dir), std::move(token), std::string(kind),
                     Clock::now() + SERVICE_CALL_DEADLINE, std::move(done)});
}

// Takes the kept reports of `uid` and `kind` out of the list: a report of theirs that is
// about to go out tells what they would.
Finish take_kept(uid_t uid, std::string_view kind) {
  Finish done;
  auto& kept = kept_reports();
  for (auto it = kept.begin(); it != kept.end();) {
    if (it->uid == uid && it->kind == kind) {
      done.insert(done.end(), it->done.begin(), it->done.end());
      it = kept.erase(it);
    } else {
      ++it;
    }
  }
  return done;
}

// Drops, each with its failure line, the kept reports of anyone but `uid` (of everyone
// when it is nullopt): a report waits for its own user's token only.
void drop_kept_reports_but(std::optional<uid_t> uid) {
  auto& kept = kept_reports();
  for (auto it = kept.begin(); it != kept.end();) {
    if (uid && it->uid == *uid) {
      ++it;
      continue;
    }
    const KeptReport gone = std::move(*it);
    it = kept.erase(it);
    log(tamper_failed(gone.kind, "no session token could be read before uid " +
                                     std::to_string(gone.uid) + " left the console"));
    finish(gone.done);
  }
}

}  // namespace

void start_waiting_service_calls() {
  network_worker().take();
  expire_waiting_reports();
  start_next_report_if_free();
}

std::optional<Clock::time_point> waiting_service_calls_due() {
  std::optional<Clock::time_point> due;
  for (const auto& r : waiting_reports()) {
    if (!due || r.deadline < *due) due = r.deadline;
  }
  return due;
}

void start_fetch_rules(json::Value token, std::optional<json::Value> device_id,
                       std::function<void(RulesOutcome)> done) {
  service_init();
  // An outcome that has come is acted on first, so that a worker that has finished counts
  // as free. Reports that wait stay behind the refresh.
  Worker& worker = network_worker();
  worker.take();
  expire_waiting_reports();
  if (worker.busy()) {
    done(RequestFailure{"an earlier service call is still outstanding"});
    return;
  }
  auto outcome = std::make_shared<std::optional<RulesOutcome>>();
  Job job;
  job.work = [target = target_for(std::nullopt), token = std::move(token),
              device_id = std::move(device_id), outcome](const Deadline& deadline) {
    *outcome = fetch_rules_at(target, token, device_id ? &*device_id : nullptr, deadline);
  };
  job.finished = [outcome, done] {
    if (*outcome) {
      done(std::move(**outcome));
    } else {
      done(RequestFailure{"the call ended without an outcome"});
    }
  };
  job.overdue = [done] { done(RequestFailure{deadline_text()}); };
  job.deadline = SERVICE_CALL_DEADLINE;
  if (!worker.start(std::move(job))) {
    done(RequestFailure{"no thread could be started for the call"});
  }
}

void report_tamper(const StateDir& state_dir, std::string_view kind,
                   std::function<void()> done) {
  Finish finishing{std::move(done)};
  try {
    if (!state_dir) {
      finish(finishing);
      return;
    }
    auto token = session_token(*state_dir);
    if (!token) {
      drop_kept_reports_but(state_dir->uid);
      auto& kept = kept_reports();
      for (auto& k : kept) {
        if (k.kind == kind) {
          k.done.insert(k.done.end(), finishing.begin(), finishing.end());
          return;
        }
      }
      kept.push_back({state_dir->uid, std::string(kind), std::move(finishing)});
      return;
    }
    service_init();
    expire_waiting_reports();
    Finish all = take_kept(state_dir->uid, kind);
    all.insert(all.end(), finishing.begin(), finishing.end());
    queue_report(state_dir, std::move(*token), kind, std::move(all));
    start_next_report_if_free();
  } catch (const std::exception& e) {
    log(tamper_failed(kind, e.what()));
    finish(finishing);
  } catch (...) {
    log(tamper_failed(kind, "unknown error"));
    finish(finishing);
  }
}

void send_kept_reports(std::optional<uid_t> console, const StateDir& state_dir) {
  try {
    drop_kept_reports_but(console);
    auto& kept = kept_reports();
    if (kept.empty() || !console || !state_dir || state_dir->uid != *console) return;
    auto token = session_token(*state_dir);
    if (!token) return;
    service_init();
    expire_waiting_reports();
    std::vector<KeptReport> due = std::move(kept);
    kept.clear();
    // Started in the pause after this tick, not now: the tick's refresh, when it is due,
    // must find the worker free.
    for (KeptReport& k : due) queue_report(state_dir, *token, k.kind, std::move(k.done));
  } catch (...) {
    // Only allocation can fail here; what is still kept is tried again at the next tick.
  }
}

}  // namespace watchdog
