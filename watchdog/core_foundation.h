// What the macOS files share of CoreFoundation (included by *_macos.cpp files only).
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <optional>
#include <string>
#include <vector>

namespace watchdog {

// Releases a CoreFoundation object on every path out.
struct CfReleaser {
  CFTypeRef ref;
  ~CfReleaser() {
    if (ref) CFRelease(ref);
  }
};

// The UTF-8 text of `text`; nullopt when it cannot be converted.
inline std::optional<std::string> utf8_of(CFStringRef text) {
  CFIndex max = CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8);
  if (max == kCFNotFound) return std::nullopt;
  std::vector<char> buf(static_cast<std::size_t>(max) + 1);
  if (!CFStringGetCString(text, buf.data(), static_cast<CFIndex>(buf.size()),
                          kCFStringEncodingUTF8)) {
    return std::nullopt;
  }
  return std::string(buf.data());
}

}  // namespace watchdog
