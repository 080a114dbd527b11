#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using json::Array;
using json::Integer;
using json::Object;
using json::Value;

std::string round_trip(std::string_view text) {
  std::string error;
  auto v = json::parse(text, &error);
  return v ? json::write(*v) : "refused: " + error;
}

// Documents that must be read, with the daemon's notation of what was read: this pins
// both what the reader understood and how the writer spells it.
TEST(JsonReadWrite, AcceptedDocumentsComeOutInTheDaemonsNotation) {
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"{\"a\":1,\"b\":[true,false,null]}", "{\"a\": 1, \"b\": [true, false, null]}"},
      {" \t\r\n[ 1 ,\n2 ]\r\n", "[1, 2]"},
      {"[NaN, Infinity, -Infinity]", "[NaN, Infinity, -Infinity]"},
      // Integers keep every digit; "-0" is the integer 0, "-0.0" the double.
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-18446744073709551617", "-18446744073709551617"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      // Doubles: Python's repr, but with a decimal point in the exponent form too.
      {"1734097812.0", "1734097812.0"},
      {"1734097812.4567304", "1734097812.4567304"},
      {"1734097812e0", "1734097812.0"},
      {"0.1", "0.1"},
      {"1E2", "100.0"},
      {"0.0001", "0.0001"},
      {"0.00001", "1.0e-05"},
      {"0.000015", "1.5e-05"},
      {"9999999999999998.0", "9999999999999998.0"},
      {"1e16", "1.0e+16"},
      {"1.5e300", "1.5e+300"},
      {"5e-324", "5.0e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      // Out of the double range: to an infinity or a signed zero, as Python's float().
      {"[1e400, -1e400, 1e-400, -1e-400]", "[Infinity, -Infinity, 0.0, -0.0]"},
      {"0.4e99999999999999999999999", "Infinity"},
      {"2.4703282292062327e-324", "0.0"},
      // Strings: escapes, non-ASCII, astral characters, lone surrogates.
      {"\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t\"", "\"\\\" \\\\ / \\b \\f \\n \\r \\t\""},
      {"\"\xC3\xA9\"", "\"\\u00e9\""},
      {"\"\\u00E9\"", "\"\\u00e9\""},
      {"\"\xF0\x9F\x98\x80\"", "\"\\ud83d\\ude00\""},
      {"\"\\uD83D\\uDE00\"", "\"\\ud83d\\ude00\""},
      {"\"\\ud800\"", "\"\\ud800\""},
      {"\"\\udc00\\ud800x\"", "\"\\udc00\\ud800x\""},
      {"\"\\ud800\\u0041\"", "\"\\ud800A\""},
      {"\"\\u0000\\u001f\x7F\"", "\"\\u0000\\u001f\\u007f\""},
      {"\"\xEF\xBB\xBF\"", "\"\\ufeff\""},
      // Duplicates: the last value, at the first occurrence's position.
      {"{\"a\": 1, \"b\": 2, \"a\": 3}", "{\"a\": 3, \"b\": 2}"},
      {"{\"a\": {\"x\": 1}, \"a\": []}", "{\"a\": []}"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.in;
}

// Documents that must be refused, with what the error names and where.
TEST(JsonRead, RefusesWithReasonAndOffset) {
  const struct {
    std::string_view in;
    std::string_view error;
  } cases[] = {
      {"", "unexpected end of input, expected a value at byte 0"},
      {"   ", "unexpected end of input, expected a value at byte 3"},
      {"\xEF\xBB\xBF{}", "byte-order mark at byte 0"},
      {"[\"\xC0\xAF\"]", "invalid UTF-8 at byte 2"},          // overlong
      {"[\"\xE0\x80\xAF\"]", "invalid UTF-8 at byte 2"},      // overlong, three bytes
      {"[\"\xED\xA0\x80\"]", "invalid UTF-8 at byte 2"},      // encoded surrogate
      {"[\"\xF4\x90\x80\x80\"]", "invalid UTF-8 at byte 2"},  // above U+10FFFF
      {"\"\xE2\x82", "invalid UTF-8 at byte 1"},              // cut off
      {"\"abcdefghij\x80\"", "invalid UTF-8 at byte 11"},
      {"[1] x", "unexpected text after the value at byte 4"},
      {std::string_view("{}\x00", 3), "unexpected text after the value at byte 2"},
      {"\x0B[]", "expected a value at byte 0"},
      {"\"a\x01\"", "control character in a string at byte 2"},
      {"\"a\tb\"", "control character in a string at byte 2"},
      {"\"abc", "unexpected end of input in a string at byte 4"},
      {"\"\\x\"", "invalid escape at byte 1"},
      {"\"\\u12G4\"", "invalid \\u escape at byte 1"},
      {"\"\\u12", "invalid \\u escape at byte 1"},
      {"[1,]", "expected a value at byte 3"},
      {"[1 2]", "expected ',' or ']' at byte 3"},
      {"{\"a\":1,}", "expected a member name in double quotes at byte 7"},
      {"{\"a\" 1}", "expected ':' at byte 5"},
      {"{'a': 1}", "expected a member name in double quotes at byte 1"},
      {"{\"a\":1", "unexpected end of input, expected ',' or '}' at byte 6"},
      {"01", "unexpected text after the value at byte 1"},
      {"-", "expected a digit at byte 1"},
      {"+1", "expected a value at byte 0"},
      {"1.", "expected a digit after the decimal point at byte 2"},
      {".5", "expected a value at byte 0"},
      {"1e+", "expected a digit in the exponent at byte 3"},
      {"-NaN", "expected a digit at byte 1"},
      {"nan", "invalid literal at byte 0"},
      {"tru", "invalid literal at byte 0"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(json::parse(c.in, &error).has_value()) << c.in;
    EXPECT_EQ(error, c.error) << c.in;
  }
}

TEST(JsonRead, IntegersAndDoublesStayApart) {
  const struct {
    std::string_view in;
    bool integer;
  } cases[] = {{"1", true}, {"-0", true}, {"1.0", false}, {"1e0", false}, {"-0.0", false}};
  for (const auto& c : cases) {
    auto v = json::parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(v->is_integer(), c.integer) << c.in;
    EXPECT_EQ(v->is_double(), !c.integer) << c.in;
  }
  EXPECT_TRUE(std::signbit(json::parse("-0.0")->as_double()));
  EXPECT_TRUE(std::isnan(json::parse("NaN")->as_double()));
}

TEST(JsonRead, NestingUpToTheLimitIsReadAndBeyondItRefused) {
  auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto objects = [](int depth) {
    std::string s;
    for (int i = 1; i < depth; ++i) s += "{\"a\":";
    s += "{}";
    return s + std::string(depth - 1, '}');
  };
  EXPECT_TRUE(json::parse(arrays(json::MAX_DEPTH)));
  EXPECT_TRUE(json::parse(objects(json::MAX_DEPTH)));
  std::string error;
  EXPECT_FALSE(json::parse(arrays(json::MAX_DEPTH + 1), &error));
  EXPECT_EQ(error, "nesting deeper than 512 at byte 512");
  EXPECT_FALSE(json::parse(objects(json::MAX_DEPTH + 1)));
  // A hostile depth is refused at the first bracket too many, closed or not.
  EXPECT_FALSE(json::parse(arrays(100000), &error));
  EXPECT_EQ(error, "nesting deeper than 512 at byte 512");
  EXPECT_FALSE(json::parse(std::string(100000, '[')));
  std::string deep_objects;
  for (int i = 0; i < 100000; ++i) deep_objects += "{\"a\":";
  EXPECT_FALSE(json::parse(deep_objects));
}

// Past 16 names the reader finds duplicates through a hash index; this object crosses
// that point many times over and repeats names on both sides of it.
TEST(JsonRead, LargeObjectKeepsFirstPositionsAndLastValues) {
  constexpr int NAMES = 100000;
  std::string doc = "{";
  for (int i = 0; i < NAMES; ++i)
    doc += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  doc += "\"k3\": \"late\", \"k99998\": null, \"extra\": true}";
  auto v = json::parse(doc);
  ASSERT_TRUE(v);
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), static_cast<std::size_t>(NAMES + 1));
  EXPECT_EQ(o.members()[3].first, "k3");
  EXPECT_EQ(o.members()[3].second, Value("late"));
  EXPECT_TRUE(o.members()[99998].second.is_null());
  EXPECT_EQ(o.members()[NAMES].first, "extra");
  EXPECT_EQ(*o.find("k54321"), Value(Integer{"54321"}));
}

