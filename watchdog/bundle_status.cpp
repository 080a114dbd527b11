#include "watchdog/bundle_status.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "process/fd.h"
#include "watchdog/backup_common.h"
#include "watchdog/copy_platform.h"

namespace watchdog {

namespace {

using process::Fd;

// How many levels keep their directory open; deeper ones are closed on the way down and
// found again through ".." on the way up, so any depth costs a fixed number of descriptors.
constexpr std::size_t OPEN_LEVELS = 64;

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string too_many(std::uint64_t cap) { return "more than " + std::to_string(cap) + " entries"; }

// The names in the open directory `fd` ("." and ".." left out), or why there are none: no
// more than `allowed` are kept, so a directory of millions of names ends the walk before
// it fills the memory.
std::string list_names(int fd, std::uint64_t allowed, std::uint64_t cap,
                       std::vector<std::string>& names) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno_text(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(copy), closedir);
  if (!dir) {
    const int err = errno;
    close(copy);
    return errno_text(err);
  }
  rewinddir(dir.get());
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(dir.get());
    if (!e) break;
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (names.size() >= allowed) return too_many(cap);
    names.emplace_back(n);
  }
  return errno ? errno_text(errno) : "";
}

struct Frame {
  Fd fd;  // closed while the walk is more than OPEN_LEVELS below
  struct stat st;
  std::string name;  // in the level above; empty for the top
  std::vector<std::string> names;
  std::size_t next = 0;
};

// The path below the top of `name` in the deepest of `frames`.
std::string path_in(const std::vector<Frame>& frames, const std::string& name) {
  std::string out;
  for (std::size_t i = 1; i < frames.size(); ++i) (out += frames[i].name) += '/';
  return out + name;
}

// One entry of the status record: its depth and name, then its status as text. In the
// walk's order (a directory before what it holds) depths and names tell the whole tree,
// at a cost linear in its size; a name holds no NUL.
void add_status(Sha256& h, std::size_t depth, const std::string& name, const struct stat& st) {
  struct timespec times[2];
  copy_platform::times_of(st, times);
  const struct timespec changed = copy_platform::change_time_of(st);
  std::string line = std::to_string(depth) + ' ' + name;
  line += '\0';
  for (long long v :
       {static_cast<long long>(st.st_mode), static_cast<long long>(st.st_uid),
        static_cast<long long>(st.st_gid), static_cast<long long>(st.st_size),
        static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
        static_cast<long long>(st.st_nlink), static_cast<long long>(times[1].tv_sec),
        static_cast<long long>(times[1].tv_nsec), static_cast<long long>(changed.tv_sec),
        static_cast<long long>(changed.tv_nsec)}) {
    line += std::to_string(v);
    line += ' ';
  }
  line += '\n';
  h.add(line);
}

}  // namespace

WalkEnd walk_bundle(int top, const struct stat& top_st, const WalkLimits& limits,
                    const WalkVisitor& visit) {
  std::uint64_t entries = 0, bytes = 0;
  std::vector<Frame> frames;
  // Lists the directory `fd` and goes one level down into it.
  auto enter = [&](Fd fd, const struct stat& st, const std::string& name) -> std::string {
    Frame f;
    const std::uint64_t allowed = entries >= limits.max_entries ? 0 : limits.max_entries - entries;
    if (std::string e = list_names(fd.get(), allowed, limits.max_entries, f.names); !e.empty()) {
      return e == too_many(limits.max_entries) || frames.empty() ? e
                                                                 : path_in(frames, name) + ": " + e;
    }
    entries += f.names.size();
    f.fd = std::move(fd);
    f.st = st;
    f.name = name;
    frames.push_back(std::move(f));
    if (frames.size() > OPEN_LEVELS) frames[frames.size() - 1 - OPEN_LEVELS].fd.reset();
    return "";
  };
  Fd first(fcntl(top, F_DUPFD_CLOEXEC, 0));
  if (!first) return {errno_text(errno)};
  if (std::string e = enter(std::move(first), top_st, ""); !e.empty()) return {e};
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.next == f.names.size()) {
      if (frames.size() >= 2 && !frames[frames.size() - 2].fd) {
        Frame& up = frames[frames.size() - 2];
        Fd parent(openat(f.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
        struct stat st;
        if (!parent || fstat(parent.get(), &st) != 0 || !same_inode(st, up.st)) {
          const std::string moved = f.name;
          frames.pop_back();
          return {path_in(frames, moved) + ": moved during the walk"};
        }
        up.fd = std::move(parent);
      }
      frames.pop_back();
      continue;
    }
    if (limits.stop) {
      if (std::string why = limits.stop(); !why.empty()) return {why, true};
    }
    const std::string name = f.names[f.next++];
    struct stat st;
    if (int err = copy_platform::entry_status(f.fd.get(), name.c_str(), st)) {
      if (err == ENOENT) continue;  // gone since the listing: its directory shows the change
      return {path_in(frames, name) + ": " + errno_text(err)};
    }
    if (S_ISREG(st.st_mode)) {
      bytes += static_cast<std::uint64_t>(st.st_size);
      if (bytes > limits.max_bytes) {
        return {"more than " + std::to_string(limits.max_bytes) + " bytes of data"};
      }
    }
    const WalkEntry entry{f.fd.get(), name, st, frames.size() - 1,
                          [&frames, &name] { return path_in(frames, name); }};
    if (std::string why = visit(entry); !why.empty()) return {why};
    if (!S_ISDIR(st.st_mode) || st.st_dev != top_st.st_dev) continue;
    Fd child(openat(f.fd.get(), name.c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    struct stat cs;
    if (!child && errno == ENOENT) continue;
    if (!child || fstat(child.get(), &cs) != 0 || !same_inode(cs, st)) {
      return {path_in(frames, name) + ": changed during the walk"};
    }
    if (std::string e = enter(std::move(child), cs, name); !e.empty()) return {e};
  }
  return {};
}

BundleStatus bundle_status(int top, const struct stat& top_st, const std::string& program,
                           const WalkLimits& limits) {
  BundleStatus out;
  Sha256 h;
  add_status(h, 0, "", top_st);
  // Only an entry of the program's depth and name is compared by its whole path.
  const std::size_t program_depth = std::count(program.begin(), program.end(), '/');
  const std::string program_name = program.substr(program.rfind('/') + 1);
  const WalkEnd end = walk_bundle(top, top_st, limits, [&](const WalkEntry& e) -> std::string {
    const struct stat& st = e.st;
    add_status(h, e.depth + 1, e.name, st);
    if (!program.empty() && e.depth == program_depth && e.name == program_name &&
        e.path() == program) {
      out.program = st;
    }
    if (st.st_dev != top_st.st_dev) return e.path() + ": on another file system, not entered";
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return e.path() + ": not a file, directory or symbolic link";
    }
    return "";
  });
  out.refusal = end.stopped ? "" : end.reason;
  out.stopped = end.stopped;
  out.digest = h.finish();
  return out;
}

}  // namespace watchdog
