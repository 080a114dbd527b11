// Copies made by root of files and directory trees, into and out of places a user may
// reach: an application bundle can belong to the user, who may swap any entry of it for a
// symbolic link, a named pipe or a hard link at any moment, fill it with more entries or
// bytes than any volume holds, or mount a file system of their own inside it.
//
// So, below the two places given, nothing is ever followed or written through a symbolic
// link, not even one planted between a check and the write that follows it: every entry is
// examined and created relative to an open directory descriptor, destinations are opened
// with O_NOFOLLOW, and created with O_EXCL where nothing may stand. A tree copy never
// enters another file system, keeps holes as holes, and stops at a cap on what it may
// write.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace watchdog {

// Merging: an existing destination directory is filled, entries are added and files
// overwritten, nothing is ever deleted. Fresh: nothing at all may stand at the
// destination path, not even a dangling link.
enum class TreeMode { merge, fresh };

// What one tree copy may cost. The agent's bundle holds a few hundred entries and some tens
// of megabytes, and even large applications stay below a few tens of thousands of entries
// and two gigabytes. A merge counts what its destination already holds against the same
// caps, so a bundle may reach half of each and still be merged, which leaves any real
// bundle far below them; an owner who fills their bundle with entries, bytes or sparse
// files' promised sizes cannot fill root's volume, grow the backup merge after merge, or
// make one copy run for long.
inline constexpr std::uint64_t MAX_TREE_ENTRIES = 100'000;
inline constexpr std::uint64_t MAX_TREE_BYTES = std::uint64_t{4} << 30;  // 4 GiB

// The owner and group a copy is given instead of the copier's.
struct Owner {
  uid_t uid;
  gid_t gid;
};

struct TreeOptions {
  // Entries examined in the source, plus those a merge's destination holds already.
  std::uint64_t max_entries = MAX_TREE_ENTRIES;
  // Bytes of file data written (holes cost nothing), plus the space that a merge's
  // destination takes already.
  std::uint64_t max_bytes = MAX_TREE_BYTES;
  // Asked before each entry: a non-empty answer stops the copy there, with that reason.
  std::function<std::string()> stop;
  // Called once the source passed the caps and the destination is taken, before anything
  // is written into it: a non-empty answer (the reason) refuses the copy there.
  std::function<std::string()> before_writing;
  // Told of every source entry the walk takes up (the top as ""), with its path below the
  // top ("Contents/MacOS/App") and its status: whoever keeps the copy can note its owner.
  std::function<void(const std::string& path, const struct stat& st)> seen;
  // Told, once it is open, of every source file and directory that flags lock against
  // change (copy_platform::lock_flags), with those flags: the copy never carries them.
  std::function<void(const std::string& path, unsigned locks)> locked;
  // The owner to give the copy of the entry at `path` below the top (the top as ""); none
  // leaves it the copier's. Given through the entry's own descriptor (a link's through its
  // directory's, not followed) before the entry gets its permission bits, so that a
  // directory is handed over only once all of its entries are in.
  std::function<std::optional<Owner>(const std::string& path)> owner_of;
};

// How a tree copy ended.
enum class TreeEnd {
  complete,        // every entry copied, every directory stamped
  failed_entries,  // the walk went to its end; the entries listed in `error` failed
  refused,         // nothing was copied: the top of the source or destination was unusable
  stopped,         // a cap or the caller's stop ended the walk; no partial file was left
};

struct TreeResult {
  TreeEnd end = TreeEnd::complete;
  // "copy of {src} to {dst} failed for N entries: ...", "... failed: {reason}" or
  // "... stopped: {reason}"; empty when complete. A list of failed entries names the first
  // ten, each with its source, destination and reason, and says how many more there were.
  std::string error;
};

