// _render_if_changed, the render that apply calls: nothing exactly when render would give
// the content back, render's bytes otherwise, and render's failures.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "domain_hosts/domain_hosts.h"
#include "domain_hosts/internal.h"

namespace {

using domain_hosts::render;

json::Array hosts(std::initializer_list<const char*> names) {
  json::Array a;
  for (const char* n : names) a.emplace_back(n);
  return a;
}

std::string section(const std::vector<std::string>& names, const std::string& eol = "\n") {
  std::string s = "# BEGIN MORROWFEN DOMAINS" + eol;
  for (const auto& n : names) s += "0.0.0.0 " + n + eol + ":: " + n + eol;
  return s + "# END MORROWFEN DOMAINS" + eol;
}

TEST(RenderIfChanged, NothingExactlyWhenRenderGivesTheContentBack) {
  const json::Array ab = hosts({"b.example", "a.example", "b.example"});
  const std::string lf = section({"a.example", "b.example"});
  const std::string crlf = section({"a.example", "b.example"}, "\r\n");
  struct Case {
    std::string name, in;
    json::Array list;
    bool unchanged;
  } cases[] = {
      {"section at the end", "127.0.0.1 localhost\n" + lf, ab, true},
      {"CR LF section at the end", "127.0.0.1 localhost\r\n" + crlf, ab, true},
      {"section alone", lf, ab, true},
      {"no names, no section", "127.0.0.1 localhost\n", {}, true},
      {"no names, empty file", "", {}, true},
      {"no section yet", "127.0.0.1 localhost\n", ab, false},
      {"no names, a section", "127.0.0.1 localhost\n" + lf, {}, false},
      {"user line after the section", lf + "10.0.0.1 x\n", ab, false},
      {"a name more", "a 1\n" + lf, hosts({"a.example", "b.example", "c.example"}), false},
      {"a name fewer", "a 1\n" + lf, hosts({"a.example"}), false},
      {"another last name", "a 1\n" + lf, hosts({"a.example", "c.example"}), false},
      {"names out of order", "a 1\n" + section({"b.example", "a.example"}), ab, false},
      {"LF section in a CR LF file", "a 1\r\n" + lf, ab, false},
      {"CR LF section after an LF line", "a 1\n" + crlf, ab, true},
      {"CR LF section alone", crlf, ab, true},
      {"one CR LF line in an LF section",
       "a 1\n" + std::string(lf).replace(lf.find('\n', 30), 1, "\r\n"), ab, false},
      {"last section line unterminated", "a 1\n" + lf.substr(0, lf.size() - 1), ab, false},
      {"blank after the end marker", "a 1\n" + lf.substr(0, lf.size() - 1) + " \n", ab, false},
      {"tab in an address line", "a 1\n" + std::string(lf).replace(lf.find(' ', 30), 1, "\t"), ab,
       false},
      {"indented begin marker", "a 1\n " + lf, ab, false},
      {"lone CR before the section", "a 1\r" + lf, ab, false},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> r = domain_hosts::_render_if_changed(c.in, c.list);
    const std::string full = render(c.in, c.list);
    EXPECT_EQ(!r.has_value(), c.unchanged) << c.name;
    EXPECT_EQ(!r.has_value(), full == c.in) << c.name;
    if (r) {
      EXPECT_EQ(*r, full) << c.name;
    }
  }
}

TEST(RenderIfChanged, FailsAsRenderDoes) {
  struct Case {
    std::string name, in;
    json::Array list;
    std::string error;
  } cases[] = {
      {"invalid name", section({"a.example"}), hosts({"a.example", "Bad.example"}),
       "Invalid domain policy"},
      {"malformed section", "# BEGIN MORROWFEN DOMAINS\n", {},
       "Malformed Morrowfen hosts section; leaving file unchanged"},
      {"conflict before an unchanged section", "10.0.0.1 a.example\n" + section({"a.example"}),
       hosts({"a.example"}), "A requested hostname has an existing user-owned hosts entry"},
  };
  for (const auto& c : cases) {
    try {
      (void)domain_hosts::_render_if_changed(c.in, c.list);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const domain_hosts::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
}

}  // namespace
