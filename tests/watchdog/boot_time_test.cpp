// The system's boot time, read where the sandbox puts it: on Linux the btime line of
// /proc/stat under the layout's root.
#include "watchdog/boot_time.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "service_fixture.h"
#include "test_util.h"

namespace {

TEST(BootTime, BtimeLineOfTheStatFile) {
  if (access("/proc/stat", R_OK) != 0) GTEST_SKIP() << "no /proc/stat: the kernel is asked";
  struct Case {
    std::optional<std::string> stat;  // ROOT/proc/stat; nullopt: none
    std::optional<double> boot;
  };
  const std::string cpu = "cpu  10 0 20 30 0 0 0 0 0 0\nintr 1 2 3\n";
  const Case cases[] = {
      {cpu + "ctxt 99\nbtime 1765000000\nprocesses 7\n", 1765000000},
      {"btime 1765000000\n", 1765000000},
      {cpu + "btime 1765000000", 1765000000},  // no line end after it
      {std::nullopt, std::nullopt},
      {cpu, std::nullopt},
      {cpu + "btime \n", std::nullopt},
      {cpu + "btime 0\n", std::nullopt},
      {cpu + "btime -5\n", std::nullopt},
      {cpu + "btime 17x\n", std::nullopt},
      {cpu + "xbtime 1765000000\n", std::nullopt},
      {cpu + "btime 99999999999999999999999\n", std::nullopt},
  };
  for (const Case& c : cases) {
    watchdog_test::TempTree root;
    watchdog_test::LayoutScope layout(root.path(), "https://127.0.0.1:9");
    if (c.stat) root.write("proc/stat", *c.stat);
    EXPECT_EQ(watchdog::boot_time(), c.boot) << c.stat.value_or("(none)");
  }
  // Without a sandbox root, the system's own: some moment before now.
  const std::optional<double> real = watchdog::boot_time();
  ASSERT_TRUE(real);
  EXPECT_LT(*real, static_cast<double>(time(nullptr)));
}

}  // namespace
