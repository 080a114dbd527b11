// Copies made by root of files and directory trees, into and out of places a user may
// reach: an application bundle can belong to the user, who may swap any entry of it for a
// symbolic link, a named pipe or a hard link at any moment.
//
// So, below the two paths given, nothing is ever followed or written through a symbolic
// link, not even one planted between a check and the write that follows it: every entry is
// examined and created relative to an open directory descriptor, destinations are opened
// with O_NOFOLLOW, and created with O_EXCL where nothing may stand.
#pragma once

#include <string>

namespace watchdog {

// Merging: an existing destination directory is filled, entries are added and files
// overwritten, nothing is ever deleted. Fresh: nothing at all may stand at the
// destination path, not even a dangling link.
enum class TreeMode { merge, fresh };

// Copies the regular file `src` (read through symbolic links) onto `dst`, which is created
// (owned by this process's user) or else truncated and overwritten in place. The copy then
// gets the source's access and modification times to the nanosecond, its permission bits
// and, where the file system has them, its per-file flags; owner, group, extended
// attributes and ACLs are not copied.
//
// The copy holds the source's bytes up to the size that it had when it was opened: a file
// that grows meanwhile ends there, one that shrinks at its new end.
//
// Fails without opening anything when source and destination are the same file or either
// is a named pipe. Never writes through a symbolic link at `dst`, and never overwrites a
// destination that has other hard links (it could be a file elsewhere on the volume).
// A set-user-id or set-group-id bit is kept only where the copy has the source's owner or
// group: otherwise a user's program would come out set-id to root.
// Throws std::runtime_error naming both paths and the reason.
void copy_file(const std::string& src, const std::string& dst);

// Copies the directory `src` (resolved through a symbolic link at the top) onto `dst`,
// creating `dst` and its missing parents. Entries are copied in listing order: symbolic
// links as links with their own times, directories by the same procedure, everything else
// by the file copy. An entry whose destination name holds a symbolic link, or in fresh mode
// anything at all, fails and is left alone; so does a file whose destination name holds a
// directory. Every directory gets its source's times, permission bits and flags after all
// of its entries, also when some failed. The failed entries are collected and, once
// everything else has been copied, thrown as one std::runtime_error that lists each one's
// source, destination and reason.
//
// Depth and size are bounded only by memory for the entry names: the walk keeps no
// recursion and a fixed number of open descriptors.
void copy_tree(const std::string& src, const std::string& dst, TreeMode mode);

}  // namespace watchdog