// Copies the regular file `src` (read through symbolic links) onto `dst`, which is created
// (owned by this process's user) or else truncated and overwritten in place. The copy then
// gets the source's access and modification times to the nanosecond, its permission bits
// and, where the file system has them, its per-file flags, but never one that locks it;
// and its extended attributes, whether the volume clones it or its bytes are copied
// (copy_platform::copy_xattrs). Owner, group and ACLs are not copied. A lock on an
// existing `dst` is taken off first: it is the copier's own file.
//
// The copy holds the source's bytes up to the size that it had when it was opened: a file
// that grows meanwhile ends there, one that shrinks at its new end. Holes stay holes.
//
// Fails without opening anything when source and destination are the same file or either
// is a named pipe. Never writes through a symbolic link at `dst`, and never overwrites a
// destination that has other hard links (it could be a file elsewhere on the volume).
// A set-user-id or set-group-id bit is kept only where the copy has the source's owner or
// group: otherwise a user's program would come out set-id to root.
// Throws std::runtime_error naming both paths and the reason.
void copy_file(const std::string& src, const std::string& dst);

// Copies the regular file `src_name` of the open directory `src_dir` (a symbolic link there
// is not followed) to the new entry `dst_name` of `dst_dir`, created with O_EXCL and
// O_NOFOLLOW: whatever stands at that name makes the copy fail and stays. At most
// `max_bytes` of data and extended attributes are written; times, permission bits and
// extended attributes come from the source, no set-id bit or lock ever does, and the owner
// is `owner` when given, else the copier's. A copy that fails is removed again. Answers ""
// or "copy of {src_shown} to {dst_shown} failed: ...".
std::string copy_new_file_at(int src_dir, const std::string& src_name, int dst_dir,
                             const std::string& dst_name, const std::optional<Owner>& owner,
                             std::uint64_t max_bytes, const std::string& src_shown,
                             const std::string& dst_shown);

// Gives the open copy `fd` the times, permission bits (never a set-id bit) and flags (never
// a lock) of `src`, after `owner` when given. Answers 0 or the errno of the failure.
int stamp_copy(int fd, const struct stat& src, const std::optional<Owner>& owner);

// Copies the open directory `src_dir` (its caller chose how to reach it, for a tree that a
// user owns without following a link in its place) onto the entry `dst_name` of the open
// directory `dst_dir`. Entries are copied in listing order: symbolic links as links with
// their own times, directories by the same procedure, everything else by the file copy.
// The destination is the copier's own: a merge takes a lock off an entry of it (left by an
// older copy) before it writes into, overwrites or replaces that entry.
//
// - An entry on another file system than `src_dir` (something mounted inside the tree) is
//   not entered: it fails, once, as an entry.
// - Where the source has a symbolic link and a merge's destination has one already, the two
//   are compared: an equal one is left as it is, another is replaced by the source's (the
//   destination is the copier's own tree). Anything else already standing under an entry's
//   name in fresh mode, a symbolic link where the source has a file or directory, and a
//   directory where it has a file, make that entry fail and stay as they are.
// - No set-user-id or set-group-id bit comes out of a tree copy: a bundle has no use for
//   one, and a frozen copy of a set-id program in a folder its owner controls is a risk.
// - Every directory gets its source's times, permission bits and flags after all of its
//   entries, also when some failed; the times are those its source had when the copy
//   entered it, so that a source changed during the copy is newer than its copy.
// - A cap of `options`, or its stop, ends the walk at once: a file being written is
//   removed, directories not yet finished keep the mode 0700 they were made with, the
//   rest stays.
//
// `src_shown` and `dst_shown` are the two names the error uses. Never throws for the
// trees' sake (only allocation can).
// Depth and size are bounded only by memory for the entry names: the walk keeps no
// recursion and a fixed number of open descriptors.
TreeResult copy_tree_at(int src_dir, int dst_dir, const std::string& dst_name, TreeMode mode,
                        const TreeOptions& options, const std::string& src_shown,
                        const std::string& dst_shown);

// The same from and to paths, with the default caps: `src` is resolved through a symbolic
// link at the top, `dst` gets its missing parents. Throws std::runtime_error with the
// result's error unless the copy is complete.
void copy_tree(const std::string& src, const std::string& dst, TreeMode mode);

}  // namespace watchdog
