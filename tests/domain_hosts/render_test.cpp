// valid_host and render: the byte-level contract of the managed hosts section.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain_hosts/domain_hosts.h"
#include "domain_hosts/internal.h"

namespace {

using domain_hosts::render;
using domain_hosts::valid_host;

const std::string INVALID = "Invalid domain policy";
const std::string MALFORMED = "Malformed Morrowfen hosts section; leaving file unchanged";
const std::string CONFLICT = "A requested hostname has an existing user-owned hosts entry";

json::Array hosts(std::initializer_list<const char*> names) {
  json::Array a;
  for (const char* n : names) a.emplace_back(n);
  return a;
}

// The section as render writes it, for sorted distinct names.
std::string section(const std::vector<std::string>& names, const std::string& eol = "\n") {
  std::string s = "# BEGIN MORROWFEN DOMAINS" + eol;
  for (const auto& n : names) s += "0.0.0.0 " + n + eol + ":: " + n + eol;
  return s + "# END MORROWFEN DOMAINS" + eol;
}

// The error text of render, or "" when it succeeds.
std::string render_error(const std::string& content, const json::Array& list) {
  try {
    render(content, list);
    return "";
  } catch (const domain_hosts::Error& e) {
    return e.what();
  }
}

std::string label(char c, std::size_t n) { return std::string(n, c); }

// A valid name of `length` bytes (3 to 253) made of `letter`: labels of up to 63 bytes.
std::string name_of(std::size_t length, char letter) {
  std::string s(length, letter);
  s[1] = '.';
  for (std::size_t i = 64; i + 1 < length; i += 64) s[i] = '.';
  return s;
}

TEST(ValidHost, Cases) {
  // 253 characters: four labels of 63 plus three dots plus one more label of 1 = 253.
  std::string n253 = label('a', 63) + "." + label('b', 63) + "." + label('c', 63) + "." +
                     label('d', 61);
  ASSERT_EQ(n253.size(), 253u);
  std::string n254 = n253 + "d";
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"example.com", true},
      {"a.b", true},
      {"1-2.3.4", true},
      {"123.example", true},
      {"a--b.example", true},
      {"x.morrowfen.co", true},
      {"notmorrowfen.com", true},
      {"morrowfen.com.evil", true},
      {n253, true},
      {n254, false},
      {label('a', 63) + ".example", true},
      {label('a', 64) + ".example", false},
      {"", false},
      {"localhost", false},
      {"example.com.", false},
      {".example.com", false},
      {"a..example", false},
      {"Example.com", false},
      {"-a.example", false},
      {"a-.example", false},
      {"a_b.example", false},
      {"a b.example", false},
      {"caf\xc3\xa9.example", false},
      {"127.0.0.1", false},
      {"1.2", false},
      {"morrowfen.com", false},
      {"api.morrowfen.com", false},
      {"a.b.morrowfen.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_host(json::Value(c.host)), c.ok) << c.host;

  const json::Value non_text[] = {json::Value(), json::Value(7), json::Value(true),
                                  json::Value(json::Array{json::Value("a.example")}),
                                  json::Value(json::Object{})};
  for (const auto& v : non_text) EXPECT_FALSE(valid_host(v)) << json::write(v);
}

TEST(Render, Layout) {
  const std::string alpha_beta = section({"alpha.example", "beta.example"});
  const std::string alpha_beta_crlf = section({"alpha.example", "beta.example"}, "\r\n");
  struct Case {
    std::string name, in, out;
  } cases[] = {
      {"empty file", "", alpha_beta},
      {"LF file", "127.0.0.1 localhost\n", "127.0.0.1 localhost\n" + alpha_beta},
      {"unterminated last line", "127.0.0.1 localhost", "127.0.0.1 localhost\n" + alpha_beta},
      {"CR LF file", "127.0.0.1 localhost\r\n::1 localhost\r\n",
       "127.0.0.1 localhost\r\n::1 localhost\r\n" + alpha_beta_crlf},
      {"CR LF only inside old section",
       "a 1\n# BEGIN MORROWFEN DOMAINS\r\n# END MORROWFEN DOMAINS\n", "a 1\n" + alpha_beta_crlf},
      {"unterminated CR LF file", "127.0.0.1 x\r\n10.0.0.1 y",
       "127.0.0.1 x\r\n10.0.0.1 y\r\n" + alpha_beta_crlf},
      {"lone CR file", "127.0.0.1 x\r10.0.0.1 y\r", "127.0.0.1 x\r10.0.0.1 y\r\n" + alpha_beta},
      {"lone CR before LF-ended markers",
       "# hosts\r# BEGIN MORROWFEN DOMAINS\nold\n# END MORROWFEN DOMAINS\n",
       "# hosts\r\n" + alpha_beta},
      {"section in the middle moves to the end",
       "a 1\n# BEGIN MORROWFEN DOMAINS\n0.0.0.0 alpha.example\n:: alpha.example\n"
       "0.0.0.0 beta.example\n:: beta.example\n# END MORROWFEN DOMAINS\nb 2\n",
       "a 1\nb 2\n" + alpha_beta},
      {"unterminated line after the section",
       "a 1\n# BEGIN MORROWFEN DOMAINS\n# END MORROWFEN DOMAINS\nb 2", "a 1\nb 2\n" + alpha_beta},
      {"indented markers with CR LF and tabs",
       "a 1\r\n \t# BEGIN MORROWFEN DOMAINS \r\nold\r\n\t# END MORROWFEN DOMAINS\r\n",
       "a 1\r\n" + alpha_beta_crlf},
      {"lone-CR markers", "# BEGIN MORROWFEN DOMAINS\rx\r# END MORROWFEN DOMAINS\r", alpha_beta},
      {"old section names user lines are dropped",
       "# BEGIN MORROWFEN DOMAINS\n127.0.0.1 beta.example\n# END MORROWFEN DOMAINS\n", alpha_beta},
      {"look-alike markers are user lines",
       "# begin morrowfen domains\n#BEGIN MORROWFEN DOMAINS\n# BEGIN MORROWFEN DOMAINS x\n"
       "# END  MORROWFEN DOMAINS\n",
       "# begin morrowfen domains\n#BEGIN MORROWFEN DOMAINS\n# BEGIN MORROWFEN DOMAINS x\n"
       "# END  MORROWFEN DOMAINS\n" + alpha_beta},
      {"VT and FF do not end lines", "a\vb\fc", "a\vb\fc\n" + alpha_beta},
      {"markers padded with VT and FF",
       "\v# BEGIN MORROWFEN DOMAINS\f\nold\n\f# END MORROWFEN DOMAINS\v\n", alpha_beta},
      {"non-UTF-8 bytes preserved", "\xff\xfe 10.0.0.1\x80\n", "\xff\xfe 10.0.0.1\x80\n" + alpha_beta},
  };
  for (const auto& c : cases) {
    const json::Array list = hosts({"beta.example", "alpha.example", "beta.example"});
    const std::string error = render_error(c.in, list);
    EXPECT_EQ(error, "") << c.name;
    if (error.empty()) {
      EXPECT_EQ(render(c.in, list), c.out) << c.name;
    }
  }
}

TEST(Render, EmptyListRemovesSectionAndNothingElse) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"a 1", "a 1"},
      {"a 1\r", "a 1\r"},
      {"a 1\n# BEGIN MORROWFEN DOMAINS\n0.0.0.0 x.example\n# END MORROWFEN DOMAINS\nb 2",
       "a 1\nb 2"},
      {"# BEGIN MORROWFEN DOMAINS\r\n# END MORROWFEN DOMAINS\r\n", ""},
      {"a 1\n" + section({"x.example"}), "a 1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.in, {}), c.out) << c.in;
}

