// The few steps of the copies that differ between systems, one file per system
// (copy_linux.cpp, copy_macos.cpp). Functions answer 0 or an error number and never throw.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>

namespace watchdog::copy_platform {

// Access and modification times of `st`, in the order utimensat wants them.
void times_of(const struct stat& st, struct timespec out[2]);

// The change time of `st`, which only the system sets: any change to an entry moves it.
struct timespec change_time_of(const struct stat& st);

// Status of the entry `name` of `dirfd` itself (a link is not followed), taken from what
// the system has at hand where it can: a file system mounted at `name` that never answers
// must not hold the caller, who only needs the entry's kind and device to decide not to
// enter it. Everything the copy reads of an entry it enters comes from the entry once
// opened.
int entry_status(int dirfd, const char* name, struct stat& st);

// Creates `name` in `dirfd` as a clone of the open regular file `src` that shares its
// blocks, owned by this process's user, and answers a descriptor of it to stamp; -1 when the
// system or file system cannot clone (the caller then creates the file and copies bytes).
// The clone carries the source's extended attributes, as copy_xattrs gives them to a copy
// of the bytes, and no flag that locks it.
int clone_new(int src, int dirfd, const char* name);

// Copies `length` bytes at `offset` of `in` to the same offset of `out`. `copied` says how
// many arrived: fewer than `length` only where `in` ended first.
int copy_range(int in, int out, off_t offset, off_t length, off_t& copied);
// The portable form of copy_range, a pread/pwrite loop (copy.cpp).
int copy_range_plain(int in, int out, off_t offset, off_t length, off_t& copied);

// Gives the open copy `out`, whose bytes were copied from the open regular file `in`, the
// extended attributes of `in` that a clone would have carried: on macOS every one the
// system shows (the resource fork and the quarantine among them, but not those that hold a
// compressed file's data, which `out` holds decompressed); on Linux those of the user
// namespace (access-control lists are no part of a copy). With `replace`, the attributes of
// those kinds that `out` had are removed first. An attribute the system does not let this
// process set, and a file system on either side that has none, are passed over.
// Each value is counted, before it is read, against `allowed` bytes, and `used` says how
// many were: the owner of `in` chooses their number and size. Answers EFBIG once the next
// value would go past `allowed`.
int copy_xattrs(int in, int out, bool replace, std::uint64_t allowed, std::uint64_t& used);

// Gives the open file `fd` the per-file flags of `st` that a copy takes (hidden, no dump
// and the like), never one that locks it (see lock_flags), and takes any lock off it; 0
// where the system or the file system has no flags.
int set_flags(int fd, const struct stat& st);

// Gives the symbolic link `name` in `dirfd` (never what it points to) the times, permission
// bits and flags of `st`, as far as the system can set them on a link; never a lock.
int stamp_link(int dirfd, const char* name, const struct stat& st);

// --- flags that lock an entry ---
//
// The flags that lock a file or directory against every change, in the system's own bits:
// UF_IMMUTABLE, UF_APPEND, SF_IMMUTABLE and SF_APPEND on macOS (the owner of a file sets
// the first two with chflags uchg and uappnd), FS_IMMUTABLE_FL and FS_APPEND_FL on Linux.
// A copy never carries them: the owners record notes them, and a restore puts them back on
// the entry once it is in place. 0 where the system or the file system has none.
// These three go through the stand-in a test puts in place (set_lock_calls), else the
// system's calls below them (copy_locks.cpp).

// The lock flags of the open file or directory `fd`.
int lock_flags(int fd, unsigned& locks);
// The lock flags of the entry `name` of `dirfd` itself, a link not followed.
int lock_flags_at(int dirfd, const char* name, unsigned& locks);
// Makes `locks` the lock flags of the open `fd`, its other flags left as they are.
int set_lock_flags(int fd, unsigned locks);

struct LockCalls {
  int (*get)(int fd, unsigned& locks) = nullptr;
  int (*get_at)(int dirfd, const char* name, unsigned& locks) = nullptr;
  int (*set)(int fd, unsigned locks) = nullptr;
};
// Tests only: `calls` takes the place of the system's; a default LockCalls gives them back.
void set_lock_calls(const LockCalls& calls);

int system_lock_flags(int fd, unsigned& locks);
int system_lock_flags_at(int dirfd, const char* name, unsigned& locks);
int system_set_lock_flags(int fd, unsigned locks);

// Opens the entry `name` of `dirfd` itself, to read or change its flags: a symbolic link as
// the link where the system can (ELOOP where it cannot, and a link there has no flags);
// never waits on a FIFO. -1 with errno on failure.
int open_entry(int dirfd, const char* name);

// Takes the lock flags off the entry `name` of `dirfd`, through its own descriptor, so that
// it can be overwritten, renamed or removed; nothing standing there is no failure. For
// entries of trees that root alone writes (the backup tree, a staging directory): a copy
// never locks anything there, but an older one may have (copy_locks.cpp).
int unlock_at(int dirfd, const char* name);
// The same for the open file or directory `fd`.
int unlock(int fd);

// --- moving into place ---

// Renames `from` in `from_dir` to `to` in `to_dir` only where nothing stands at `to`
// (EEXIST otherwise), in one step that the volume makes exclusive; ENOTSUP where the volume
// cannot (macOS: it lacks VOL_CAP_INT_RENAME_EXCL).
int rename_exclusive(int from_dir, const char* from, int to_dir, const char* to);

// Moves `from` in `from_dir` to `to` in `to_dir` without ever replacing what stands at
// `to` (EEXIST then): rename_exclusive, or, on a volume that cannot rename exclusively, a
// regular file linked under the new name (which the system refuses in one step where any
// entry, a dangling link included, holds it) and then unlinked from the old; a directory
// cannot be moved there without the risk of replacing an empty directory put in its way,
// and is not (ENOTSUP). Answers 0 or the errno of the failure (rename_new.cpp).
int rename_new(int from_dir, const char* from, int to_dir, const char* to);
int rename_new_by_link(int from_dir, const char* from, int to_dir, const char* to);

// Swaps `from` in `from_dir` and `to` in `to_dir`, both of which must exist, in one step:
// neither name is ever without an entry. Answers 0 or the errno of the failure.
int exchange(int from_dir, const char* from, int to_dir, const char* to);

}  // namespace watchdog::copy_platform
