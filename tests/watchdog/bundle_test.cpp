// The running daemon's identity: its bundle's version from Info.plist in either form.
#include "watchdog/bundle.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "test_util.h"

namespace {

using watchdog_test::TempTree;

std::string xml_plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">" +
         body + "</plist>\n";
}

// The binary form of a dictionary with one string member.
std::string binary_plist(const char* key, const char* value) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, key, plist_new_string(value));
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(dict, &bin, &len);
  std::string out(bin, len);
  std::free(bin);
  plist_free(dict);
  return out;
}

TEST(BundleVersion, ReadFromInfoPlistTwoLevelsAboveTheExecutable) {
  const std::string key = "CFBundleShortVersionString";
  struct Case {
    const char* what;
    std::optional<std::string> info;  // nullopt: no Info.plist
    std::string version;
  } cases[] = {
      {"XML",
       xml_plist("<dict><key>CFBundleShortVersionString</key><string>2.4.1</string>"
                 "<key>CFBundleVersion</key><string>77</string></dict>"),
       "2.4.1"},
      {"binary", binary_plist(key.c_str(), "3.0 (b\xC3\xA9ta)"), "3.0 (b\xC3\xA9ta)"},
      {"missing file", std::nullopt, "unknown"},
      {"no such key", xml_plist("<dict><key>CFBundleVersion</key><string>77</string></dict>"),
       "unknown"},
      {"empty version", xml_plist("<dict><key>" + key + "</key><string></string></dict>"),
       "unknown"},
      {"binary, empty version", binary_plist(key.c_str(), ""), "unknown"},
      {"not a string", xml_plist("<dict><key>" + key + "</key><integer>2</integer></dict>"),
       "unknown"},
      {"top level is an array", xml_plist("<array><string>2.4.1</string></array>"), "unknown"},
      {"not a property list", "{\"CFBundleShortVersionString\": \"1\"}", "unknown"},
      {"shorter than any property list", "bplist0", "unknown"},
      {"empty file", "", "unknown"},
      {"over the size bound",
       xml_plist("<dict><key>" + key + "</key><string>9</string><key>pad</key><string>" +
                 std::string(watchdog::MAX_PLIST_BYTES, 'x') + "</string></dict>"),
       "unknown"},
  };
  for (const auto& c : cases) {
    TempTree t;
    std::string exe = t.write("X.app/Contents/MacOS/watchdog", "");
    if (c.info) t.write("X.app/Contents/Info.plist", *c.info);
    EXPECT_EQ(watchdog::bundle_version_for(exe), c.version) << c.what;
  }
}

TEST(BundleVersion, PipeOrDirectoryInPlaceOfInfoPlistGivesUnknownAtOnce) {
  TempTree t;
  std::string exe = t.write("X.app/Contents/MacOS/watchdog", "");
  ASSERT_EQ(mkfifo((t / "X.app/Contents/Info.plist").c_str(), 0644), 0);
  EXPECT_EQ(watchdog::bundle_version_for(exe), "unknown") << "FIFO";
  std::filesystem::remove(t / "X.app/Contents/Info.plist");
  std::filesystem::create_directory(t / "X.app/Contents/Info.plist");
  EXPECT_EQ(watchdog::bundle_version_for(exe), "unknown") << "directory";
}

TEST(ExecutablePath, IsTheAbsoluteFileOfThisProcess) {
  std::string path = watchdog::executable_path();
  EXPECT_EQ(path, std::filesystem::canonical("/proc/self/exe").string());
  EXPECT_TRUE(std::filesystem::path(path).is_absolute()) << path;
}

}  // namespace
