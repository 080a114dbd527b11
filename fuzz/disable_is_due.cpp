// The disable request is written by the user's own tools, so its bytes are the user's.
// The first byte picks how the rest reaches the reader: as the whole request file, or as
// the text of `unlock_at` inside an otherwise well-formed request. Whenever the document
// holds a text `unlock_at`, the answer must agree with a reference reading of the seconds
// grammar written another way: a regular expression, then strtod against a fixed clock.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "json/json.h"
#include "watchdog/teardown.h"

namespace {

// A moment with a fraction, so that both sides of it and the moment itself can be hit.
constexpr double NOW = 1765432109.5;
constexpr std::size_t MAX_REFERENCE_TEXT = 1024;

std::string make_state_dir() {
  static char templ[] = "/tmp/fuzz_disable_is_due.XXXXXX";
  if (mkdtemp(templ) == nullptr) std::abort();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(templ, ec);
  });
  return templ;
}

// Every byte that JSON does not allow raw inside a string is escaped; others pass as they
// are, so invalid UTF-8 reaches the document reader unchanged.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Due, read straight from the grammar: white space of the C locale at both ends, an
// optional sign, digits and/or a point with digits, an optional exponent.
bool reference_due(const std::string& text) {
  static const std::regex grammar(
      "[ \\t\\n\\v\\f\\r]*([+-]?([0-9]+\\.?[0-9]*|\\.[0-9]+)([eE][+-]?[0-9]+)?)[ "
      "\\t\\n\\v\\f\\r]*");
  std::smatch m;
  if (!std::regex_match(text, m, grammar)) return false;
  return NOW >= std::strtod(m[1].str().c_str(), nullptr);
}

// The text of `unlock_at` when `document` is a non-empty object that holds one as text.
std::optional<std::string> text_unlock_at(std::string_view document) {
  std::optional<json::Value> v = json::parse(document);
  if (!v || !v->is_object() || v->as_object().empty()) return std::nullopt;
  const json::Value* at = v->as_object().find("unlock_at");
  if (at == nullptr || !at->is_string()) return std::nullopt;
  return at->as_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string state_dir = [] {
    watchdog::set_disable_clock([] { return NOW; });
    return make_state_dir();
  }();
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string document =
      (data[0] & 1) ? std::string(rest) : "{\"unlock_at\": " + json_string(rest) + "}";
  const std::string path = state_dir + "/disable_request.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << document;
    if (!out) std::abort();
  }
  const bool due = watchdog::disable_is_due(watchdog::UserDir{getuid(), state_dir});
  // The regular expression engine recurses per character; long texts only risk its stack.
  std::optional<std::string> text = text_unlock_at(document);
  if (text && text->size() <= MAX_REFERENCE_TEXT) {
    if (due != reference_due(*text)) std::abort();
  }
  return 0;
}
