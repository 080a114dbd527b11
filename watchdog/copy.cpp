#include "watchdog/copy.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "process/fd.h"
#include "watchdog/copy_platform.h"

namespace watchdog {

namespace {

// How many levels of a tree walk keep their two directory descriptors open. Deeper levels
// are closed on the way down and found again through ".." on the way up, so a tree of any
// depth costs at most 2 * OPEN_LEVELS descriptors.
constexpr std::size_t OPEN_LEVELS = 64;

// How many failed entries an error names; the others are counted. A bundle of a hundred
// thousand named pipes gives one line of a readable length, and a copy holds no more than
// these few reasons in memory.
constexpr std::size_t NAMED_FAILURES = 10;

using process::Fd;

// Why one entry could not be copied; caught by the walk, or turned into the file copy's
// error.
struct Refused {
  std::string reason;
};

// A cap or the caller's stop: ends the whole walk.
struct Stopped {
  std::string reason;
};

[[noreturn]] void refuse_errno(int err) { throw Refused{std::generic_category().message(err)}; }

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What a copy may still write. Unlimited for the file copy of the property lists, whose
// sources are root's own.
struct Budget {
  std::uint64_t cap = UINT64_MAX;
  std::uint64_t left = UINT64_MAX;

  void charge(std::uint64_t bytes) {
    if (bytes > left) exceeded();
    left -= bytes;
  }
  [[noreturn]] void exceeded() const {
    throw Stopped{"more than " + std::to_string(cap) + " bytes of data"};
  }
};

// The permission bits that `dst` may take from `src`. The copy belongs to root, not to the
// source's owner, so a set-id bit would turn a program the user wrote into one that runs
// with root's (or the copy's group's) rights; such a bit is kept only where the copy has
// the source's owner or group anyway, and never by a tree copy.
mode_t permission_bits(const struct stat& src, const struct stat& dst, bool keep_set_id) {
  mode_t bits = src.st_mode & 07777;
  if (!keep_set_id || src.st_uid != dst.st_uid) bits &= ~S_ISUID;
  if (!keep_set_id || src.st_gid != dst.st_gid) bits &= ~S_ISGID;
  return bits;
}

// Times, then permission bits, then flags: the order in which the earlier steps cannot
// undo the later ones (flags such as immutable last of all).
// `known` is the destination's status when the caller has it already.
// `owner`, when given, comes first: the bits are set after it, so that neither a change of
// owner that clears set-id bits nor one that keeps them decides what the copy ends with.
int stamp_open(int fd, const struct stat& src, bool keep_set_id,
               const struct stat* known = nullptr, const Owner* owner = nullptr) {
  struct stat now;
  if (owner) {
    if (fchown(fd, owner->uid, owner->gid) != 0) return errno;
    if (fstat(fd, &now) != 0) return errno;
  } else if (known) {
    now = *known;
  } else if (fstat(fd, &now) != 0) {
    return errno;
  }
  struct timespec times[2];
  copy_platform::times_of(src, times);
  if (futimens(fd, times) != 0) return errno;
  if (fchmod(fd, permission_bits(src, now, keep_set_id)) != 0) return errno;
  return copy_platform::set_flags(fd, src);
}

// Refusals that the file copy makes before it opens anything. `dst` is what stands at the
// destination name, not followed; nullptr when nothing does.
void check_file_copy(const struct stat& src, const struct stat* dst) {
  if (S_ISFIFO(src.st_mode)) throw Refused{"source is a named pipe"};
  if (dst && S_ISFIFO(dst->st_mode)) throw Refused{"destination is a named pipe"};
  if (dst && same_inode(src, *dst)) throw Refused{"source and destination are the same file"};
  if (!S_ISREG(src.st_mode)) throw Refused{"source is not a regular file"};
  if (dst && S_ISLNK(dst->st_mode)) throw Refused{"destination is a symbolic link"};
  if (dst && S_ISDIR(dst->st_mode)) throw Refused{"destination is a directory"};
  if (dst && !S_ISREG(dst->st_mode)) throw Refused{"destination is not a regular file"};
  // A second link to the destination may be any file on the volume (a user who can write
  // into the backup's directory could have made it); overwriting in place would write there.
  if (dst && dst->st_nlink > 1) throw Refused{"destination has other hard links"};
}

// Opens the source that was examined as `checked`. Non-blocking, so that a named pipe
// swapped in meanwhile cannot hold the daemon; it is then refused as not being the file
// that was examined.
Fd open_source(int dirfd, const char* name, int nofollow, const struct stat& checked,
               struct stat& st) {
  Fd in(openat(dirfd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | nofollow));
  if (!in) refuse_errno(errno);
  if (fstat(in.get(), &st) != 0) refuse_errno(errno);
  if (!S_ISREG(st.st_mode) || !same_inode(st, checked)) {
    throw Refused{"source changed during the copy"};
  }
  return in;
}

// Copies the data of `in` onto the empty `out`, no further than `size`, the length `in`
// had when it was opened: a file that its owner keeps appending to would otherwise hold the
// copy for as long as the writing goes on. Holes are skipped, so that a sparse file that
// claims a size beyond the volume's costs what its data costs; the length, a hole at the end
// included, comes from one truncation. A source that shrank ends at its new end. `out` is
// empty: new, or truncated.
void copy_data(int in, int out, off_t size, Budget& budget) {
  off_t pos = 0, end = size;
  while (pos < end) {
    off_t data = lseek(in, pos, SEEK_DATA);
    off_t hole = end;
    if (data < 0 && errno == ENXIO) {
      // Only a hole from here, or the file ended before `end`.
      struct stat now;
      if (fstat(in, &now) == 0) end = std::min(end, std::max(pos, now.st_size));
      break;
    }
    if (data < 0) {
      // No hole reporting on this file system: everything is data.
      if (errno != EINVAL && errno != ENOTSUP && errno != EOPNOTSUPP) refuse_errno(errno);
      data = pos;
    } else if (data >= end) {
      break;
    } else {
      hole = lseek(in, data, SEEK_HOLE);
      if (hole < 0 || hole > end) hole = end;
    }
    const off_t length = hole - data;
    budget.charge(static_cast<std::uint64_t>(length));
    off_t copied = 0;
    if (int err = copy_platform::copy_range(in, out, data, length, copied)) refuse_errno(err);
    if (copied < length) {
      end = data + copied;
      break;
    }
    pos = hole;
  }
  // Only ever lengthens: nothing beyond `end` was written.
  struct stat written;
  if (fstat(out, &written) != 0) refuse_errno(errno);
  if (written.st_size < end && ftruncate(out, end) != 0) refuse_errno(errno);
}

// Writes the open source `in` (status `ist`) onto `name` in `dirfd`, where `existing` was
// found (nullptr: nothing was, and nothing may be by the time the file is created). A copy
// that cannot be completed is removed again rather than left half written.
void write_file(int in, const struct stat& ist, int dirfd, const char* name,
                const struct stat* existing, Budget& budget, bool keep_set_id,
                const Owner* owner = nullptr) {
  Fd out;
  bool filled = false;
  struct stat now;
  bool known = false;
  if (!existing) {
    out.reset(copy_platform::clone_new(in, dirfd, name));
    filled = static_cast<bool>(out);
    if (!out) {
      out.reset(openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!out) refuse_errno(errno);
    }
  } else {
    // A locked file cannot be opened for writing.
    if (int err = copy_platform::unlock_at(dirfd, name)) refuse_errno(err);
    out.reset(openat(dirfd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!out) refuse_errno(errno);
    if (fstat(out.get(), &now) != 0) refuse_errno(errno);
    if (!S_ISREG(now.st_mode) || !same_inode(now, *existing) || now.st_nlink > 1) {
      throw Refused{"destination changed during the copy"};
    }
    known = true;
  }
  try {
    if (filled) {
      // A clone shares the source's blocks, which it keeps once the source changes.
      budget.charge(static_cast<std::uint64_t>(ist.st_blocks) * 512);
    } else {
      if (existing && ftruncate(out.get(), 0) != 0) refuse_errno(errno);
      copy_data(in, out.get(), ist.st_size, budget);
      // As a clone would have them.
      std::uint64_t used = 0;
      int err = copy_platform::copy_xattrs(in, out.get(), existing != nullptr, budget.left, used);
      if (err == EFBIG) budget.exceeded();
      if (err) refuse_errno(err);
      budget.charge(used);
    }
    if (int err = stamp_open(out.get(), ist, keep_set_id, known ? &now : nullptr, owner)) {
      refuse_errno(err);
    }
  } catch (...) {
    // Only the file this copy wrote goes: whatever took the name meanwhile stays.
    struct stat mine, there;
    if (fstat(out.get(), &mine) == 0 && fstatat(dirfd, name, &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_inode(mine, there)) {
      unlinkat(dirfd, name, 0);
    }
    throw;
  }
}

// Status of `name` in `dirfd`, not followed. False when nothing stands there.
bool status_at(int dirfd, const char* name, struct stat& st) {
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  refuse_errno(errno);
}

std::string too_many(std::uint64_t cap) { return "more than " + std::to_string(cap) + " entries"; }

// The entry names of the open directory `fd`, "." and ".." left out; no more than
// `allowed` of them (a directory of millions of names would otherwise fill the memory
// before any cap was looked at).
std::vector<std::string> list_names(int fd, std::uint64_t allowed, std::uint64_t cap) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) refuse_errno(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(copy), closedir);
  if (!dir) {
    int err = errno;
    ::close(copy);
    refuse_errno(err);
  }
  // The directory was read from its start by nobody else: this descriptor is a fresh copy.
  rewinddir(dir.get());
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(dir.get());
    if (!e) break;
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (names.size() >= allowed) throw Stopped{too_many(cap)};
    names.emplace_back(n);
  }
  if (errno) refuse_errno(errno);
  return names;
}

Fd open_directory(int dirfd, const char* name, int nofollow) {
  return Fd(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC | nofollow));
}

