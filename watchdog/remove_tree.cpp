#include "watchdog/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "watchdog/copy_platform.h"

namespace watchdog {
namespace {

std::string describe(int err) {
  return std::string(std::strerror(err)) + " (errno " + std::to_string(err) + ")";
}

}  // namespace

std::optional<std::string> remove_tree(const std::string& path) {
  std::size_t slash = path.rfind('/');
  std::string parent_path = slash == 0 ? "/" : path.substr(0, slash);
  int parent = open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    if (errno == ENOENT) return std::nullopt;
    return describe(errno) + ": " + parent_path;
  }
  std::optional<std::string> failure =
      remove_tree_at(parent, path.substr(slash + 1), path, std::nullopt);
  close(parent);
  return failure;
}

// Without recursion: one
// directory is open at a time, reached from its parent by name and left through "..",
// which must lead back to the directory it came from. Holding two or three descriptors
// and a name per level, it copes with any depth. Answers the first failure, or nullopt
// when the tree is gone (or never was).
std::optional<std::string> remove_tree_at(int parent, const std::string& base,
                                          const std::string& path,
                                          std::optional<std::pair<dev_t, ino_t>> expected) {
  int top = openat(parent, base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (top < 0) {
    int err = errno;
    struct stat st;
    bool link = fstatat(parent, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
    if (err == ENOENT) return std::nullopt;
    if (link) return std::string("a symbolic link stands in place of the directory");
    return describe(err);
  }

  struct Level {
    std::string name;  // within the level above; empty for the top
    dev_t dev;
    ino_t ino;
  };
  std::vector<Level> levels;
  auto where = [&](const std::string& name) {
    std::string p = path;
    for (std::size_t i = 1; i < levels.size(); ++i) p += "/" + levels[i].name;
    return name.empty() ? p : p + "/" + name;
  };

  struct stat st;
  if (fstat(top, &st) != 0 ||
      (expected && (st.st_dev != expected->first || st.st_ino != expected->second))) {
    int err = expected ? ESTALE : errno;
    close(top);
    return describe(err) + ": " + path;
  }
  levels.push_back({"", st.st_dev, st.st_ino});
  // A locked directory can neither lose its entries nor be removed; so, below, for every
  // directory as it is entered, and every other entry before it is unlinked.
  if (int err = copy_platform::unlock(top)) {
    close(top);
    return describe(err) + ": " + path;
  }
  DIR* dir = fdopendir(top);
  if (dir == nullptr) {
    int err = errno;
    close(top);
    return describe(err) + ": " + path;
  }

  std::optional<std::string> failure;
  while (!failure) {
    int fd = dirfd(dir);
    std::string subdir;
    errno = 0;
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat es;
        is_dir = fstatat(fd, name.c_str(), &es, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(es.st_mode);
      }
      if (is_dir) {
        subdir = name;
        break;
      }
      if (int err = copy_platform::unlock_at(fd, name.c_str())) {
        failure = describe(err) + ": " + where(name);
        break;
      }
      if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        failure = describe(errno) + ": " + where(name);
        break;
      }
      errno = 0;
    }
    if (failure) break;
    if (subdir.empty() && errno != 0) {
      failure = describe(errno) + ": " + where("");
      break;
    }

    if (!subdir.empty()) {
      // Another file system mounted inside the tree is not ours to empty, and is not even
      // opened: it may be one that never answers (a bundle taken out of its place whole).
      struct stat ms;
      if (copy_platform::entry_status(fd, subdir.c_str(), ms) == 0 &&
          ms.st_dev != levels.front().dev) {
        failure = describe(EXDEV) + ": " + where(subdir);
        break;
      }
      int child = openat(fd, subdir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      struct stat cs;
      if (child < 0 || fstat(child, &cs) != 0) {
        failure = describe(errno) + ": " + where(subdir);
        if (child >= 0) close(child);
        break;
      }
      // Another file system mounted inside the tree is not ours to empty.
      if (cs.st_dev != levels.front().dev) {
        close(child);
        failure = describe(EXDEV) + ": " + where(subdir);
        break;
      }
      if (int err = copy_platform::unlock(child)) {
        close(child);
        failure = describe(err) + ": " + where(subdir);
        break;
      }
      DIR* next = fdopendir(child);
      if (next == nullptr) {
        failure = describe(errno) + ": " + where(subdir);
        close(child);
        break;
      }
      closedir(dir);
      dir = next;
      levels.push_back({subdir, cs.st_dev, cs.st_ino});
      continue;
    }

    // This directory is empty now.
    if (levels.size() == 1) {
      closedir(dir);
      dir = nullptr;
      if (unlinkat(parent, base.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        failure = describe(errno) + ": " + path;
      }
      break;
    }
    int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat us;
    const Level& above = levels[levels.size() - 2];
    if (up < 0 || fstat(up, &us) != 0 || us.st_dev != above.dev || us.st_ino != above.ino) {
      // The directory was moved while it was being emptied: stop rather than guess.
      failure = (up < 0 ? describe(errno) : describe(ESTALE)) + ": " + where("..");
      if (up >= 0) close(up);
      break;
    }
    DIR* next = fdopendir(up);
    if (next == nullptr) {
      failure = describe(errno) + ": " + where("..");
      close(up);
      break;
    }
    closedir(dir);
    dir = next;
    std::string emptied = levels.back().name;
    levels.pop_back();
    if (unlinkat(dirfd(dir), emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      failure = describe(errno) + ": " + where(emptied);
    }
  }
  if (dir != nullptr) closedir(dir);
  return failure;
}

}  // namespace watchdog
