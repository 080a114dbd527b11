// Stand-in for macOS fcopyfile(3), loaded by the macOS metadata branch from
// ROOT/usr/lib/libSystem.B.dylib when its tests run on Linux. It works on the two
// descriptors alone, as the real call does. With COPYFILE_STAT (2) it copies mode, owner,
// group and times and, like the real call, ignores failures of those steps; with
// COPYFILE_XATTR (4) it first removes the destination's extended attributes, then copies
// the source's, skipping the quarantine attribute. ACLs (1) travel on Linux as extended
// attributes, so the attribute copy covers them.
// Fault on demand: COPYFILE_STANDIN_ERRNO=N in the environment makes it fail with errno N.
// Any flags other than 7 fail with EINVAL, so a caller passing the wrong set is noticed.
// There is deliberately no copyfile by name here: a caller that looks names up again
// finds nothing.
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

constexpr std::uint32_t STAT = 2, XATTR = 4, METADATA = 7;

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

int copy_xattrs(int from, int to) {
  for (const auto& name : names_of(to))
    if (fremovexattr(to, name.c_str()) != 0) return -1;
  for (const auto& name : names_of(from)) {
    if (name.find("com.apple.quarantine") != std::string::npos) continue;
    ssize_t n = fgetxattr(from, name.c_str(), nullptr, 0);
    if (n < 0) return -1;
    std::string value(static_cast<std::size_t>(n), '\0');
    n = fgetxattr(from, name.c_str(), value.data(), value.size());
    if (n < 0) return -1;
    if (fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(n), 0) != 0) return -1;
  }
  return 0;
}

}  // namespace

extern "C" int fcopyfile(int from, int to, void* state, std::uint32_t flags) {
  (void)state;
  if (const char* e = std::getenv("COPYFILE_STANDIN_ERRNO")) {
    errno = std::atoi(e);
    return -1;
  }
  if (flags != METADATA) {
    errno = EINVAL;
    return -1;
  }
  struct stat st;
  if (fstat(from, &st) != 0) return -1;
  if (flags & STAT) {
    // Ownership first: changing the owner clears set-id bits, which chmod puts back.
    (void)fchown(to, st.st_uid, st.st_gid);
    (void)fchmod(to, st.st_mode & 07777);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)futimens(to, times);
  }
  if ((flags & XATTR) && copy_xattrs(from, to) != 0) return -1;
  return 0;
}
