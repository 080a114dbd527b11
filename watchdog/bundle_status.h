// A look at the agent's bundle that reads no file: a walk over every entry's status, and the
// record of what it saw. The bundle's owner controls the tree and may change any entry at
// any time, so the walk follows no link, enters no other file system, opens nothing but
// directories (without following a link), and stops at the caps of a tree copy.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "watchdog/copy.h"
#include "watchdog/digest.h"

namespace watchdog {

struct WalkLimits {
  // Entries examined below the top, and the sizes of the regular files among them (what a
  // check of the bundle's signature would read, holes included).
  std::uint64_t max_entries = MAX_TREE_ENTRIES;
  std::uint64_t max_bytes = MAX_TREE_BYTES;
  // Asked before each entry: a non-empty answer stops the walk there, with that reason.
  std::function<std::string()> stop;
};

// One entry of a walk, as the walk tells of it: the open directory it lies in, its name
// there, its status (not followed), and how deep it lies (0: in the top).
struct WalkEntry {
  int dir;
  const std::string& name;
  const struct stat& st;
  std::size_t depth;
  // Its path below the top ("Contents/MacOS/App"). Made on demand: it costs its length, and
  // a walk that made one for every entry would cost the square of a deep tree's depth.
  std::function<std::string()> path;
};

// Told of each entry below the top, in listing order, a directory before what it holds. A
// non-empty answer stops the walk with that reason. An entry on another file system than
// the top is told of and never entered.
using WalkVisitor = std::function<std::string(const WalkEntry& entry)>;

// How a walk ended: "" when it went through, else why it stopped; `stopped` when the
// reason was the limits' stop rather than the tree.
struct WalkEnd {
  std::string reason;
  bool stopped = false;
};

// Walks the tree below the open directory `top` (status `top_st`). A tree beyond the caps
// stops with "more than N entries" or "more than N bytes of data", an entry whose status
// cannot be taken with "{path}: {error}". Keeps a fixed number of descriptors open,
// whatever the depth.
WalkEnd walk_bundle(int top, const struct stat& top_st, const WalkLimits& limits,
                    const WalkVisitor& visit);

// What the cheap look at a bundle saw.
struct BundleStatus {
  // Of every entry's type, permission bits, owner, size, device, inode, link count,
  // modification and change times, and of the top's: any change to the tree moves it.
  Digest digest{};
  // Why the bundle cannot be what its maker signed, whatever a check would find, or "": an
  // entry on another file system (a check would enter it, and it may never answer), one
  // that is no file, directory or symbolic link, a tree beyond the caps. The walk ends at it.
  std::string refusal;
  // The walk was stopped by the limits' stop: nothing can be said of the bundle.
  bool stopped = false;
  // The status of the entry at `program` (a path below the top), when there is one.
  std::optional<struct stat> program;
};

BundleStatus bundle_status(int top, const struct stat& top_st, const std::string& program,
                           const WalkLimits& limits);

}  // namespace watchdog
