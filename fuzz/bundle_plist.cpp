// The bytes of a bundle's Info.plist, read the way the guard's version stamp reads it: from
// {bundle}/Contents/Info.plist beside an executable in {bundle}/Contents/MacOS, through the
// platform's property-list reader (XML or binary). The answer must be the non-empty
// version string the parser finds, or "unknown"; never a crash, never anything else.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "watchdog/bundle.h"
#include "watchdog/plist.h"

namespace {

struct Scratch {
  std::string plist;
  std::string executable;
};

const Scratch& scratch() {
  static const Scratch s = [] {
    std::string tmpl = "/tmp/fuzz-bundle-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) abort();
    const std::string contents = tmpl + "/Fuzz.app/Contents";
    for (const std::string& d : {tmpl + "/Fuzz.app", contents, contents + "/MacOS"}) {
      if (mkdir(d.c_str(), 0700) != 0) abort();
    }
    return Scratch{contents + "/Info.plist", contents + "/MacOS/watchdog"};
  }();
  return s;
}

void put(const std::string& path, const std::uint8_t* data, std::size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<std::size_t>(n);
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Scratch& s = scratch();
  put(s.plist, data, size);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  const auto direct = watchdog::plist_top_string(bytes, "CFBundleShortVersionString");
  const std::string version = watchdog::bundle_version_for(s.executable);

  std::string expected = "unknown";
  if (direct && !direct->empty() && size <= static_cast<std::size_t>(watchdog::MAX_PLIST_BYTES)) {
    expected = *direct;
  }
  if (version != expected) abort();
  return 0;
}
