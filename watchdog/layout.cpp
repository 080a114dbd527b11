#include "watchdog/layout.h"

#include <utility>

namespace watchdog {
namespace {

// Process-lifetime; written once before the first tick, read from the single thread.
Layout& _layout() {
  static Layout l;
  return l;
}

}  // namespace

const Layout& layout() { return _layout(); }

void set_layout(Layout l) { _layout() = std::move(l); }

}  // namespace watchdog
