// Which trust file a call uses, by where the running executable lies.
#include "watchdog/trust.h"

#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

using namespace watchdog;
using watchdog_test::TempTree;

TEST(TrustFile, OnlyAnInstalledPackageWithCacertUsesIt) {
  TempTree t;
  t.write("A.app/Contents/Resources/cacert.pem", "x");
  t.write("B.app/Contents/MacOS/watchdog", "");
  struct Case {
    std::string exe, ca;
  } cases[] = {
      {t / "A.app/Contents/MacOS/watchdog", t / "A.app/Contents/Resources/cacert.pem"},
      {t / "B.app/Contents/MacOS/watchdog", ""},  // installed, no trust file
      {t / "A.app/Contents/bin/watchdog", ""},    // not an installed layout
      {t / "A.app/Other/MacOS/watchdog", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ssl_context_for(c.exe).ca_file, c.ca) << c.exe;
}

}  // namespace
