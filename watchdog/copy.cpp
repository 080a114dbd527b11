#include "watchdog/copy.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "watchdog/copy_platform.h"

namespace watchdog {

namespace {

// How many levels of a tree walk keep their two directory descriptors open. Deeper levels
// are closed on the way down and found again through ".." on the way up, so a tree of any
// depth costs at most 2 * OPEN_LEVELS descriptors.
constexpr std::size_t OPEN_LEVELS = 64;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Why one entry could not be copied; caught by the walk, or turned into the file copy's
// error.
struct Refused {
  std::string reason;
};

[[noreturn]] void refuse_errno(int err) { throw Refused{std::generic_category().message(err)}; }

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The permission bits that `dst` may take from `src`. The copy belongs to root, not to the
// source's owner, so a set-id bit would turn a program the user wrote into one that runs
// with root's (or the copy's group's) rights; such a bit is kept only where the copy has
// the source's owner or group anyway.
mode_t permission_bits(const struct stat& src, const struct stat& dst) {
  mode_t bits = src.st_mode & 07777;
  if (src.st_uid != dst.st_uid) bits &= ~S_ISUID;
  if (src.st_gid != dst.st_gid) bits &= ~S_ISGID;
  return bits;
}

// Times, then permission bits, then flags: the order in which the earlier steps cannot
// undo the later ones (flags such as immutable last of all).
// `known` is the destination's status when the caller has it already.
int stamp_open(int fd, const struct stat& src, const struct stat* known = nullptr) {
  struct stat now;
  if (known) {
    now = *known;
  } else if (fstat(fd, &now) != 0) {
    return errno;
  }
  struct timespec times[2];
  copy_platform::times_of(src, times);
  if (futimens(fd, times) != 0) return errno;
  if (fchmod(fd, permission_bits(src, now)) != 0) return errno;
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

// Writes the open source `in` (status `ist`) onto `name` in `dirfd`, where `existing` was
// found (nullptr: nothing was, and nothing may be by the time the file is created).
void write_file(int in, const struct stat& ist, int dirfd, const char* name,
                const struct stat* existing) {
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
    out.reset(openat(dirfd, name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!out) refuse_errno(errno);
    if (fstat(out.get(), &now) != 0) refuse_errno(errno);
    if (!S_ISREG(now.st_mode) || !same_inode(now, *existing) || now.st_nlink > 1) {
      throw Refused{"destination changed during the copy"};
    }
    known = true;
    if (ftruncate(out.get(), 0) != 0) refuse_errno(errno);
  }
  // No further than the size at open: a file that its owner keeps appending to would
  // otherwise hold the copy for as long as the writing goes on and fill the volume.
  if (!filled) {
    if (int err = copy_platform::copy_bytes(in, out.get(), ist.st_size)) refuse_errno(err);
  }
  if (int err = stamp_open(out.get(), ist, known ? &now : nullptr)) refuse_errno(err);
}

// Status of `name` in `dirfd`, not followed. False when nothing stands there.
bool status_at(int dirfd, const char* name, struct stat& st) {
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  refuse_errno(errno);
}

// The entry names of the open directory `fd`, "." and ".." left out.
std::vector<std::string> list_names(int fd) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) refuse_errno(errno);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(copy), closedir);
  if (!dir) {
    int err = errno;
    ::close(copy);
    refuse_errno(err);
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = readdir(dir.get());
    if (!e) break;
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  if (errno) refuse_errno(errno);
  return names;
}

Fd open_directory(int dirfd, const char* name, int nofollow) {
  return Fd(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC | nofollow));
}

// Creates or, when merging, takes the destination directory `name` in `dirfd`. It is made
// with mode 0700, so that nobody can put entries into it while it fills; it gets its
// source's bits once its entries are in.
Fd make_directory(int dirfd, const char* name, TreeMode mode) {
  if (mkdirat(dirfd, name, 0700) != 0 && (errno != EEXIST || mode == TreeMode::fresh)) {
    refuse_errno(errno);
  }
  Fd dir = open_directory(dirfd, name, O_NOFOLLOW);
  if (!dir) {
    if (errno == ELOOP || errno == ENOTDIR) throw Refused{"destination is not a directory"};
    refuse_errno(errno);
  }
  return dir;
}

struct Failure {
  std::string src, dst, reason;
};

// One directory of the walk.
struct Level {
  std::string name;  // its entry name in the level above; empty at the top
  Fd src, dst;       // closed while the walk is more than OPEN_LEVELS below
  struct stat src_st;
  struct stat dst_st;
  std::vector<std::string> names;
  std::size_t next = 0;
};

class TreeCopy {
 public:
  TreeCopy(std::string src, std::string dst, TreeMode mode)
      : src_root_(std::move(src)), dst_root_(std::move(dst)), mode_(mode) {}

  void run() {
    Level top;
    top.src = open_directory(AT_FDCWD, src_root_.c_str(), 0);
    if (!top.src) fail_whole(std::generic_category().message(errno));
    try {
      if (fstat(top.src.get(), &top.src_st) != 0) refuse_errno(errno);
      top.names = list_names(top.src.get());
      top.dst = open_top_destination();
      if (fstat(top.dst.get(), &top.dst_st) != 0) refuse_errno(errno);
    } catch (const Refused& r) {
      fail_whole(r.reason);
    }
    levels_.push_back(std::move(top));
    walk();
    if (!failures_.empty()) {
      std::string text = "copy of " + src_root_ + " to " + dst_root_ + " failed for " +
                         std::to_string(failures_.size()) +
                         (failures_.size() == 1 ? " entry: " : " entries: ");
      for (std::size_t i = 0; i < failures_.size(); ++i) {
        if (i) text += "; ";
        text += failures_[i].src + " -> " + failures_[i].dst + ": " + failures_[i].reason;
      }
      throw std::runtime_error(text);
    }
  }