// Creates or, when merging, takes the destination directory `name` in `dirfd`. It is made
// with mode 0700, so that nobody can put entries into it while it fills; it gets its
// source's bits once its entries are in. One taken from an older copy may carry a lock,
// which would keep entries from being written into it.
Fd make_directory(int dirfd, const char* name, TreeMode mode) {
  bool made = mkdirat(dirfd, name, 0700) == 0;
  if (!made && (errno != EEXIST || mode == TreeMode::fresh)) refuse_errno(errno);
  Fd dir = open_directory(dirfd, name, O_NOFOLLOW);
  if (!dir) {
    if (errno == ELOOP || errno == ENOTDIR) throw Refused{"destination is not a directory"};
    refuse_errno(errno);
  }
  if (!made) {
    if (int err = copy_platform::unlock(dir.get())) refuse_errno(err);
  }
  return dir;
}

// The target of the link `name` in `dirfd`, whose status gave `size`.
std::string read_link(int dirfd, const std::string& name, off_t size) {
  std::string target(static_cast<std::size_t>(size > 0 ? size : 255) + 1, '\0');
  for (;;) {
    ssize_t n = readlinkat(dirfd, name.c_str(), target.data(), target.size());
    if (n < 0) refuse_errno(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // the link grew since it was examined
  }
}

// A name for a link made beside the one it replaces, in the copier's own tree: nobody else
// writes there, so it only has to differ from the names of the directory.
std::string spare_name() {
  static thread_local std::mt19937_64 pick{std::random_device{}()};
  static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".link-";
  for (int i = 0; i < 12; ++i) name += ALPHABET[pick() % (sizeof ALPHABET - 1)];
  return name;
}

struct Failure {
  std::string src, dst, reason;
};

// One directory of a walk.
struct Level {
  std::string name;  // its entry name in the level above; empty at the top
  Fd src, dst;       // closed while the walk is more than OPEN_LEVELS below
  struct stat src_st;
  struct stat dst_st;
  std::vector<std::string> names;
  std::size_t next = 0;
};

// Finds the closed level `up` again through ".." of the open directory `child`; it must be
// the very directory that was left.
Fd reopen_parent(int child, const struct stat& expected) {
  Fd up = open_directory(child, "..", 0);
  struct stat st;
  if (!up || fstat(up.get(), &st) != 0 || !same_inode(st, expected)) return Fd();
  return up;
}

class TreeCopy {
 public:
  TreeCopy(std::string src, std::string dst, TreeMode mode, const TreeOptions& options)
      : src_root_(std::move(src)), dst_root_(std::move(dst)), mode_(mode), options_(options) {
    budget_.cap = budget_.left = options.max_bytes;
  }

  TreeResult run(int src_dir, int dst_dir, const std::string& dst_name) {
    Level top;
    try {
      top.src = Fd(fcntl(src_dir, F_DUPFD_CLOEXEC, 0));
      if (!top.src) refuse_errno(errno);
      if (fstat(top.src.get(), &top.src_st) != 0) refuse_errno(errno);
      if (!S_ISDIR(top.src_st.st_mode)) throw Refused{"source is not a directory"};
      if (options_.seen) options_.seen("", top.src_st);
      note_locks(top.src.get(), "");
      measure(top.src.get(), top.src_st, source_entries_, source_bytes_,
              copy_platform::entry_status);
      check_caps();
      top.names = list(top.src.get());
      top.dst = take_top_destination(dst_dir, dst_name);
      if (fstat(top.dst.get(), &top.dst_st) != 0) refuse_errno(errno);
      if (mode_ == TreeMode::merge) {
        measure(top.dst.get(), top.dst_st, existing_entries_, existing_bytes_, plain_status);
        check_caps();
        budget_.left = options_.max_bytes - existing_bytes_;
      }
      if (options_.before_writing) {
        if (std::string why = options_.before_writing(); !why.empty()) throw Refused{why};
      }
    } catch (const Refused& r) {
      return {TreeEnd::refused, head() + " failed: " + r.reason};
    } catch (const Stopped& s) {
      return {TreeEnd::stopped, head() + " stopped: " + s.reason};
    }
    levels_.push_back(std::move(top));
    try {
      walk();
    } catch (const Stopped& s) {
      return {TreeEnd::stopped, head() + " stopped: " + s.reason};
    }
    if (failure_count_ == 0) return {};
    std::string text = head() + " failed for " + std::to_string(failure_count_) +
                       (failure_count_ == 1 ? " entry: " : " entries: ");
    for (std::size_t i = 0; i < failures_.size(); ++i) {
      if (i) text += "; ";
      text += failures_[i].src + " -> " + failures_[i].dst + ": " + failures_[i].reason;
    }
    if (failure_count_ > failures_.size()) {
      text += "; and " + std::to_string(failure_count_ - failures_.size()) + " more";
    }
    return {TreeEnd::failed_entries, text};
  }

 private:
  std::string head() const { return "copy of " + src_root_ + " to " + dst_root_; }

  Fd take_top_destination(int dir, const std::string& leaf) {
    if (leaf.empty() || leaf == "." || leaf == ".." || leaf.find('/') != std::string::npos) {
      throw Refused{"not a directory name"};
    }
    struct stat st;
    if (status_at(dir, leaf.c_str(), st)) {
      if (mode_ == TreeMode::fresh) throw Refused{"destination exists"};
      if (!S_ISDIR(st.st_mode)) throw Refused{"destination is not a directory"};
    }
    return make_directory(dir, leaf.c_str(), mode_);
  }

  // The names of the source directory `fd`, each counted against the cap on entries.
  std::vector<std::string> list(int fd) {
    const std::uint64_t used = examined_ + existing_entries_;
    const std::uint64_t allowed = used >= options_.max_entries ? 0 : options_.max_entries - used;
    std::vector<std::string> names = list_names(fd, allowed, options_.max_entries);
    examined_ += names.size();
    return names;
  }

  // Entries and space below the open directory `top` (status `top_st`), without following
  // a link or entering another file system, added to `entries` and `bytes` until either
  // passes its cap. `status` takes an entry's status.
  void measure(int top, const struct stat& top_st, std::uint64_t& entries, std::uint64_t& bytes,
               int (*status)(int, const char*, struct stat&)) {
    struct Frame {
      Fd fd;
      struct stat st;
      std::vector<std::string> names;
      std::size_t next = 0;
    };
    std::vector<Frame> frames;
    auto push = [&](Fd fd, const struct stat& st) {
      Frame f;
      f.st = st;
      // `entries` is one of these two.
      const std::uint64_t used = existing_entries_ + source_entries_;
      try {
        f.names = list_names(fd.get(), used >= options_.max_entries ? 0 : options_.max_entries - used,
                             options_.max_entries);
      } catch (const Refused&) {
        return;  // what cannot be listed is not copied either
      }
      f.fd = std::move(fd);
      frames.push_back(std::move(f));
      if (frames.size() > OPEN_LEVELS) frames[frames.size() - 1 - OPEN_LEVELS].fd.reset();
    };
    push(Fd(fcntl(top, F_DUPFD_CLOEXEC, 0)), top_st);
    while (!frames.empty()) {
      Frame& f = frames.back();
      if (f.next == f.names.size()) {
        if (frames.size() >= 2 && !frames[frames.size() - 2].fd) {
          Fd up = reopen_parent(f.fd.get(), frames[frames.size() - 2].st);
          if (!up) return;
          frames[frames.size() - 2].fd = std::move(up);
        }
        frames.pop_back();
        continue;
      }
      const std::string& name = f.names[f.next++];
      struct stat st;
      if (status(f.fd.get(), name.c_str(), st) != 0) continue;
      ++entries;
      if (S_ISREG(st.st_mode)) bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
      if (S_ISDIR(st.st_mode) && st.st_dev == top_st.st_dev) {
        Fd child = open_directory(f.fd.get(), name.c_str(), O_NOFOLLOW);
        if (child) push(std::move(child), st);
      }
    }
  }

  static int plain_status(int dirfd, const char* name, struct stat& st) {
    return fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
  }

  // Source and, for a merge, destination together within the caps, before anything is
  // written: a bundle beyond them is refused whole, rather than copied up to a cap into a
  // backup that a restore would then bring back. (The walk counts again as it goes, for a
  // source that grows meanwhile.)
  void check_caps() const {
    if (source_entries_ + existing_entries_ > options_.max_entries) {
      throw Stopped{too_many(options_.max_entries)};
    }
    if (source_bytes_ + existing_bytes_ > options_.max_bytes) {
      throw Stopped{"more than " + std::to_string(options_.max_bytes) + " bytes of data"};
    }
  }

  // The path of `name` in the current level below the top; "" names the current level.
  std::string relative(std::string_view name) const {
    std::string p;
    for (std::size_t i = 1; i < levels_.size(); ++i) {
      if (!p.empty()) p += '/';
      p += levels_[i].name;
    }
    if (!name.empty()) {
      if (!p.empty()) p += '/';
      p += name;
    }
    return p;
  }

  // Tells the caller of the locks on the source entry `name` of the current level, open as
  // `fd`. One that cannot be read counts as none.
  void note_locks(int fd, std::string_view name) const {
    if (!options_.locked) return;
    unsigned locks = 0;
    if (copy_platform::lock_flags(fd, locks) == 0 && locks != 0) {
      options_.locked(relative(name), locks);
    }
  }

  std::optional<Owner> owner_of(std::string_view name) const {
    if (!options_.owner_of) return std::nullopt;
    return options_.owner_of(relative(name));
  }

  std::string path_of(std::string_view root, std::string_view name) const {
    std::string p(root);
    for (std::size_t i = 1; i < levels_.size(); ++i) (p += '/') += levels_[i].name;
    if (!name.empty()) (p += '/') += name;
    return p;
  }

  void record(std::string_view name, std::string reason) {
    ++failure_count_;
    if (failures_.size() < NAMED_FAILURES) {
      failures_.push_back({path_of(src_root_, name), path_of(dst_root_, name), std::move(reason)});
    }
  }

  void walk() {
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next < level.names.size()) {
        std::string name = level.names[level.next++];
        if (options_.stop) {
          if (std::string why = options_.stop(); !why.empty()) throw Stopped{why};
        }
        try {
          copy_entry(level, name);
        } catch (const Refused& r) {
          record(name, r.reason);
        }
        continue;
      }
      const std::optional<Owner> owner = owner_of("");
      if (int err = stamp_open(level.dst.get(), level.src_st, false, &level.dst_st,
                               owner ? &*owner : nullptr)) {
        record("", std::generic_category().message(err));
      }
      leave();
    }
  }

  void copy_entry(Level& level, const std::string& name) {
    struct stat s;
    if (int err = copy_platform::entry_status(level.src.get(), name.c_str(), s)) {
      refuse_errno(err);
    }
    // A file system mounted inside the tree is its owner's: it may never answer, or hold
    // anything at all. Its root is the entry's only status ever taken.
    if (s.st_dev != levels_.front().src_st.st_dev) throw Refused{"on another file system, not entered"};
    if (options_.seen) options_.seen(relative(name), s);
    struct stat d;
    bool taken = status_at(level.dst.get(), name.c_str(), d);
    if (taken && mode_ == TreeMode::fresh) throw Refused{"destination exists"};
    if (S_ISLNK(s.st_mode)) {
      if (!taken) {
        copy_link(level, name, s);
      } else if (S_ISLNK(d.st_mode)) {
        compare_link(level, name, s, d);
      } else {
        throw Refused{"destination exists"};
      }
    } else if (S_ISDIR(s.st_mode)) {
      if (taken && S_ISLNK(d.st_mode)) throw Refused{"destination is a symbolic link"};
      if (taken && !S_ISDIR(d.st_mode)) throw Refused{"destination is not a directory"};
      enter(level, name, s);
    } else {
      check_file_copy(s, taken ? &d : nullptr);
      struct stat ist;
      Fd in = open_source(level.src.get(), name.c_str(), O_NOFOLLOW, s, ist);
      note_locks(in.get(), name);
      const std::optional<Owner> owner = owner_of(name);
      write_file(in.get(), ist, level.dst.get(), name.c_str(), taken ? &d : nullptr, budget_,
                 false, owner ? &*owner : nullptr);
    }
  }

  void copy_link(Level& level, const std::string& name, const struct stat& s) {
    std::string target = read_link(level.src.get(), name, s.st_size);
    if (symlinkat(target.c_str(), level.dst.get(), name.c_str()) != 0) refuse_errno(errno);
    if (int err = copy_platform::stamp_link(level.dst.get(), name.c_str(), s)) refuse_errno(err);
    if (const std::optional<Owner> owner = owner_of(name)) {
      if (fchownat(level.dst.get(), name.c_str(), owner->uid, owner->gid, AT_SYMLINK_NOFOLLOW) != 0) {
        refuse_errno(errno);
      }
    }
  }

  // A merge finds a link of an earlier copy: the same target leaves it as it is; another
  // one is made beside it and renamed over it, which replaces the link itself.
  void compare_link(Level& level, const std::string& name, const struct stat& s,
                    const struct stat& d) {
    std::string target = read_link(level.src.get(), name, s.st_size);
    if (read_link(level.dst.get(), name, d.st_size) == target) return;
    const std::string spare = spare_name();
    if (int err = copy_platform::unlock_at(level.dst.get(), name.c_str())) refuse_errno(err);
    if (symlinkat(target.c_str(), level.dst.get(), spare.c_str()) != 0) refuse_errno(errno);
    int err = copy_platform::stamp_link(level.dst.get(), spare.c_str(), s);
    if (!err && renameat(level.dst.get(), spare.c_str(), level.dst.get(), name.c_str()) != 0) {
      err = errno;
    }
    if (err) {
      unlinkat(level.dst.get(), spare.c_str(), 0);
      refuse_errno(err);
    }
  }

  // Opens and lists the source directory before anything is made for it, then takes the
  // destination and goes one level down.
  void enter(Level& level, const std::string& name, const struct stat& s) {
    Level child;
    child.name = name;
    child.src = open_directory(level.src.get(), name.c_str(), O_NOFOLLOW);
    if (!child.src) refuse_errno(errno);
    if (fstat(child.src.get(), &child.src_st) != 0) refuse_errno(errno);
    if (!same_inode(child.src_st, s)) throw Refused{"source changed during the copy"};
    note_locks(child.src.get(), name);
    child.names = list(child.src.get());
    child.dst = make_directory(level.dst.get(), name.c_str(), mode_);
    if (fstat(child.dst.get(), &child.dst_st) != 0) refuse_errno(errno);
    levels_.push_back(std::move(child));  // `level` is not used after this
    if (levels_.size() > OPEN_LEVELS) {
      Level& far = levels_[levels_.size() - 1 - OPEN_LEVELS];
      far.src.reset();
      far.dst.reset();
    }
  }

  // Goes one level up. A level whose descriptors were closed is found again through ".."
  // of the level below, and must be the very directory that was left: a directory moved
  // meanwhile ends the walk, with every unfinished level recorded as failed.
  void leave() {
    if (levels_.size() >= 2) {
      Level& up = levels_[levels_.size() - 2];
      Level& here = levels_.back();
      if (!up.src) {
        up.src = reopen_parent(here.src.get(), up.src_st);
        up.dst = reopen_parent(here.dst.get(), up.dst_st);
        if (!up.src || !up.dst) {
          levels_.pop_back();
          while (!levels_.empty()) {
            record("", "directory moved during the copy");
            levels_.pop_back();
          }
          return;
        }
      }
    }
    levels_.pop_back();
  }

  std::string src_root_, dst_root_;
  TreeMode mode_;
  const TreeOptions& options_;
  Budget budget_;
  std::uint64_t examined_ = 0;
  std::uint64_t source_entries_ = 0, source_bytes_ = 0;
  std::uint64_t existing_entries_ = 0, existing_bytes_ = 0;
  std::vector<Level> levels_;
  std::vector<Failure> failures_;
  std::size_t failure_count_ = 0;
};

}  // namespace

