// The owners record: beside a bundle's backup, the owner and group of each of its entries
// as the copies found them, and the flags that locked it, by path below the bundle's top,
// in ".{name}.owners". The backup's own entries are all root's and carry no lock, which
// keeps the tree out of its owner's reach whatever the modes of the directories above it,
// and within root's; what a restore gives back is kept here instead, in a file of mode
// 0600 that only root can change. The name cannot be an item's (those end in ".plist" or
// ".app").
#pragma once

#include <optional>
#include <string>
#include <unordered_map>

#include "watchdog/copy.h"

namespace watchdog {

// What the record holds of one entry: its owner and group, and its lock flags
// (copy_platform::lock_flags), 0 for none.
struct Noted {
  Owner owner;
  unsigned locks = 0;
};

// By path below the bundle's top ("" for the top itself).
using Owners = std::unordered_map<std::string, Noted>;

// The record's name in the backup tree for the bundle backed up as `name`.
std::string owners_name(const std::string& name);

// The record of `name` in the open backup tree. A record that cannot be read (missing, not
// root's regular file, too large, torn) gives no owners, or fewer: what is restored is then
// root's, as before there were records.
Owners read_owners(int restore_dir, const std::string& name);

// The name the record of `name` is made under before it takes its own. Whatever stands
// there says that the record, and so the backup, is unfinished: a record still being
// written when the daemon stopped, or a merge under way (begin_owners).
std::string owners_successor(const std::string& name);

// Marks a merge into the backup of `name` as under way before it writes anything: the
// record's successor, empty until write_owners fills it and gives it the record's name at
// the merge's end. A merge cut short leaves it. Answers "" or the failure.
std::string begin_owners(int restore_dir, const std::string& name);

// Replaces the record of `name` with `owners`, made whole under owners_successor first.
// Answers "" or the failure.
std::string write_owners(int restore_dir, const std::string& name, const Owners& owners);

// Makes the copy run with `options` note each entry's owner in `seen` as it takes the entry
// up, and its locks.
void note_owners(TreeOptions& options, Owners& seen);

// The owner noted for `path`, if any.
std::optional<Owner> owner_in(const Owners& owners, const std::string& path);

// The lock flags noted for `path`; 0 for none.
unsigned locks_in(const Owners& owners, const std::string& path);

}  // namespace watchdog
