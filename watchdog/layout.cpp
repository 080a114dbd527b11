#include "watchdog/layout.h"

#include <utility>

namespace watchdog {
namespace {

// Process-lifetime; written once before the first tick, read from the single thread.
Layout& current_layout() {
  static Layout l;
  return l;
}

}  // namespace

const Layout& layout() { return current_layout(); }

void set_layout(Layout l) { current_layout() = std::move(l); }

}  // namespace watchdog
