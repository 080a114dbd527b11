// The sandbox's stand-in for the system's check of a bundle's code signature (test-only: it
// is linked into watchdog-sandbox and the tests, never into the shipped daemon).
//
// A signature, as Apple's code signing documentation describes it, covers the bundle's
// main program, its Info.plist, every resource file, the nested code (frameworks, helpers)
// and the symbolic links (by their targets), and names the team whose certificate made it;
// it is checked against the team that the checker requires. The stand-in keeps that shape
// with a manifest in the bundle, Contents/_CodeSignature/StandIn, which the test-only
// signing tool (tests/e2e/signing.py) writes:
//
//   morrowfen stand-in signature 1
//   team {team identifier}
//   file {x or -} {SHA-256 of the content, hex} {path below the top, hex}
//   link {target, hex} {path below the top, hex}
//   hmac {HMAC-SHA-256 of every line above, hex}
//
// one entry line for every regular file (but the manifest) and every symbolic link, in the
// order of their paths' bytes; "x" marks a file that its owner may execute. Directories are
// not listed: a signature seals files and links. The HMAC is made with a key under the
// sandbox root that only root can read (STANDIN_KEY), which stands for the certificate
// the console user cannot sign with: they can change the bundle, never make a manifest
// that matches the change.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace watchdog {

// The team that watchdog-sandbox requires unless told otherwise.
inline constexpr std::string_view STANDIN_TEAM = "STANDIN001";
// Under the sandbox root: the key (root's, mode 0600, in a directory of mode 0700) and the
// record of the checks made, one line with the bundle's path each.
inline constexpr std::string_view STANDIN_KEY = "/var/db/morrowfen-signing/key";
inline constexpr std::string_view STANDIN_RECORD = "/var/db/morrowfen-signing/checked";
// Below the bundle's top.
inline constexpr std::string_view STANDIN_MANIFEST = "Contents/_CodeSignature/StandIn";

// A BundleVerifier (verify_bundle.h): "" when the bundle's files and links are exactly
// those of its manifest, the manifest's HMAC is the key's and its team is `team`. Walks
// the bundle as the status walk does (bundle_status.h), within the caps of a tree copy.
std::string standin_verify_bundle(const std::string& bundle, const std::string& team,
                                  const std::function<std::string()>& stop);

}  // namespace watchdog
