#include <CoreFoundation/CoreFoundation.h>

#include <vector>

#include "watchdog/plist.h"

namespace watchdog {

namespace {

// Releases a CoreFoundation object on every path out.
struct _CFRelease {
  CFTypeRef ref;
  ~_CFRelease() {
    if (ref) CFRelease(ref);
  }
};

}  // namespace

std::optional<std::string> plist_top_string(std::string_view data, const std::string& key) {
  if (data.size() < 8) return std::nullopt;
  CFDataRef bytes = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(data.data()),
                                 static_cast<CFIndex>(data.size()));
  _CFRelease bytes_owner{bytes};
  if (!bytes) return std::nullopt;
  CFPropertyListRef root = CFPropertyListCreateWithData(kCFAllocatorDefault, bytes,
                                                        kCFPropertyListImmutable, nullptr, nullptr);
  _CFRelease root_owner{root};
  if (!root || CFGetTypeID(root) != CFDictionaryGetTypeID()) return std::nullopt;
  CFStringRef cf_key =
      CFStringCreateWithCString(kCFAllocatorDefault, key.c_str(), kCFStringEncodingUTF8);
  _CFRelease key_owner{cf_key};
  if (!cf_key) return std::nullopt;
  // The value is owned by the dictionary (get rule): not released here.
  CFTypeRef value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(root), cf_key);
  if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return std::nullopt;
  CFStringRef text = static_cast<CFStringRef>(value);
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