 private:
  [[noreturn]] void fail_whole(const std::string& reason) {
    throw std::runtime_error("copy of " + src_root_ + " to " + dst_root_ + " failed: " + reason);
  }

  Fd open_top_destination() {
    std::filesystem::path dst(dst_root_);
    std::filesystem::path parent = dst.parent_path();
    std::string leaf = dst.filename().string();
    if (leaf.empty() || leaf == "." || leaf == "..") throw Refused{"not a directory name"};
    // The parents are resolved as the path names them; below them nothing is followed.
    if (!parent.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(parent, ec);
      if (ec) throw Refused{ec.message()};
    }
    Fd dir = open_directory(AT_FDCWD, parent.empty() ? "." : parent.c_str(), 0);
    if (!dir) refuse_errno(errno);
    struct stat st;
    if (status_at(dir.get(), leaf.c_str(), st)) {
      if (mode_ == TreeMode::fresh) throw Refused{"destination exists"};
      if (!S_ISDIR(st.st_mode)) throw Refused{"destination is not a directory"};
    }
    return make_directory(dir.get(), leaf.c_str(), mode_);
  }

  std::string path_of(std::string_view root, std::string_view name) const {
    std::string p(root);
    for (std::size_t i = 1; i < levels_.size(); ++i) (p += '/') += levels_[i].name;
    if (!name.empty()) (p += '/') += name;
    return p;
  }

  void record(std::string_view name, std::string reason) {
    failures_.push_back({path_of(src_root_, name), path_of(dst_root_, name), std::move(reason)});
  }

  void walk() {
    while (!levels_.empty()) {
      Level& level = levels_.back();
      if (level.next < level.names.size()) {
        std::string name = level.names[level.next++];
        try {
          copy_entry(level, name);
        } catch (const Refused& r) {
          record(name, r.reason);
        }
        continue;
      }
      if (int err = stamp_open(level.dst.get(), level.src_st)) {
        record("", std::generic_category().message(err));
      }
      leave();
    }
  }

  void copy_entry(Level& level, const std::string& name) {
    struct stat s;
    if (fstatat(level.src.get(), name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) refuse_errno(errno);
    struct stat d;
    bool taken = status_at(level.dst.get(), name.c_str(), d);
    if (taken && mode_ == TreeMode::fresh) throw Refused{"destination exists"};
    if (S_ISLNK(s.st_mode)) {
      if (taken) throw Refused{"destination exists"};
      copy_link(level, name, s);
    } else if (S_ISDIR(s.st_mode)) {
      if (taken && S_ISLNK(d.st_mode)) throw Refused{"destination is a symbolic link"};
      if (taken && !S_ISDIR(d.st_mode)) throw Refused{"destination is not a directory"};
      enter(level, name, s);
    } else {
      check_file_copy(s, taken ? &d : nullptr);
      struct stat ist;
      Fd in = open_source(level.src.get(), name.c_str(), O_NOFOLLOW, s, ist);
      write_file(in.get(), ist, level.dst.get(), name.c_str(), taken ? &d : nullptr);
    }
  }

  void copy_link(Level& level, const std::string& name, const struct stat& s) {
    std::string target(static_cast<std::size_t>(s.st_size > 0 ? s.st_size : 255) + 1, '\0');
    for (;;) {
      ssize_t n = readlinkat(level.src.get(), name.c_str(), target.data(), target.size());
      if (n < 0) refuse_errno(errno);
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);  // the link grew since it was examined
    }
    if (symlinkat(target.c_str(), level.dst.get(), name.c_str()) != 0) refuse_errno(errno);
    if (int err = copy_platform::stamp_link(level.dst.get(), name.c_str(), s)) refuse_errno(err);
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
    child.names = list_names(child.src.get());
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

  static Fd reopen_parent(int child, const struct stat& expected) {
    Fd up = open_directory(child, "..", 0);
    struct stat st;
    if (!up || fstat(up.get(), &st) != 0 || !same_inode(st, expected)) return Fd();
    return up;
  }

  std::string src_root_, dst_root_;
  TreeMode mode_;
  std::vector<Level> levels_;
  std::vector<Failure> failures_;
};

}  // namespace

namespace copy_platform {

int copy_bytes_plain(int in, int out, off_t limit) {
  // One buffer for the thread's every file: a tree copy writes thousands of them.
  static thread_local std::vector<char> buf(256 * 1024);
  while (limit > 0) {
    std::size_t want =
        static_cast<std::size_t>(std::min<off_t>(limit, static_cast<off_t>(buf.size())));
    ssize_t n = read(in, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    limit -= n;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
  }
  return 0;
}

}  // namespace copy_platform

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
    write_file(in.get(), ist, dir.get(), leaf.c_str(), taken ? &existing : nullptr);
  } catch (const Refused& r) {
    throw std::runtime_error("copy of " + src + " to " + dst + " failed: " + r.reason);
  }
}

void copy_tree(const std::string& src, const std::string& dst, TreeMode mode) {
  TreeCopy(src, dst, mode).run();
}

}  // namespace watchdog