TEST(Render, UnchangedPolicyIsByteIdentical) {
  for (std::string eol : {"\n", "\r\n"}) {
    std::string file = "127.0.0.1 localhost" + eol + section({"a.example", "b.example"}, eol);
    EXPECT_EQ(render(file, hosts({"b.example", "a.example"})), file) << eol.size();
    // Rendering its own output again is stable.
    std::string once = render("x 1" + eol, hosts({"b.example", "a.example"}));
    EXPECT_EQ(render(once, hosts({"a.example", "b.example"})), once) << eol.size();
  }
}

TEST(Render, SortsByByteOrder) {
  EXPECT_EQ(render("", hosts({"b.example", "a-b.example", "a.example", "a.b.example", "0.example",
                              "a.example.x"})),
            section({"0.example", "a-b.example", "a.b.example", "a.example", "a.example.x",
                     "b.example"}));
}

TEST(Render, Refusals) {
  const std::string ok_section = section({"x.example"});
  struct Case {
    std::string name, content;
    json::Array list;
    std::string error;
  } cases[] = {
      {"non-text item", "", json::Array{json::Value("a.example"), json::Value(3)}, INVALID},
      {"null item", "", json::Array{json::Value()}, INVALID},
      {"invalid name", "", hosts({"a.example", "Bad.example"}), INVALID},
      {"service domain", "", hosts({"api.morrowfen.com"}), INVALID},
      {"invalid policy wins over malformed", "# END MORROWFEN DOMAINS\n", hosts({"a"}), INVALID},
      {"two begins", "# BEGIN MORROWFEN DOMAINS\n# BEGIN MORROWFEN DOMAINS\n# END MORROWFEN DOMAINS\n",
       hosts({"a.example"}), MALFORMED},
      {"two ends", "# BEGIN MORROWFEN DOMAINS\n# END MORROWFEN DOMAINS\n# END MORROWFEN DOMAINS\n",
       hosts({"a.example"}), MALFORMED},
      {"end without begin", "a 1\n# END MORROWFEN DOMAINS\n", hosts({"a.example"}), MALFORMED},
      {"begin without end", "# BEGIN MORROWFEN DOMAINS\n", hosts({"a.example"}), MALFORMED},
      {"end above begin", "# END MORROWFEN DOMAINS\n# BEGIN MORROWFEN DOMAINS\n",
       hosts({"a.example"}), MALFORMED},
      {"malformed with empty list", "# BEGIN MORROWFEN DOMAINS\n", {}, MALFORMED},
      {"malformed hides conflict", "1.2.3.4 a.example\n# BEGIN MORROWFEN DOMAINS\n",
       hosts({"a.example"}), MALFORMED},
      {"conflict case-folded", "10.0.0.1 Beta.Example\n", hosts({"beta.example"}), CONFLICT},
      {"conflict in later word", "10.0.0.1 x.example\tbeta.example # c\n",
       hosts({"beta.example"}), CONFLICT},
      {"conflict with high bytes dropped", "10.0.0.1 beta\xc3\xa9.example\n",
       hosts({"beta.example"}), CONFLICT},
      {"conflict after the section", ok_section + "1.1.1.1 x.example\n", hosts({"x.example"}),
       CONFLICT},
      {"conflict on lone-CR line", "a 1\r1.1.1.1 x.example", hosts({"x.example"}), CONFLICT},
      {"conflict after VT and FF separators", "10.0.0.1\vx.example\fbeta.example\n",
       hosts({"beta.example"}), CONFLICT},
      {"NBSP and 0x1C do not separate words",
       "10.0.0.1\xa0"
       "beta.example\n1.1.1.1\x1c"
       "beta.example\n",
       hosts({"beta.example"}), ""},
      {"commented entry", "#10.0.0.1 beta.example\n", hosts({"beta.example"}), ""},
      {"comment after address", "10.0.0.1 # beta.example\n", hosts({"beta.example"}), ""},
      {"first word only", "beta.example\n", hosts({"beta.example"}), ""},
      {"parent and sub domains", "1.1.1.1 example sub.beta.example eta.example\n",
       hosts({"beta.example"}), ""},
      {"inside old section", "# BEGIN MORROWFEN DOMAINS\n1.1.1.1 beta.example\n# END MORROWFEN DOMAINS\n",
       hosts({"beta.example"}), ""},
      {"look-alike marker line never conflicts", "# BEGIN MORROWFEN DOMAINS beta.example\n",
       hosts({"beta.example"}), ""},
      // The names are stored before they are validated: an entry of 40 bytes fills the room
      // kept for it and the next exactly, and the longest names then need all of theirs.
      {"the longest names after a store filled exactly", "",
       json::Array{json::Value(label('a', 40)), json::Value(label('b', 248))}, INVALID},
  };
  for (const auto& c : cases) EXPECT_EQ(render_error(c.content, c.list), c.error) << c.name;
}

