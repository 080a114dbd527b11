#include "watchdog/owners_record.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <string_view>
#include <vector>

#include "process/fd.h"
#include "watchdog/backup_common.h"

namespace watchdog {

namespace {

using process::Fd;

constexpr std::string_view OWNERS_SUFFIX = ".owners";
// The first field of a record that notes locks too, four fields an entry; a record made
// before there were locks has three an entry and no such field. It cannot be a path: those
// are relative.
constexpr std::string_view WITH_LOCKS = "/locks";
// A record of MAX_TREE_ENTRIES entries with long names stays far below this.
constexpr long MAX_OWNERS_BYTES = 64L << 20;

}  // namespace

std::string owners_name(const std::string& name) { return "." + name + std::string(OWNERS_SUFFIX); }

std::string owners_successor(const std::string& name) { return owners_name(name) + ".new"; }

std::string begin_owners(int restore_dir, const std::string& name) {
  Fd fd(openat(restore_dir, owners_successor(name).c_str(),
               O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  return fd ? "" : "cannot mark the merge: " + errno_text(errno);
}

// Fields separated by NUL bytes, which no path holds: WITH_LOCKS, then path, uid, gid and
// lock flags of each entry; or, in a record made before there were locks, path, uid and
// gid. A record that cannot be read gives no owners, and what is restored is then root's,
// as before there was one.
Owners read_owners(int restore_dir, const std::string& name) {
  Owners out;
  Fd fd(openat(restore_dir, owners_name(name).c_str(),
               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      st.st_size > MAX_OWNERS_BYTES) {
    return out;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return out;
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (static_cast<long>(data.size()) > MAX_OWNERS_BYTES) return out;
  }
  std::vector<std::string_view> fields;
  std::string_view rest(data);
  for (std::size_t at; (at = rest.find('\0')) != std::string_view::npos;
       rest.remove_prefix(at + 1)) {
    fields.push_back(rest.substr(0, at));
  }
  const bool with_locks = !fields.empty() && fields.front() == WITH_LOCKS;
  const std::size_t first = with_locks ? 1 : 0, width = with_locks ? 4 : 3;
  for (std::size_t i = first; i + width <= fields.size(); i += width) {
    try {
      Noted noted{{static_cast<uid_t>(std::stoul(std::string(fields[i + 1]))),
                   static_cast<gid_t>(std::stoul(std::string(fields[i + 2])))}};
      if (with_locks) noted.locks = static_cast<unsigned>(std::stoul(std::string(fields[i + 3])));
      out[std::string(fields[i])] = noted;
    } catch (const std::exception&) {
      // Not a number: that entry is left root's, unlocked.
    }
  }
  return out;
}

// Replaces the record of `name` with `owners`, made whole under a name of its own first.
// Answers "" or the failure.
std::string write_owners(int restore_dir, const std::string& name, const Owners& owners) {
  std::string data(WITH_LOCKS);
  data += '\0';
  for (const auto& [path, noted] : owners) {
    for (const std::string& f : {path, std::to_string(noted.owner.uid),
                                 std::to_string(noted.owner.gid), std::to_string(noted.locks)}) {
      data += f;
      data += '\0';
    }
  }
  const std::string record = owners_name(name);
  const std::string tmp = owners_successor(name);
  unlinkat(restore_dir, tmp.c_str(), 0);
  Fd fd(
      openat(restore_dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return "cannot record the owners: " + errno_text(errno);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done != data.size() || fsync(fd.get()) != 0 ||
      renameat(restore_dir, tmp.c_str(), restore_dir, record.c_str()) != 0) {
    const int err = errno;
    unlinkat(restore_dir, tmp.c_str(), 0);
    return "cannot record the owners: " + errno_text(err);
  }
  return "";
}

void note_owners(TreeOptions& options, Owners& seen) {
  options.seen = [&seen](const std::string& path, const struct stat& st) {
    seen[path] = {{st.st_uid, st.st_gid}};
  };
  options.locked = [&seen](const std::string& path, unsigned locks) { seen[path].locks = locks; };
}

std::optional<Owner> owner_in(const Owners& owners, const std::string& path) {
  auto it = owners.find(path);
  if (it == owners.end()) return std::nullopt;
  return it->second.owner;
}

unsigned locks_in(const Owners& owners, const std::string& path) {
  auto it = owners.find(path);
  return it == owners.end() ? 0 : it->second.locks;
}

}  // namespace watchdog
