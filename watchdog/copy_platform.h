// The few steps of the copies that differ between systems, one file per system
// (copy_linux.cpp, copy_macos.cpp). Functions answer 0 or an error number and never throw.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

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
int clone_new(int src, int dirfd, const char* name);

// Copies `length` bytes at `offset` of `in` to the same offset of `out`. `copied` says how
// many arrived: fewer than `length` only where `in` ended first.
int copy_range(int in, int out, off_t offset, off_t length, off_t& copied);
// The portable form of copy_range, a pread/pwrite loop (copy.cpp).
int copy_range_plain(int in, int out, off_t offset, off_t length, off_t& copied);

// Gives the open file `fd` the per-file flags of `st`; 0 where the system or the file
// system has none.
int set_flags(int fd, const struct stat& st);

// Gives the symbolic link `name` in `dirfd` (never what it points to) the times, permission
// bits and flags of `st`, as far as the system can set them on a link.
int stamp_link(int dirfd, const char* name, const struct stat& st);

// Renames `from` in `from_dir` to `to` in `to_dir` only where nothing stands at `to`
// (EEXIST otherwise), in one step. Answers 0 or the errno of the failure.
int rename_new(int from_dir, const char* from, int to_dir, const char* to);

// Swaps `from` in `from_dir` and `to` in `to_dir`, both of which must exist, in one step:
// neither name is ever without an entry. Answers 0 or the errno of the failure.
int exchange(int from_dir, const char* from, int to_dir, const char* to);

}  // namespace watchdog::copy_platform