TEST(JsonRead, MebibyteStringIsRead) {
  const std::string body(1 << 20, 'x');
  auto v = json::parse("\"" + body + "\"");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_string(), body);
}

// The guard file as the agent reads it: one line, exact bytes.
TEST(JsonWrite, GuardExampleIsByteExact) {
  Object guard;
  guard.set("anyRuleActive", true);
  guard.set("activeRules", Array{Value("Focus"), Value(nullptr)});
  guard.set("updatedAt", 1734097812.4567304);
  guard.set("ttlSeconds", 60);
  guard.set("watchdogVersion", "unknown");
  guard.set("watchdogExecutable", "/Library/Application Support/Morrowfen/watchdog");
  EXPECT_EQ(json::write(guard),
            "{\"anyRuleActive\": true, \"activeRules\": [\"Focus\", null], \"updatedAt\": "
            "1734097812.4567304, \"ttlSeconds\": 60, \"watchdogVersion\": \"unknown\", "
            "\"watchdogExecutable\": \"/Library/Application Support/Morrowfen/watchdog\"}");
  EXPECT_EQ(json::write(Object{}), "{}");
  EXPECT_EQ(json::write(Array{}), "[]");
  Object tamper;
  tamper.set("kind", "app.removed");
  EXPECT_EQ(json::write(tamper), "{\"kind\": \"app.removed\"}");
}

