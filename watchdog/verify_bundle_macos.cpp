#include <Security/Security.h>

#include "watchdog/core_foundation.h"
#include "watchdog/verify_bundle.h"

namespace watchdog {

namespace {

// The check is the Security framework's static check, called in the process, rather than
// `/usr/bin/codesign --verify` through the runner: it runs on the bundle worker, and only
// the tick's thread starts programs (the workers' pipes are made close-on-exec in two
// steps, which a program started from another thread meanwhile would inherit); and its
// answer is an error object, not a tool's text to parse. Like a copy, the check may wait
// on the file system the bundle lies on, without a way to interrupt it: the worker's
// whole-job deadline bounds what the tick waits for, and the walk of the bundle's status
// that comes first keeps it from a file system mounted inside the bundle, a named pipe or
// a device, and from a bundle beyond the caps of a copy.
//
// Every architecture of every program, the nested code too, with the strict checks of a
// bundle's layout and no symbolic link that leaves it; without the network, which the
// console user controls (a revocation or notarization check held by their router would
// hold the worker).
constexpr SecCSFlags CHECK_FLAGS = static_cast<SecCSFlags>(kSecCSCheckAllArchitectures) |
                                   static_cast<SecCSFlags>(kSecCSCheckNestedCode) |
                                   static_cast<SecCSFlags>(kSecCSStrictValidate) |
                                   static_cast<SecCSFlags>(kSecCSRestrictSymlinks) |
                                   static_cast<SecCSFlags>(kSecCSNoNetworkAccess);

std::string failed(OSStatus status) {
  return "the code signature check failed (OSStatus " + std::to_string(status) + ")";
}

std::string described(CFErrorRef error, OSStatus status) {
  if (!error) return failed(status);
  CFStringRef text = CFErrorCopyDescription(error);
  CfReleaser text_owner{text};
  if (!text) return failed(status);
  return utf8_of(text).value_or(failed(status));
}

// Signed by any certificate Apple issued to the maker's team (Developer ID, App Store or
// development): the team identifier is the leaf certificate's organisational unit. The
// identifier is checked at build time to be letters and digits only.
std::string check(const std::string& bundle, const std::string& team,
                  const std::function<std::string()>&) {
  const std::string text =
      "anchor apple generic and certificate leaf[subject.OU] = \"" + team + "\"";
  CFStringRef cf_text =
      CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
  CfReleaser text_owner{cf_text};
  if (!cf_text) return "cannot make the code requirement";
  SecRequirementRef requirement = nullptr;
  OSStatus status = SecRequirementCreateWithString(cf_text, kSecCSDefaultFlags, &requirement);
  CfReleaser requirement_owner{requirement};
  if (status != errSecSuccess) return "cannot make the code requirement: " + failed(status);
  CFURLRef url = CFURLCreateFromFileSystemRepresentation(
      kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bundle.data()),
      static_cast<CFIndex>(bundle.size()), true);
  CfReleaser url_owner{url};
  if (!url) return "cannot name the bundle for the check";
  SecStaticCodeRef code = nullptr;
  status = SecStaticCodeCreateWithPath(url, kSecCSDefaultFlags, &code);
  CfReleaser code_owner{code};
  if (status != errSecSuccess) return failed(status);
  CFErrorRef error = nullptr;
  status = SecStaticCodeCheckValidityWithErrors(code, CHECK_FLAGS, requirement, &error);
  CfReleaser error_owner{error};
  if (status == errSecSuccess) return "";
  return described(error, status);
}

}  // namespace

BundleVerifier system_bundle_verifier() { return check; }

}  // namespace watchdog
