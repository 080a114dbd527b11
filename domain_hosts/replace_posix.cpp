// Replacement on POSIX systems other than macOS: the hosts file's extended attributes are
// copied onto the temporary file, which then takes the hosts file's name in one rename.
#include <sys/types.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "domain_hosts/platform.h"

namespace domain_hosts::platform {
namespace {

// Extended attributes unsupported by the file system: nothing to carry over.
bool _unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// Reads a size-probed attribute call, retrying when the value grew in between.
template <typename Call>
std::string _read_sized(Call call, const std::string& path) {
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

void _copy_xattrs(const std::string& from, const std::string& to) {
  if (::listxattr(from.c_str(), nullptr, 0) < 0 && _unsupported(errno)) return;
  std::string names =
      _read_sized([&](char* b, size_t n) { return ::listxattr(from.c_str(), b, n); }, from);
  for (std::size_t i = 0; i < names.size();) {
    std::string name(names.c_str() + i);
    i += name.size() + 1;
    if (name.empty()) continue;
    std::string value = _read_sized(
        [&](char* b, size_t n) { return ::getxattr(from.c_str(), name.c_str(), b, n); }, from);
    if (::setxattr(to.c_str(), name.c_str(), value.data(), value.size(), 0) != 0)
      throw_errno(errno, to);
  }
}

}  // namespace

void replace(const std::string& hosts_path, const std::string& temp_path) {
  _copy_xattrs(hosts_path, temp_path);
  if (std::rename(temp_path.c_str(), hosts_path.c_str()) != 0) throw_errno(errno, hosts_path);
}

}  // namespace domain_hosts::platform
