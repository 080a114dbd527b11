// The few steps of the copies that differ between systems, one file per system
// (copy_linux.cpp, copy_macos.cpp). Functions answer 0 or an error number and never throw.
#pragma once

#include <sys/stat.h>
#include <time.h>

namespace watchdog::copy_platform {

// Access and modification times of `st`, in the order utimensat wants them.
void times_of(const struct stat& st, struct timespec out[2]);

// Creates `name` in `dirfd` as a clone of the open regular file `src` that shares its
// blocks, owned by this process's user, and answers a descriptor of it to stamp; -1 when the
// system or file system cannot clone (the caller then creates the file and copies bytes).
int clone_new(int src, int dirfd, const char* name);

// Copies the bytes from `in`'s offset to its end, but no more than `limit` of them, onto
// `out` at `out`'s offset.
int copy_bytes(int in, int out, off_t limit);
// The portable form of copy_bytes, a read/write loop (copy.cpp).
int copy_bytes_plain(int in, int out, off_t limit);

// Gives the open file `fd` the per-file flags of `st`; 0 where the system or the file
// system has none.
int set_flags(int fd, const struct stat& st);

// Gives the symbolic link `name` in `dirfd` (never what it points to) the times, permission
// bits and flags of `st`, as far as the system can set them on a link.
int stamp_link(int dirfd, const char* name, const struct stat& st);

// Renames `from` to `to` only where nothing stands at `to` (EEXIST otherwise), in one
// step. Answers 0 or the errno of the failure.
int rename_new(const char* from, const char* to);

}  // namespace watchdog::copy_platform
