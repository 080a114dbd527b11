// The agent's property list and its backup are the bytes under test: the first holds
// whatever the installer (or a user with admin rights) put there, and both are parsed by
// root. The first byte says which of the two exist; when both do, the second byte says
// where the rest is split between them. The answer must be the first argument holding
// ".app/", installed list before backup, cut just after ".app".
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "watchdog/backups.h"
#include "watchdog/layout.h"
#include "watchdog/plist.h"

namespace {

constexpr std::string_view MARKER = ".app/";

struct Paths {
  std::string installed;
  std::string backup;
};

Paths make_layout() {
  static char templ[] = "/tmp/fuzz_app_bundle_path.XXXXXX";
  if (mkdtemp(templ) == nullptr) std::abort();
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(templ, ec);
  });
  watchdog::set_layout(watchdog::Layout{templ});
  Paths p{watchdog::layout().path(watchdog::SYSTEM_AGENT_PLIST), ""};
  p.backup = watchdog::backup_of(p.installed);
  std::filesystem::create_directories(std::filesystem::path(p.installed).parent_path());
  std::filesystem::create_directories(std::filesystem::path(p.backup).parent_path());
  return p;
}

void put(const std::string& path, const std::optional<std::string_view>& bytes) {
  if (!bytes) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) std::abort();
    return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  if (!out) std::abort();
}

// The first argument of `bytes` that holds the marker, cut after ".app".
std::optional<std::string> named_bundle(const std::optional<std::string_view>& bytes) {
  if (!bytes) return std::nullopt;
  for (const std::string& arg : watchdog::plist_top_strings(*bytes, "ProgramArguments")) {
    std::size_t at = arg.find(MARKER);
    if (at != std::string::npos) return arg.substr(0, at + 4);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Paths paths = make_layout();
  if (size < 2) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  std::optional<std::string_view> installed;
  std::optional<std::string_view> backup;
  switch (data[0] & 3) {
    case 0:
      installed = rest;
      break;
    case 1:
      backup = rest;
      break;
    default: {
      std::size_t cut = rest.size() * data[1] / 256;
      installed = rest.substr(0, cut);
      backup = rest.substr(cut);
    }
  }
  put(paths.installed, installed);
  put(paths.backup, backup);

  const std::optional<std::string> found = watchdog::app_bundle_path();
  if (found) {
    // Whatever the lists hold, an answer is a path that ends in ".app".
    if (found->size() < 4 || found->compare(found->size() - 4, 4, ".app") != 0) std::abort();
  }
  std::optional<std::string> expected = named_bundle(installed);
  if (!expected) expected = named_bundle(backup);
  if (found != expected) {
    std::fprintf(stderr, "answer %s, expected %s\n", found ? found->c_str() : "(none)",
                 expected ? expected->c_str() : "(none)");
    std::abort();
  }
  return 0;
}
