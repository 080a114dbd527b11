#include "watchdog/text_encoding.h"

#include <cstddef>

namespace watchdog {

namespace {

// Appends the UTF-8 form of `cp` (precondition: a Unicode scalar value).
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one UTF-8 sequence at `i`, advancing it; nullopt for an invalid sequence
// (overlong forms, surrogates and values above U+10FFFF included).
std::optional<char32_t> next_utf8(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  int len;
  char32_t cp;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  i += len;
  return cp;
}

// Decodes UTF-16 or UTF-32 in the given byte order into UTF-8.
std::optional<std::string> decode_wide(std::string_view b, int unit, bool big_endian,
                                       std::string* error) {
  auto fail = [&](const std::string& what) -> std::optional<std::string> {
    if (error) *error = what;
    return std::nullopt;
  };
  const char* name = unit == 2 ? (big_endian ? "UTF-16-BE" : "UTF-16-LE")
                               : (big_endian ? "UTF-32-BE" : "UTF-32-LE");
  if (b.size() % unit != 0) return fail(std::string("truncated ") + name + " body");
  auto read = [&](std::size_t at) {
    char32_t v = 0;
    for (int k = 0; k < unit; ++k) {
      auto byte = static_cast<unsigned char>(b[at + (big_endian ? k : unit - 1 - k)]);
      v = (v << 8) | byte;
    }
    return v;
  };
  std::string out;
  out.reserve(b.size());
  for (std::size_t i = 0; i < b.size(); i += unit) {
    char32_t cp = read(i);
    if (unit == 2 && cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 2 >= b.size()) return fail(std::string("unpaired surrogate in ") + name + " body");
      char32_t lo = read(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) {
        return fail(std::string("unpaired surrogate in ") + name + " body");
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      return fail(std::string("unpaired surrogate in ") + name + " body");
    } else if (cp > 0x10FFFF) {
      return fail(std::string("character out of range in ") + name + " body");
    }
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace

std::optional<std::string> decode_body(std::string_view b, std::string* error) {
  auto starts = [&](std::string_view prefix) { return b.substr(0, prefix.size()) == prefix; };
  using namespace std::string_view_literals;
  if (starts("\x00\x00\xFE\xFF"sv)) return decode_wide(b.substr(4), 4, true, error);
  if (starts("\xFF\xFE\x00\x00"sv)) return decode_wide(b.substr(4), 4, false, error);
  if (starts("\xFE\xFF"sv)) return decode_wide(b.substr(2), 2, true, error);
  if (starts("\xFF\xFE"sv)) return decode_wide(b.substr(2), 2, false, error);
  if (starts("\xEF\xBB\xBF"sv)) return std::string(b.substr(3));
  // A JSON text starts with an ASCII character, so the zero bytes among the first four
  // tell the encoding.
  if (b.size() >= 4) {
    if (b[0] == 0) return decode_wide(b, b[1] ? 2 : 4, true, error);
    if (b[1] == 0) return decode_wide(b, (b[2] || b[3]) ? 2 : 4, false, error);
  } else if (b.size() == 2) {
    if (b[0] == 0) return decode_wide(b, 2, true, error);
    if (b[1] == 0) return decode_wide(b, 2, false, error);
  }
  return std::string(b);
}

std::optional<std::string> latin1_header_value(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto cp = next_utf8(utf8, i);
    if (!cp) return std::nullopt;
    bool control = (*cp < 0x20 && *cp != '\t') || (*cp >= 0x7F && *cp <= 0x9F);
    if (control || *cp > 0xFF) return std::nullopt;
    out += static_cast<char>(*cp);
  }
  return out;
}

std::string latin1_to_utf8(std::string_view latin1) {
  std::string out;
  for (char ch : latin1) append_utf8(out, static_cast<unsigned char>(ch));
  return out;
}

}  // namespace watchdog
