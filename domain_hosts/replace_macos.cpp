// Replacement on macOS: copyfile (looked up at run time in the system library, so the
// daemon links nothing beyond the platform) copies the hosts file's ACL, status and
// extended attributes onto the temporary file, which then takes the hosts file's name in
// one rename.
#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>

#include "domain_hosts/domain_hosts.h"
#include "domain_hosts/platform.h"

namespace domain_hosts::platform {
namespace {

// COPYFILE_ACL | COPYFILE_STAT | COPYFILE_XATTR, i.e. COPYFILE_METADATA.
constexpr std::uint32_t _COPYFILE_METADATA = 7;
using _CopyFile = int (*)(const char*, const char*, void*, std::uint32_t);

// The loaded system library, closed again when the replacement is done.
class _Library {
 public:
  explicit _Library(const std::string& path) : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw Error("Could not load " + path + ": " + ::dlerror());
  }
  _Library(const _Library&) = delete;
  _Library& operator=(const _Library&) = delete;
  ~_Library() { ::dlclose(handle_); }

  _CopyFile copyfile() const {
    void* sym = ::dlsym(handle_, "copyfile");
    if (sym == nullptr) throw Error(std::string("Could not find copyfile: ") + ::dlerror());
    return reinterpret_cast<_CopyFile>(sym);
  }

 private:
  void* handle_;
};

}  // namespace

void replace(const std::string& hosts_path, const std::string& temp_path) {
  _Library system(system_root() + "/usr/lib/libSystem.B.dylib");
  _CopyFile copyfile = system.copyfile();
  errno = 0;
  if (copyfile(hosts_path.c_str(), temp_path.c_str(), nullptr, _COPYFILE_METADATA) != 0)
    throw std::system_error(errno, std::generic_category(), "Could not preserve hosts metadata");
  if (std::rename(temp_path.c_str(), hosts_path.c_str()) != 0) throw_errno(errno, hosts_path);
}

}  // namespace domain_hosts::platform
