// An answer of the service as raw bytes: status line and header lines (each ending in
// "\n"), a blank line, then the body. Drives the same header handling and body decoding
// that the client applies to what libcurl hands it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "watchdog/http_transfer.h"
#include "watchdog/service.h"
#include "watchdog/text_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  watchdog::Answer answer;
  std::size_t pos = 0;
  bool ok = true;
  while (ok && pos < in.size() && !answer.headers_done) {
    std::size_t end = in.find('\n', pos);
    end = end == std::string_view::npos ? in.size() : end + 1;
    ok = answer.on_header_line(in.substr(pos, end - pos));
    pos = end;
  }
  if (!ok || answer.code == 0) return 0;
  std::string_view body = in.substr(pos);
  watchdog::RulesOutcome outcome = watchdog::rules_answer(answer.code, answer.reason, body);
  if (auto* rules = std::get_if<watchdog::RulesBody>(&outcome)) {
    // The promised shape: an object whose rules, when present, are all objects.
    if (!rules->body.is_object()) __builtin_trap();
    if (const json::Value* r = rules->body.find("rules")) {
      if (!r->is_array()) __builtin_trap();
      for (const auto& rule : r->as_array()) {
        if (!rule.is_object()) __builtin_trap();
      }
    }
  }
  if (!answer.location.empty()) {
    watchdog::same_origin("https://api.example.com", answer.location);
  }
  watchdog::latin1_header_value(answer.reason);
  return 0;
}
