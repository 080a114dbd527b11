// The daemon's text conversions: answer bodies to UTF-8, header values to ISO-8859-1.
// Bodies as the rules call meets them are also covered through rules_answer
// (service_test.cpp).
#include "watchdog/text_encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace watchdog;

// Byte-order marks and zero-byte patterns pick the encoding; what is not valid in it is
// refused with a text that names the encoding. Text without either is left as it came:
// whether it is valid UTF-8 is the JSON reader's to say.
TEST(DecodeBody, EachEncodingAndItsFaults) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::optional<std::string> text;
    std::string error;  // when refused
  } cases[] = {
      {"", "", ""},
      {"\xEF\xBB\xBF{}", "{}", ""},
      {"{\"a\": \"\xFF\"}", "{\"a\": \"\xFF\"}", ""},
      {"\xFF\xFE{\x00}\x00"s, "{}", ""},                      // UTF-16 LE by its mark
      {"\xFF\xFE\x00\x00{\x00\x00\x00"s, "{", ""},            // UTF-32 LE, not UTF-16 LE and a NUL
      {"\x00{"s, "{", ""},                                    // two bytes: UTF-16 BE
      {"{\x00"s, "{", ""},                                    // two bytes: UTF-16 LE
      {"\xFE\xFF\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80", ""},  // a surrogate pair: U+1F600
      {"\xFF\xFE{\x00}"s, std::nullopt, "truncated UTF-16-LE body"},
      {"\xFE\xFF\xDC\x00"s, std::nullopt, "unpaired surrogate in UTF-16-BE body"},
      {"\xFE\xFF\xD8\x00\x00\x41"s, std::nullopt, "unpaired surrogate in UTF-16-BE body"},
      {"\x00\x00\xFE\xFF\x00\x00\xD8\x00"s, std::nullopt, "unpaired surrogate in UTF-32-BE body"},
      {"\x00\x00\xFE\xFF\x00\x11\x00\x00"s, std::nullopt,
       "character out of range in UTF-32-BE body"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(decode_body(c.bytes, &error), c.text) << c.bytes;
    EXPECT_EQ(error, c.error) << c.bytes;
  }
}

TEST(HeaderValue, OnlyLatin1WithoutControlCharactersGoesOut) {
  struct Case {
    std::string utf8;
    std::optional<std::string> bytes;
  } cases[] = {
      {"Bearer abc.DEF-123", "Bearer abc.DEF-123"},
      {"a\tb", "a\tb"},
      {"caf\xC3\xA9", "caf\xE9"},          // U+00E9 as one ISO-8859-1 byte
      {"\xC3\xBF", "\xFF"},                // U+00FF, the last one allowed
      {"a\nX-Injected: 1", std::nullopt},  // a line feed would start a header of its own
      {"a\rb", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a\x7F", std::nullopt},
      {"\xC2\x85", std::nullopt},      // U+0085, a C1 control character
      {"\xC4\x80", std::nullopt},      // U+0100
      {"\xE2\x82\xAC", std::nullopt},  // U+20AC
      {"\xC3", std::nullopt},          // cut-off UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(latin1_header_value(c.utf8), c.bytes) << c.utf8;
}

}  // namespace