TEST(Render, PolicySizeLimit) {
  auto numbered = [](std::size_t distinct, std::size_t entries) {
    json::Array a;
    for (std::size_t i = 0; i < entries; ++i) a.emplace_back("h" + std::to_string(i % distinct) + ".example");
    return a;
  };
  struct Case {
    std::size_t distinct, entries;
    bool ok;
  } cases[] = {{20000, 20000, true}, {20001, 20001, false}, {20000, 25000, true}};
  for (const auto& c : cases) {
    std::string e = render_error("", numbered(c.distinct, c.entries));
    EXPECT_EQ(e, c.ok ? "" : INVALID) << c.distinct << " distinct of " << c.entries;
  }
  std::string out = render("", numbered(20000, 25000));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 40002) << "20000 names, 25000 entries";
}

// The names are stored one after another, each padded to a multiple of eight bytes, in
// room kept ahead: a first name of any length, then one of the longest lengths, meets every
// way the room can end.
TEST(Render, LongestNamesAtTheStoresEnd) {
  for (std::size_t first = 3; first <= 64; ++first) {
    for (std::size_t last = 247; last <= 253; ++last) {
      const std::string a = name_of(first, 'a'), b = name_of(last, 'b');
      EXPECT_EQ(render("", json::Array{json::Value(a), json::Value(b)}), section({a, b}))
          << first << " then " << last << " bytes";
    }
  }
}

