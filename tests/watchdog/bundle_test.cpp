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

// A damaged binary property list (found by fuzzing) whose version string, as libplist
// decodes it, holds NUL bytes: its length and its C-string length disagree, on which
// libplist's plist_get_string_val asserts and so aborts the process. Read by its length,
// the version is every byte the parser holds.
std::string binary_plist_with_nul() {
  static const unsigned char bytes[] = {
      0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd2, 0x01, 0x02, 0x03, 0x04, 0x5f, 0x10,
      0x1a, 0x43, 0x46, 0x42, 0x75, 0x6e, 0x64, 0x6c, 0x65, 0x53, 0x68, 0x6f, 0x72, 0x74, 0x56,
      0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e, 0x53, 0x74, 0x72, 0x69, 0x6e, 0x67, 0x51, 0x6e, 0x67,
      0x61, 0x00, 0x00, 0x66, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xde, 0x00, 0xd1,
      0x05, 0x06, 0x54, 0x64, 0x65, 0x65, 0x70, 0xa1, 0x07, 0xa1, 0x08, 0xa1, 0x09, 0x51, 0x78,
      0x08, 0x0d, 0x2a, 0x2c, 0x3b, 0x3e, 0x43, 0x45, 0x47, 0x49, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4b};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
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
      // Cut at the NUL, as a C string holding it would be, and as on macOS.
      {"binary, NUL inside the version", binary_plist_with_nul(), "\xE6\x84\x80"
                                                                  "f"},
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
