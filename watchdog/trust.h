// Which certificates the service calls trust. The installed package carries its own trust
// file: the TLS library reads its certificates from a file on disk, and the package cannot
// count on the system offering one it can read; without any, every call would fail
// verification and the guard would age without end.
#pragma once

#include <string>

namespace watchdog {

// Which certificates a call trusts. `ca_file` empty: the TLS library's default set.
struct TlsConfig {
  std::string ca_file;
};

// A new TLS configuration: the installed package's Contents/Resources/cacert.pem when the
// running executable lies at {bundle}/Contents/MacOS/{name} and that file exists.
TlsConfig ssl_context();
// The same decision for an executable at `executable`; the seam for tests.
TlsConfig ssl_context_for(const std::string& executable);

}  // namespace watchdog
