// Internal seam between the portable hosts-file code and its per-system branches.
// Only what really differs between systems lives behind it; the update algorithm itself
// is portable (hosts_file.cpp). Which file implements each function:
//   *_unix.cpp     every system but Windows
//   *_posix.cpp    POSIX systems other than macOS
//   *_macos.cpp    macOS
//   *_windows.cpp  Windows
// Every function that fails throws: std::system_error for an operating-system failure
// (its code the error number, or the Windows error code, its what() naming the path),
// domain_hosts::Error for the library's fixed messages. Paths are UTF-8 text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "process/fd.h"

namespace domain_hosts::platform {

// The library's form of an operating-system failure with a C-runtime error number:
// what() reads "{path}: {description}", code() holds the number.
[[noreturn]] inline void throw_errno(int err, const std::string& path) {
  throw std::system_error(err, std::generic_category(), path);
}

// The descriptor owner of the whole tree, under the names this library has always used.
using process::close_quietly;
using process::Fd;

// The root set by set_system_root (empty in production); built-in absolute paths of the
// non-Windows branches are used under it.
const std::string& system_root();

// The system's hosts file: system root + "/etc/hosts"; on Windows
// "%SystemRoot%\System32\drivers\etc\hosts" with "C:\Windows" when SystemRoot is unset.
std::string default_hosts_path();

// Opens (creating with mode 0600, never through a symbolic link where the system can
// refuse one) and takes the exclusive non-blocking lock of `lock_path`. A lock held
// through any other descriptor fails at once. The lock lasts until the descriptor is
// closed. Except on Windows, a lock file that someone else could open (not a regular file,
// not this process's user's, open to group or others, or with other names) is first
// replaced by a fresh one of mode 0600, so that no other user can hold the lock, and a
// lock file that was replaced after it was opened counts as held. Windows writes the byte
// "0" into an empty lock file first.
Fd open_locked(const std::string& lock_path);

// Which file a name or descriptor stands for: device and file number (volume serial and
// file index on Windows).
struct FileId {
  std::uint64_t dev = 0, ino = 0;
  bool operator==(const FileId&) const = default;
};

// The hosts file's status, taken without following a final symbolic link.
struct Status {
  bool regular = false;
  unsigned mode = 0;  // the twelve low permission bits
  unsigned uid = 0;   // owner and group; 0 where the system has none (Windows)
  unsigned gid = 0;
  FileId id;
};
Status status_of(const std::string& path);

// The hosts file opened for reading, never through a final symbolic link (where the system
// can refuse one) and without waiting on a FIFO. `regular` is false, and `fd` may be empty,
// when the name no longer stands for a regular file; `id` is the opened file's.
struct Opened {
  Fd fd;
  bool regular = false;
  FileId id;
};
Opened open_hosts(const std::string& path);

// The whole rest of the file as bytes.
std::string read_all(const Fd& fd, const std::string& path);

// True when `path`, its final symbolic link not followed, still names the file `id`.
// Never fails: any error answers false.
bool still_names(const std::string& path, const FileId& id) noexcept;

// A new, exclusively created file of mode 0600 named ".morrowfen-" plus a random suffix,
// in the directory that holds `hosts_path`, opened for writing.
struct TempFile {
  Fd fd;
  std::string path;
  FileId id;
};
TempFile create_temp_beside(const std::string& hosts_path);

// Removes the temporary files that killed runs left beside `hosts_path`: regular files
// whose whole name has the exact form create_temp_beside gives and whose owner is this
// process or the hosts file's (a temporary file has one or the other), never the hosts file
// or its lock file, never through a link. Precondition: the lock is held. Never fails;
// what cannot be removed stays for the next run.
void remove_stale_temps(const std::string& hosts_path, const Status& hosts) noexcept;

// Writes all of `data` and forces it to stable storage. Precondition: fd open for writing.
void write_and_sync(const Fd& fd, std::string_view data, const std::string& path);

// Gives the temporary file the hosts file's permission bits, owner and group. A no-op on
// Windows, where the replacement carries the security settings over.
void copy_owner_and_mode(const Fd& fd, const Status& st, const std::string& path);

// Closes the descriptor and reports a failure of close itself (write-back errors).
void close_checked(Fd& fd, const std::string& path);

// Carries the hosts file's further metadata over to the temporary file, descriptor to
// descriptor, so that no name is looked up again: extended attributes (POSIX), fcopyfile
// with COPYFILE_ACL | COPYFILE_XATTR (macOS), nothing (Windows, where the replacement
// carries it). Neither the old modification time nor the file flags come along.
void copy_metadata(const Fd& hosts, const std::string& hosts_path, const Fd& temp,
                   const std::string& temp_path);

// Swaps `temp_path` in place of `hosts_path` in one step: rename, then the directory
// synced, best effort, so that the swap survives a power cut (POSIX, macOS); ReplaceFileW
// (Windows). On failure the temporary file may still exist; the caller removes it.
void replace(const std::string& hosts_path, const std::string& temp_path);

// Removes the file if it exists; never fails.
void remove_quietly(const std::string& path) noexcept;

// The DNS-cache flush commands, in order, as argument vectors.
std::vector<std::vector<std::string>> flush_commands();

}  // namespace domain_hosts::platform
