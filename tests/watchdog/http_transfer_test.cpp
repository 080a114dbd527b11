// The pieces of the HTTPS exchange that need no network: reading the answer's header
// lines and the redirect rules' URL checks. The exchange itself is driven through the
// service calls against the local test service (service_test.cpp).
#include "watchdog/http_transfer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace watchdog;

TEST(Answer, LastStatusLineWinsAndMalformedOnesAreRefused) {
  Answer a;
  for (auto line : {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 503 Service Unavailable\r\n",
                    "Content-Length: 3\r\n", "\r\n"}) {
    ASSERT_TRUE(a.on_header_line(line)) << line;
  }
  EXPECT_EQ(a.code, 503);
  EXPECT_EQ(a.reason, "Service Unavailable");
  EXPECT_TRUE(a.headers_done);

  for (std::string bad : {"HTCPCP/1.0 200 OK\r\n", "HTTP/1.1 20 OK\r\n", "HTTP/1.1 2000\r\n",
                          "HTTP/1.1 abc OK\r\n", "garbage\r\n", "HTTP/1.1\r\n"}) {
    Answer b;
    EXPECT_FALSE(b.on_header_line(bad)) << bad;
  }
  Answer c;
  ASSERT_TRUE(c.on_header_line("HTTP/1.1 204\r\n"));
  EXPECT_EQ(c.code, 204);
  EXPECT_EQ(c.reason, "");
  // An ISO-8859-1 phrase byte becomes its UTF-8 form, fit for the log.
  Answer d;
  ASSERT_TRUE(d.on_header_line("HTTP/1.1 503 Caf\xE9\r\n"));
  EXPECT_EQ(d.reason, "Caf\xC3\xA9");
}

TEST(SameOrigin, SchemeHostAndPortMustAllMatch) {
  const std::string base = "https://api.example.com";
  struct Case {
    std::string url;
    bool same;
  } cases[] = {
      {"https://api.example.com/rules", true},
      {"https://API.example.com/x?y=1", true},
      {"https://api.example.com:443/x", true},
      {"http://api.example.com/x", false},
      {"https://api.example.com:8443/x", false},
      {"https://evil.example.com/x", false},
      {"https://api.example.com.evil.net/x", false},
      {"https://user@evil.net/x", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin(base, c.url), c.same) << c.url;
  EXPECT_FALSE(same_origin("http://127.0.0.1:80", "http://127.0.0.1:80/x")) << "http base";
}

TEST(ResolveLocation, RelativeLocationsResolveAgainstTheCurrentUrl) {
  const std::string current = "https://h.example:8443/a/b?q=1";
  struct Case {
    std::string location, url;
  } cases[] = {
      {"/x", "https://h.example:8443/x"},
      {"c", "https://h.example:8443/a/c"},
      {"../y?z=2", "https://h.example:8443/y?z=2"},
      {"//other.example/p", "https://other.example/p"},
      {"https://k.example/", "https://k.example/"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_location(current, c.location), c.url) << c.location;
}

}  // namespace
