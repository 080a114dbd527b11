#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "watchdog/plist.h"

namespace watchdog {

namespace {

using PlistOwner = std::unique_ptr<void, void (*)(plist_t)>;

// The parsed property list when `data` is one whose top level is a dictionary.
PlistOwner parse_dict(std::string_view data) {
  PlistOwner owner(nullptr, plist_free);
  // libplist before 2.4 reads out of bounds on inputs shorter than its format probes.
  if (data.size() < 8 || data.size() > 0xFFFFFFFFu) return owner;
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) return owner;
  owner.reset(root);
  if (plist_get_node_type(root) != PLIST_DICT) owner.reset();
  return owner;
}

// The text up to its first NUL, if it holds one: that is all a program started with it
// as an argument would see, and what CoreFoundation's C strings give on macOS.
// (plist_get_string_val asserts that there is no NUL, and so aborts the process on a
// list that holds one.)
std::optional<std::string> string_of(plist_t item) {
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(item, &length);
  if (!value) return std::nullopt;
  return std::string(value, strnlen(value, length));
}

}  // namespace

std::optional<std::string> plist_top_string(std::string_view data, const std::string& key) {
  PlistOwner root = parse_dict(data);
  if (!root) return std::nullopt;
  return string_of(plist_dict_get_item(root.get(), key.c_str()));
}

std::vector<std::string> plist_top_strings(std::string_view data, const std::string& key) {
  std::vector<std::string> out;
  PlistOwner root = parse_dict(data);
  if (!root) return out;
  plist_t array = plist_dict_get_item(root.get(), key.c_str());
  if (!array || plist_get_node_type(array) != PLIST_ARRAY) return out;
  uint32_t n = plist_array_get_size(array);
  for (uint32_t i = 0; i < n; ++i) {
    if (auto text = string_of(plist_array_get_item(array, i))) out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace watchdog
