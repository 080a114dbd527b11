// Removal of a directory tree that root owns but whose entries may have been made from
// what a user controls (a bundle's copy): no link is ever followed. The tree is root's own,
// so a flag that locks an entry (left by an older copy) is taken off, on the entry's own
// descriptor, before the entry is emptied or removed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

namespace watchdog {

// Removes the directory `path` with everything in it; symbolic links inside go as links,
// and a link in place of `path` itself is a failure. One directory is open at a time, so
// any depth will do, and a directory moved away during the walk stops it. Answers nullopt
// when the tree is gone or never was, else the first failure ("{error} (errno N): {path
// of the entry}"), where the removal stopped: what it had not reached stays.
std::optional<std::string> remove_tree(const std::string& path);

// The same for the entry `name` of the open directory `parent`, wherever that directory
// has been moved meanwhile; `path` is how failures name the tree. With `expected`, only
// the directory of that device and inode is removed: another one found under the name
// (someone swapped it in) is a failure, and stays as it is.
std::optional<std::string> remove_tree_at(int parent, const std::string& name,
                                          const std::string& path,
                                          std::optional<std::pair<dev_t, ino_t>> expected);

}  // namespace watchdog
