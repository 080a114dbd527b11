// Stand-in for macOS fcopyfile(3), loaded by the macOS metadata branch from
// ROOT/usr/lib/libSystem.B.dylib when its tests run on Linux. It works on the two
// descriptors alone, as the real call does, and does for each flag what the real one does:
// - COPYFILE_ACL (1): the access-control list, which Linux keeps as the attributes
//   system.posix_acl_access and system.posix_acl_default;
// - COPYFILE_XATTR (4): first removes the destination's extended attributes, then copies
//   the source's, skipping the quarantine attribute (and the ACL, which macOS does not keep
//   among them);
// - COPYFILE_STAT (2): owner, group, mode, access and modification times and, last of all,
//   the file flags (here chattr's: immutable, append-only, no dump, no atime), ignoring
//   failures of these steps as the real one does.
// Any other bit fails with EINVAL. Fault on demand: COPYFILE_STANDIN_ERRNO=N in the
// environment makes it fail with errno N. There is deliberately no copyfile by name here: a
// caller that looks names up again finds nothing.
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t ACL = 1, STAT = 2, XATTR = 4;
constexpr int CHATTR_FLAGS = FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL | FS_NOATIME_FL;

bool is_acl(const std::string& name) { return name.rfind("system.posix_acl_", 0) == 0; }

std::vector<std::string> names_of(int fd) {
  std::vector<std::string> names;
  ssize_t n = flistxattr(fd, nullptr, 0);
  if (n <= 0) return names;
  std::string buf(static_cast<std::size_t>(n), '\0');
  n = flistxattr(fd, buf.data(), buf.size());
  if (n < 0) return names;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n);) {
    std::string name(buf.c_str() + i);
    i += name.size() + 1;
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

int copy_one(int from, int to, const std::string& name) {
  ssize_t n = fgetxattr(from, name.c_str(), nullptr, 0);
  if (n < 0) return -1;
  std::string value(static_cast<std::size_t>(n), '\0');
  n = fgetxattr(from, name.c_str(), value.data(), value.size());
  if (n < 0) return -1;
  return fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(n), 0);
}

// `acl` picks the ACL's attributes, else every other one but the quarantine.
int copy_xattrs(int from, int to, bool acl) {
  auto wanted = [acl](const std::string& name) {
    if (acl) return is_acl(name);
    return !is_acl(name) && name.find("com.apple.quarantine") == std::string::npos;
  };
  for (const auto& name : names_of(to)) {
    if (wanted(name) && fremovexattr(to, name.c_str()) != 0) return -1;
  }
  for (const auto& name : names_of(from)) {
    if (wanted(name) && copy_one(from, to, name) != 0) return -1;
  }
  return 0;
}

void copy_stat(int from, int to) {
  struct stat st;
  if (fstat(from, &st) != 0) return;
  // Ownership first: changing the owner clears set-id bits, which chmod puts back.
  (void)fchown(to, st.st_uid, st.st_gid);
  (void)fchmod(to, st.st_mode & 07777);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)futimens(to, times);
  int flags = 0, now = 0;
  if (ioctl(from, FS_IOC_GETFLAGS, &flags) != 0 || ioctl(to, FS_IOC_GETFLAGS, &now) != 0) return;
  int want = (now & ~CHATTR_FLAGS) | (flags & CHATTR_FLAGS);
  if (want != now) (void)ioctl(to, FS_IOC_SETFLAGS, &want);
}

}  // namespace

extern "C" int fcopyfile(int from, int to, void* state, std::uint32_t flags) {
  (void)state;
  if (const char* e = std::getenv("COPYFILE_STANDIN_ERRNO")) {
    errno = std::atoi(e);
    return -1;
  }
  if (flags & ~(ACL | STAT | XATTR)) {
    errno = EINVAL;
    return -1;
  }
  if ((flags & ACL) && copy_xattrs(from, to, true) != 0) return -1;
  if ((flags & XATTR) && copy_xattrs(from, to, false) != 0) return -1;
  if (flags & STAT) copy_stat(from, to);
  return 0;
}