// Repeats in the input must not make render's work grow faster than the input: a name
// repeated in the rule list (the sort), a line of marker prefixes where only the markers are
// sought (inside the section, with no names, after a conflict). Each case's work, as the
// render counts it, stays within twice the bytes it was given.
TEST(Render, WorkStaysWithinTheInputsSize) {
  const auto repeated = [](const std::string& name, std::size_t times, const std::string& last) {
    json::Array a;
    for (std::size_t i = 0; i < times; ++i) a.emplace_back(name);
    a.emplace_back(last);
    return a;
  };
  // Blocks of 128 bytes: a marker, blanks, one byte more, then 64 bytes of "z".
  const auto prefixes = [](std::string_view marker, std::size_t blocks) {
    std::string block(marker);
    block += std::string(63 - marker.size(), ' ') + "x" + std::string(64, 'z');
    std::string line;
    for (std::size_t i = 0; i < blocks; ++i) line += block;
    return line + "\n";
  };
  const std::string begin = "# BEGIN MORROWFEN DOMAINS", end = "# END MORROWFEN DOMAINS";
  const std::string longest = name_of(253, 'a');
  struct Case {
    std::string name, content;
    json::Array list;
  } cases[] = {
      {"distinct names", "", [] {
         json::Array a;
         for (int i = 0; i < 20000; ++i) a.emplace_back("h" + std::to_string(i) + ".example");
         return a;
       }()},
      {"a name repeated, then one differing in its last eight bytes", "",
       repeated("example.com", 4000, "example.org")},
      {"the longest name repeated, then one differing in its last byte", "",
       repeated(longest, 1000, longest.substr(0, 252) + "b")},
      {"begin marker prefixes inside the section",
       begin + "\n" + prefixes(begin, 1000) + end + "\n", hosts({"a.example"})},
      {"end marker prefixes with no names", prefixes(end, 1000), {}},
      {"begin marker prefixes after a conflict", "1.1.1.1 a.example\n" + prefixes(begin, 1000),
       hosts({"a.example"})},
  };
  for (const auto& c : cases) {
    std::size_t given = c.content.size();
    for (const json::Value& h : c.list) given += h.as_string().size() + 1;
    render_error(c.content, c.list);
    EXPECT_LE(domain_hosts::_render_steps(), 2 * given) << c.name;
  }
}

// The user's words are matched at every length a name can have, whole and folded, and
// nothing that differs in one byte or is one byte short matches.
TEST(Render, ConflictFoundForNamesOfEveryLength) {
  for (std::size_t len = 3; len <= 253; ++len) {
    std::string name(len, 'a');
    for (std::size_t i = 0; i < len; ++i) name[i] = static_cast<char>('a' + i % 26);
    for (std::size_t i = 1; i + 1 < len; i += 50) name[i] = '.';
    ASSERT_TRUE(valid_host(json::Value(name))) << name;
    std::string shouted = name;
    for (char& c : shouted) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    std::string other = name;
    other.back() = other.back() == 'z' ? 'y' : static_cast<char>(other.back() + 1);
    struct Case {
      std::string word, error;
    } cases[] = {
        {name, CONFLICT},
        {"\xe2\x80" + shouted.substr(0, len / 2) + "\xff" + shouted.substr(len / 2), CONFLICT},
        {other, ""},
        {name.substr(0, len - 1), ""},
        {name + "a", ""},
    };
    for (const auto& c : cases)
      EXPECT_EQ(render_error("10.0.0.1 " + c.word + "\n", hosts({name.c_str()})), c.error)
          << "length " << len << ": " << c.word;
  }
}

}  // namespace
