#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "watchdog/plist.h"

namespace watchdog {

std::optional<std::string> plist_top_string(std::string_view data, const std::string& key) {
  // libplist before 2.4 reads out of bounds on inputs shorter than its format probes.
  if (data.size() < 8 || data.size() > 0xFFFFFFFFu) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (!root) return std::nullopt;
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  plist_t item = plist_dict_get_item(root, key.c_str());
  if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  // By its length, not as a C string: a binary property list's string may hold a NUL,
  // which plist_get_string_val truncates at or, where libplist keeps its assertions,
  // aborts the process on.
  uint64_t length = 0;
  const char* value = plist_get_string_ptr(item, &length);
  if (!value) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(length));
}

}  // namespace watchdog
