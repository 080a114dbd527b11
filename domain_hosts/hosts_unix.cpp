// The hosts file on every system but Windows: /etc/hosts, flock, mkostemp, fsync,
// fchmod/fchown, rename, and the two macOS flush tools. Every descriptor is close-on-exec,
// since the daemon spawns programs while it may hold the lock.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain_hosts/platform.h"

namespace domain_hosts::platform {
namespace {

constexpr std::string_view TEMP_PREFIX = ".morrowfen-";
constexpr std::size_t TEMP_SUFFIX = 6;  // mkostemp's XXXXXX: ASCII letters and digits

std::string dir_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

FileId id_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Exactly the names create_temp_beside makes. The lock file ("{hosts}.morrowfen-lock")
// never has this form, and the hosts file is spared even if it has.
bool temp_name(std::string_view name, std::string_view hosts_name) {
  return name.size() == TEMP_PREFIX.size() + TEMP_SUFFIX && name.starts_with(TEMP_PREFIX) &&
         std::all_of(name.begin() + TEMP_PREFIX.size(), name.end(), is_ascii_alnum) &&
         name != hosts_name;
}

}  // namespace


std::string default_hosts_path() { return system_root() + "/etc/hosts"; }

namespace {

// Whether the lock file is one that nobody but this process's user can hold: a regular file
// of theirs that gives no one else any access and that no other name leads to. flock needs
// no more than a read-only descriptor, so anyone who can open the file can take the lock
// and make every update fail.
bool private_lock_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
         (st.st_mode & 07077) == 0;
}

// After the lock is taken, `lock_path` must still name the locked file: a lock on a file
// that was replaced in the meantime excludes no one, and counts as a lock held elsewhere.
void confirm_named(const Fd& fd, const std::string& lock_path) {
  struct stat held, named;
  if (::fstat(fd.get(), &held) != 0) throw_errno(errno, lock_path);
  if (::lstat(lock_path.c_str(), &named) != 0) throw_errno(errno, lock_path);
  if (!(id_of(held) == id_of(named))) throw_errno(EWOULDBLOCK, lock_path);
}

// A fresh lock file, locked, takes the place of `seen`, the one found open to others.
// Putting the old file right by fchown and fchmod would not do: a descriptor opened while
// it was open to others keeps working after both, and its holder could still take the
// lock; and with other names leading to the file, its mode and owner are those of another
// file too. So the old file is left as it is and only its name here goes to the new one.
Fd replace_lock_file(const std::string& lock_path, const FileId& seen) {
  TempFile fresh = create_temp_beside(lock_path);
  auto fail = [&](int err) {
    (void)::unlink(fresh.path.c_str());
    throw_errno(err, lock_path);
  };
  // mkostemp's mode is 0600 less the umask; the owner is this process's.
  if (::fchmod(fresh.fd.get(), 0600) != 0) fail(errno);
  // No one else knows the new file yet, so this cannot find the lock held.
  if (::flock(fresh.fd.get(), LOCK_EX | LOCK_NB) != 0) fail(errno);
  // Another run that found the same file may have replaced it first; its lock file is not
  // replaced in turn, and this run counts the lock as held.
  if (!still_names(lock_path, seen)) fail(EWOULDBLOCK);
  if (::rename(fresh.path.c_str(), lock_path.c_str()) != 0) fail(errno);
  confirm_named(fresh.fd, lock_path);
  return std::move(fresh.fd);
}

}  // namespace

Fd open_locked(const std::string& lock_path) {
  // O_NONBLOCK and O_NOCTTY: whatever stands in the lock file's place is opened without
  // waiting and never becomes a controlling terminal; only a regular file is kept.
  Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
               0600));
  if (!fd) throw_errno(errno, lock_path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_errno(errno, lock_path);
  if (!private_lock_file(st)) return replace_lock_file(lock_path, id_of(st));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) throw_errno(errno, lock_path);
  confirm_named(fd, lock_path);
  return fd;
}

Status status_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw_errno(errno, path);
  return {S_ISREG(st.st_mode), static_cast<unsigned>(st.st_mode & 07777),
          static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid), id_of(st)};
}

