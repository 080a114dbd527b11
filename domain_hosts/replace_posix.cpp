// Metadata on POSIX systems other than macOS: the hosts file's extended attributes are
// copied onto the temporary file, descriptor to descriptor, before it is closed.
#include <sys/types.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string>

#include "domain_hosts/platform.h"

namespace domain_hosts::platform {
namespace {

// Extended attributes unsupported by the file system: nothing to carry over.
bool unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// Reads a size-probed attribute call, retrying when the value grew in between.
template <typename Call>
std::string read_sized(Call call, const std::string& path) {
  while (true) {
    ssize_t n = call(nullptr, 0);
    if (n < 0) throw_errno(errno, path);
    std::string buf(static_cast<std::size_t>(n), '\0');
    n = call(buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (errno != ERANGE) throw_errno(errno, path);
  }
}

}  // namespace

void copy_metadata(const Fd& hosts, const std::string& hosts_path, const Fd& temp,
                   const std::string& temp_path) {
  const int from = hosts.get(), to = temp.get();
  if (::flistxattr(from, nullptr, 0) < 0 && unsupported(errno)) return;
  std::string names =
      read_sized([&](char* b, size_t n) { return ::flistxattr(from, b, n); }, hosts_path);
  for (std::size_t i = 0; i < names.size();) {
    std::string name(names.c_str() + i);
    i += name.size() + 1;
    if (name.empty()) continue;
    std::string value = read_sized(
        [&](char* b, size_t n) { return ::fgetxattr(from, name.c_str(), b, n); }, hosts_path);
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0)
      throw_errno(errno, temp_path);
  }
}

}  // namespace domain_hosts::platform
