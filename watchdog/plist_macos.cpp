#include <optional>
#include <string>
#include <vector>

#include "watchdog/core_foundation.h"
#include "watchdog/plist.h"

namespace watchdog {

std::optional<std::string> plist_top_string(std::string_view data, const std::string& key) {
  if (data.size() < 8) return std::nullopt;
  CFDataRef bytes = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(data.data()),
                                 static_cast<CFIndex>(data.size()));
  CfReleaser bytes_owner{bytes};
  if (!bytes) return std::nullopt;
  CFPropertyListRef root = CFPropertyListCreateWithData(kCFAllocatorDefault, bytes,
                                                        kCFPropertyListImmutable, nullptr, nullptr);
  CfReleaser root_owner{root};
  if (!root || CFGetTypeID(root) != CFDictionaryGetTypeID()) return std::nullopt;
  CFStringRef cf_key =
      CFStringCreateWithCString(kCFAllocatorDefault, key.c_str(), kCFStringEncodingUTF8);
  CfReleaser key_owner{cf_key};
  if (!cf_key) return std::nullopt;
  // The value is owned by the dictionary (get rule): not released here.
  CFTypeRef value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(root), cf_key);
  if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return std::nullopt;
  return utf8_of(static_cast<CFStringRef>(value));
}

std::vector<std::string> plist_top_strings(std::string_view data, const std::string& key) {
  std::vector<std::string> out;
  if (data.size() < 8) return out;
  CFDataRef bytes = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(data.data()),
                                 static_cast<CFIndex>(data.size()));
  CfReleaser bytes_owner{bytes};
  if (!bytes) return out;
  CFPropertyListRef root = CFPropertyListCreateWithData(kCFAllocatorDefault, bytes,
                                                        kCFPropertyListImmutable, nullptr, nullptr);
  CfReleaser root_owner{root};
  if (!root || CFGetTypeID(root) != CFDictionaryGetTypeID()) return out;
  CFStringRef cf_key =
      CFStringCreateWithCString(kCFAllocatorDefault, key.c_str(), kCFStringEncodingUTF8);
  CfReleaser key_owner{cf_key};
  if (!cf_key) return out;
  // The array and its elements are owned by the dictionary (get rule): not released here.
  CFTypeRef value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(root), cf_key);
  if (!value || CFGetTypeID(value) != CFArrayGetTypeID()) return out;
  CFArrayRef array = static_cast<CFArrayRef>(value);
  CFIndex n = CFArrayGetCount(array);
  for (CFIndex i = 0; i < n; ++i) {
    CFTypeRef item = CFArrayGetValueAtIndex(array, i);
    if (!item || CFGetTypeID(item) != CFStringGetTypeID()) continue;
    if (auto text = utf8_of(static_cast<CFStringRef>(item))) out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace watchdog
