#include "watchdog/trust.h"

#include <sys/stat.h>

#include <filesystem>

#include "watchdog/bundle.h"

namespace watchdog {

TlsConfig ssl_context_for(const std::string& executable) {
  namespace fs = std::filesystem;
  fs::path exe(executable);
  fs::path macos = exe.parent_path();
  fs::path contents = macos.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents") return {};
  std::string ca = (contents / "Resources" / "cacert.pem").string();
  struct stat st;
  // "Exists" follows links, as everywhere in the daemon; what it holds is the TLS
  // library's to judge (an unloadable file fails every call, never falls back).
  if (stat(ca.c_str(), &st) != 0) return {};
  return TlsConfig{ca};
}

TlsConfig ssl_context() { return ssl_context_for(executable_path()); }

}  // namespace watchdog
