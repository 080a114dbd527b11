// The hosts file on every system but Windows: /etc/hosts, flock, mkostemp, fsync,
// fchmod/fchown, and the two macOS flush tools. Every descriptor is close-on-exec, since
// the daemon spawns programs while it may hold the lock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "domain_hosts/platform.h"

namespace domain_hosts::platform {

void close_quietly(int fd) noexcept { (void)::close(fd); }

std::string default_hosts_path() { return system_root() + "/etc/hosts"; }

Fd open_locked(const std::string& lock_path) {
  Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw_errno(errno, lock_path);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) throw_errno(errno, lock_path);
  return fd;
}

Status status_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw_errno(errno, path);
  return {S_ISREG(st.st_mode), static_cast<unsigned>(st.st_mode & 07777),
          static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid)};
}

std::string read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw_errno(errno, path);
  std::string data;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size) + 1);
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno(errno, path);
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

TempFile create_temp_beside(const std::string& hosts_path) {
  std::size_t slash = hosts_path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : hosts_path.substr(0, slash);
  std::string name = dir + "/.morrowfen-XXXXXX";
  // mkostemp creates with O_EXCL and mode 0600, trying other suffixes on a collision.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) throw_errno(errno, dir);
  return {Fd(fd), name};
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

void remove_quietly(const std::string& path) noexcept { (void)::unlink(path.c_str()); }

std::vector<std::vector<std::string>> flush_commands() {
  const std::string& root = system_root();
  return {{root + "/usr/bin/dscacheutil", "-flushcache"},
          {root + "/usr/bin/killall", "-HUP", "mDNSResponder"}};
}

}  // namespace domain_hosts::platform