namespace copy_platform {

int copy_range_plain(int in, int out, off_t offset, off_t length, off_t& copied) {
  // One buffer for the thread's every file: a tree copy writes thousands of them.
  static thread_local std::vector<char> buf(256 * 1024);
  copied = 0;
  while (copied < length) {
    std::size_t want =
        static_cast<std::size_t>(std::min<off_t>(length - copied, static_cast<off_t>(buf.size())));
    ssize_t n = pread(in, buf.data(), want, offset + copied);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = pwrite(out, buf.data() + done, static_cast<std::size_t>(n - done),
                         offset + copied + done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
    copied += n;
  }
  return 0;
}

}  // namespace copy_platform

std::string copy_new_file_at(int src_dir, const std::string& src_name, int dst_dir,
                             const std::string& dst_name, const std::optional<Owner>& owner,
                             std::uint64_t max_bytes, const std::string& src_shown,
                             const std::string& dst_shown) {
  try {
    if (src_name.empty() || src_name.find('/') != std::string::npos || dst_name.empty() ||
        dst_name.find('/') != std::string::npos) {
      throw Refused{"not a file name"};
    }
    struct stat s;
    if (fstatat(src_dir, src_name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) refuse_errno(errno);
    check_file_copy(s, nullptr);
    struct stat ist;
    Fd in = open_source(src_dir, src_name.c_str(), O_NOFOLLOW, s, ist);
    Budget budget;
    budget.cap = budget.left = max_bytes;
    write_file(in.get(), ist, dst_dir, dst_name.c_str(), nullptr, budget, false,
               owner ? &*owner : nullptr);
    return "";
  } catch (const Refused& r) {
    return "copy of " + src_shown + " to " + dst_shown + " failed: " + r.reason;
  } catch (const Stopped& s) {
    return "copy of " + src_shown + " to " + dst_shown + " failed: " + s.reason;
  }
}

int stamp_copy(int fd, const struct stat& src, const std::optional<Owner>& owner) {
  return stamp_open(fd, src, false, nullptr, owner ? &*owner : nullptr);
}

void copy_file(const std::string& src, const std::string& dst) {
  try {
    struct stat s;
    if (stat(src.c_str(), &s) != 0) refuse_errno(errno);
    std::filesystem::path d(dst);
    std::string parent = d.parent_path().string();
    std::string leaf = d.filename().string();
    if (leaf.empty() || leaf == "." || leaf == "..") throw Refused{"not a file name"};
    Fd dir = open_directory(AT_FDCWD, parent.empty() ? "." : parent.c_str(), 0);
    if (!dir) refuse_errno(errno);
    struct stat existing;
    bool taken = status_at(dir.get(), leaf.c_str(), existing);
    check_file_copy(s, taken ? &existing : nullptr);
    struct stat ist;
    Fd in = open_source(AT_FDCWD, src.c_str(), 0, s, ist);
    Budget unlimited;
    write_file(in.get(), ist, dir.get(), leaf.c_str(), taken ? &existing : nullptr, unlimited,
               true);
  } catch (const Refused& r) {
    throw std::runtime_error("copy of " + src + " to " + dst + " failed: " + r.reason);
  } catch (const Stopped& s) {
    throw std::runtime_error("copy of " + src + " to " + dst + " stopped: " + s.reason);
  }
}

TreeResult copy_tree_at(int src_dir, int dst_dir, const std::string& dst_name, TreeMode mode,
                        const TreeOptions& options, const std::string& src_shown,
                        const std::string& dst_shown) {
  return TreeCopy(src_shown, dst_shown, mode, options).run(src_dir, dst_dir, dst_name);
}

void copy_tree(const std::string& src, const std::string& dst, TreeMode mode) {
  auto whole = [&](const std::string& reason) {
    return std::runtime_error("copy of " + src + " to " + dst + " failed: " + reason);
  };
  Fd top = open_directory(AT_FDCWD, src.c_str(), 0);
  if (!top) throw whole(std::generic_category().message(errno));
  std::filesystem::path d(dst);
  std::filesystem::path parent = d.parent_path();
  // The parents are resolved as the path names them; below them nothing is followed.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) throw whole(ec.message());
  }
  Fd dir = open_directory(AT_FDCWD, parent.empty() ? "." : parent.c_str(), 0);
  if (!dir) throw whole(std::generic_category().message(errno));
  TreeResult r = copy_tree_at(top.get(), dir.get(), d.filename().string(), mode, TreeOptions{},
                              src, dst);
  if (r.end != TreeEnd::complete) throw std::runtime_error(r.error);
}

}  // namespace watchdog
