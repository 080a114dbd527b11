// The record of owners and locks beside a bundle's backup: what it writes reads back, and a
// record written before it noted locks still reads, its entries unlocked.
#include "watchdog/owners_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "process/fd.h"
#include "test_util.h"
#include "tree_util.h"

namespace {

using watchdog::locks_in;
using watchdog::owner_in;
using watchdog::Owners;

std::string noted(const Owners& owners, const std::string& path) {
  auto owner = owner_in(owners, path);
  if (!owner) return "none";
  return std::to_string(owner->uid) + ":" + std::to_string(owner->gid) + " locks " +
         std::to_string(locks_in(owners, path));
}

TEST(OwnersRecord, ReadsWhatItWroteAndWhatWasWrittenBeforeLocks) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string record;  // "" : written by write_owners from `written`
    Owners written;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"written with locks",
       "",
       {{"", {{501, 20}, 0}}, {"Contents/MacOS/App", {{501, 20}, 2}}},
       {{"", "501:20 locks 0"}, {"Contents/MacOS/App", "501:20 locks 2"}, {"Contents", "none"}}},
      {"a record made before there were locks",
       "\0"s
       "501\0"
       "20\0"
       "Contents/MacOS/App\0"
       "0\0"
       "0\0"s,
       {},
       {{"", "501:20 locks 0"}, {"Contents/MacOS/App", "0:0 locks 0"}}},
      {"a torn record with locks keeps its whole entries",
       "/locks\0"
       "App\0"
       "501\0"
       "20\0"
       "16\0"
       "Info.plist\0"
       "501\0"s,
       {},
       {{"App", "501:20 locks 16"}, {"Info.plist", "none"}}},
  };
  for (const auto& c : cases) {
    watchdog_test::TempTree t;
    process::Fd dir(open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (c.record.empty()) {
      EXPECT_EQ(watchdog::write_owners(dir.get(), "Foo.app", c.written), "") << c.what;
    } else {
      watchdog_test::write_file(t / ".Foo.app.owners", c.record, 0600, watchdog_test::past());
    }
    const Owners read = watchdog::read_owners(dir.get(), "Foo.app");
    for (const auto& [path, text] : c.expected)
      EXPECT_EQ(noted(read, path), text) << c.what << ": " << path;
  }
}

}  // namespace
