// Property-list reading, behind one small function so that each platform uses its own
// parser: libplist elsewhere, CoreFoundation on macOS (the daemon depends on nothing but
// the platform there).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace watchdog {

// Parses `data` as a property list in XML or binary form and gives the string value of
// `key` in its top-level dictionary. nullopt when the data is no property list, its top
// level is no dictionary, or the key is missing or not a string. Never throws.
std::optional<std::string> plist_top_string(std::string_view data, const std::string& key);

// Parses `data` the same way and gives the string elements of the array under `key` in its
// top-level dictionary, in order; elements of any other kind are left out. Empty when the
// data is no property list, its top level is no dictionary, or the key is missing or holds
// no array. Bad data never makes it fail.
std::vector<std::string> plist_top_strings(std::string_view data, const std::string& key);

}  // namespace watchdog