Opened open_hosts(const std::string& path) {
  // O_NONBLOCK: a FIFO swapped in must not hold the open until a writer comes; it has no
  // effect on the reads of a regular file.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd && errno == ELOOP) return {};  // a symbolic link now stands there
  if (!fd) throw_errno(errno, path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_errno(errno, path);
  return {std::move(fd), S_ISREG(st.st_mode), id_of(st)};
}

bool still_names(const std::string& path, const FileId& id) noexcept {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && id_of(st) == id;
}

std::string read_all(const Fd& fd, const std::string& path) {
  // Straight into a string of the file's size and one byte more, so that one read takes
  // the file and the next sees its end; it grows only if the file grew meanwhile.
  struct stat st;
  std::size_t expected = ::fstat(fd.get(), &st) == 0 && st.st_size > 0
                             ? static_cast<std::size_t>(st.st_size) : 0;
  std::string data(expected + 1, '\0');
  std::size_t got = 0;
  while (true) {
    if (got == data.size()) data.resize(2 * got);
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno(errno, path);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  return data;
}

TempFile create_temp_beside(const std::string& hosts_path) {
  const std::string dir = dir_of(hosts_path);
  std::string name =
      (dir == "/" ? "" : dir) + "/" + std::string(TEMP_PREFIX) + std::string(TEMP_SUFFIX, 'X');
  // mkostemp creates with O_EXCL and mode 0600, trying other suffixes on a collision.
  Fd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) throw_errno(errno, dir);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    int err = errno;
    (void)::unlink(name.c_str());
    throw_errno(err, name);
  }
  return {std::move(fd), name, id_of(st)};
}

void remove_stale_temps(const std::string& hosts_path, const Status& hosts) noexcept {
  const std::string hosts_name = base_of(hosts_path);
  int dir_fd = ::open(dir_of(hosts_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    close_quietly(dir_fd);
    return;
  }
  while (const struct dirent* entry = ::readdir(dir)) {
    if (!temp_name(entry->d_name, hosts_name)) continue;
    // unlinkat removes the name itself, never what a link points to; the type and owner
    // tests spare directories and whatever else is no file of ours.
    struct stat st;
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        (st.st_uid == ::geteuid() || st.st_uid == hosts.uid))
      (void)::unlinkat(dir_fd, entry->d_name, 0);
  }
  (void)::closedir(dir);
}

void write_and_sync(const Fd& fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno(errno, path);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd.get()) != 0) throw_errno(errno, path);
}

void copy_owner_and_mode(const Fd& fd, const Status& st, const std::string& path) {
  // Owner first: changing the owner clears the set-user-id and set-group-id bits, which
  // the mode change then restores.
  if (::fchown(fd.get(), st.uid, st.gid) != 0) throw_errno(errno, path);
  if (::fchmod(fd.get(), st.mode) != 0) throw_errno(errno, path);
}

void close_checked(Fd& fd, const std::string& path) {
  // After close the descriptor is gone whatever it answers (EINTR included on the
  // systems we run on), so ownership ends first.
  if (::close(fd.release()) != 0 && errno != EINTR) throw_errno(errno, path);
}

void replace(const std::string& hosts_path, const std::string& temp_path) {
  // Syncing the directory makes the swap survive a power cut. It is best effort: a
  // directory that cannot be opened for reading (search permission only) still lets the
  // swap happen, and once the swap is visible, a failure to make it durable cannot undo
  // it; reporting it as a failed update would hide from the caller that the file changed.
  Fd dir(::open(dir_of(hosts_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (std::rename(temp_path.c_str(), hosts_path.c_str()) != 0) throw_errno(errno, hosts_path);
  if (dir) (void)::fsync(dir.get());
}

void remove_quietly(const std::string& path) noexcept { (void)::unlink(path.c_str()); }

std::vector<std::vector<std::string>> flush_commands() {
  const std::string& root = system_root();
  return {{root + "/usr/bin/dscacheutil", "-flushcache"},
          {root + "/usr/bin/killall", "-HUP", "mDNSResponder"}};
}

}  // namespace domain_hosts::platform
