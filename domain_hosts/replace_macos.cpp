// Metadata on macOS: fcopyfile (looked up at run time in the system library, so the daemon
// links nothing beyond the platform) copies the hosts file's ACL and extended attributes
// onto the temporary file, descriptor to descriptor, before it is closed. Mode, owner and
// group are already the hosts file's (fchmod, fchown). COPYFILE_STAT is left out: it would
// also give the new file the old one's modification time, hiding the change from whatever
// watches it, and its BSD flags, among them a lock (chflags uchg, schg) that would make
// the temporary file impossible to rename into place or to remove (copyfile(3), and
// copyfile_stat in Apple's copyfile source, which sets the flags last).
#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include "domain_hosts/domain_hosts.h"
#include "domain_hosts/platform.h"

namespace domain_hosts::platform {
namespace {

// COPYFILE_ACL | COPYFILE_XATTR (copyfile.h: 1 and 4).
constexpr std::uint32_t COPYFILE_ACL_XATTR = 5;
using FCopyFile = int (*)(int, int, void*, std::uint32_t);

// The loaded system library, closed again when the copy is done.
class Library {
 public:
  explicit Library(const std::string& path)
      : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw Error("Could not load " + path + ": " + ::dlerror());
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() { ::dlclose(handle_); }

  FCopyFile fcopyfile() const {
    void* sym = ::dlsym(handle_, "fcopyfile");
    if (sym == nullptr) throw Error(std::string("Could not find fcopyfile: ") + ::dlerror());
    return reinterpret_cast<FCopyFile>(sym);
  }

 private:
  void* handle_;
};

}  // namespace

void copy_metadata(const Fd& hosts, const std::string&, const Fd& temp, const std::string&) {
  Library system(system_root() + "/usr/lib/libSystem.B.dylib");
  FCopyFile fcopyfile = system.fcopyfile();
  errno = 0;
  if (fcopyfile(hosts.get(), temp.get(), nullptr, COPYFILE_ACL_XATTR) != 0)
    throw std::system_error(errno, std::generic_category(), "Could not preserve hosts metadata");
}

}  // namespace domain_hosts::platform