TEST(JsonWrite, ValuesBuiltInCode) {
  const struct {
    Value in;
    std::string_view out;
  } cases[] = {
      {Value(1734097812.0), "1734097812.0"},
      {Value(-2.5), "-2.5"},
      {Value(0.0), "0.0"},
      {Value(-0.0), "-0.0"},
      {Value(1e22), "1.0e+22"},
      {Value(1.5e-7), "1.5e-07"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Value(std::numeric_limits<double>::infinity()), "Infinity"},
      {Value(-std::numeric_limits<double>::infinity()), "-Infinity"},
      {Value(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Value(0), "0"},
      {Value("R\xC3\xA9sum\xC3\xA9 \xF0\x9F\x98\x80"), "\"R\\u00e9sum\\u00e9 \\ud83d\\ude00\""},
      {Value("a/b\x7F\x1F"), "\"a/b\\u007f\\u001f\""},
      // Bytes that are no UTF-8 (a path from the file system, say) come out as the
      // surrogates U+DC80..U+DCFF, keeping the output valid ASCII JSON.
      {Value("\xFF\xC3"), "\"\\udcff\\udcc3\""},
      {Value("\xED\xA0\x80"), "\"\\ud800\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(c.in), c.out) << c.out;
}

TEST(JsonValue, Truthy) {
  const struct {
    std::string_view in;
    bool truthy;
  } cases[] = {
      {"null", false}, {"false", false}, {"0", false},         {"-0", false},      {"0.0", false},
      {"-0.0", false}, {"0e5", false},   {"\"\"", false},      {"[]", false},      {"{}", false},
      {"true", true},  {"1", true},      {"-1", true},         {"0.5", true},      {"NaN", true},
      {"\"0\"", true}, {"[0]", true},    {"{\"a\": 0}", true}, {"Infinity", true},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.in);
    ASSERT_TRUE(v) << c.in;
    EXPECT_EQ(json::truthy(&*v), c.truthy) << c.in;
  }
  EXPECT_FALSE(json::truthy(nullptr));
}

TEST(JsonValue, ObjectsCompareAsMapsAndSetReplacesInPlace) {
  EXPECT_EQ(*json::parse("{\"a\": 1, \"b\": [2]}"), *json::parse("{\"b\": [2], \"a\": 1}"));
  EXPECT_NE(*json::parse("{\"a\": 1, \"b\": 2}"), *json::parse("{\"a\": 1, \"c\": 2}"));
  EXPECT_NE(*json::parse("{\"a\": 1}"), *json::parse("{\"a\": 1.0}"));
  EXPECT_NE(*json::parse("[1, 2]"), *json::parse("[2, 1]"));

  Object o;
  o.set("a", 1);
  o.set("b", 2);
  o.set("a", "again");
  EXPECT_EQ(json::write(o), "{\"a\": \"again\", \"b\": 2}");

  const Value v = *json::parse("{\"token\": \"t\"}");
  EXPECT_EQ(*v.find("token"), Value("t"));
  EXPECT_EQ(v.find("device_id"), nullptr);
  EXPECT_EQ(Value(Array{}).find("token"), nullptr);
}

}  // namespace
