#include "watchdog/backups.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "process/fd.h"
#include "watchdog/bundle.h"
#include "watchdog/copy.h"
#include "watchdog/copy_platform.h"
#include "watchdog/layout.h"
#include "watchdog/log.h"
#include "watchdog/plist.h"
#include "watchdog/remove_tree.h"
#include "watchdog/service.h"
#include "watchdog/worker.h"

namespace watchdog {

namespace {

constexpr std::string_view BUNDLE_MARKER = ".app/";
constexpr mode_t RESTORED_PLIST_MODE = 0644;
constexpr std::string_view TAMPER_KIND = "app.removed";

// The whole-job bound of a job of the bundle worker. A copy at the caps (copy.h) takes
// about a minute on a slow disk and a real bundle well under a second; a file system that
// answers so slowly that a copy outlives this is its owner's doing, and the copy is given
// up (it stops at its next entry, leaving nothing in place) and tried again later.
constexpr auto BUNDLE_JOB_DEADLINE = std::chrono::minutes(10);
constexpr std::string_view OVERDUE = " did not finish within 10 minutes";

// Where a restore stages the bundle: a directory made under this prefix and a random part
// beside the bundle's place, which nobody can predict or take first.
constexpr std::string_view STAGING_PREFIX = ".morrowfen-restore-";
// Which staging directories a restore made and has not removed yet, in root's own backup
// tree: each by its device, inode, directory and name, so that one a daemon stopped in the
// middle left is removed by the next restore, and nothing else ever is. The name cannot be
// an item's (those end in ".plist" or ".app").
constexpr std::string_view STAGING_RECORD = ".staging";
// Beside a bundle's backup, the owner and group of each of its entries as the copies found
// them, by path below the bundle's top: ".{name}.owners". The backup's entries are all
// root's, which keeps the tree out of its owner's reach whatever the modes of the
// directories above it; what a restore gives back is kept here instead, in a file of mode
// 0600 that only root can change. The name cannot be an item's either.
constexpr std::string_view OWNERS_SUFFIX = ".owners";
// A record of MAX_TREE_ENTRIES entries with long names stays far below this.
constexpr long MAX_OWNERS_BYTES = 64L << 20;
// The deepest program path inside the bundle that a restore puts back, in components. A
// helper's program in a nested bundle (Contents/Library/LoginItems/H.app/Contents/MacOS/H)
// has seven.
constexpr std::size_t MAX_PROGRAM_DEPTH = 32;
// Besides the agent's program, what a bundle cannot be opened without.
constexpr std::string_view BUNDLE_INFO = "Contents/Info.plist";

// Status through symbolic links; false for a dangling link or anything that cannot be
// examined, which all count as missing. For the property lists and the backup tree, which
// lie where only root writes.
bool status_of(const std::string& path, struct stat& st) { return stat(path.c_str(), &st) == 0; }

bool exists(const std::string& path) {
  struct stat st;
  return status_of(path, st);
}

bool is_directory(const std::string& path) {
  struct stat st;
  return status_of(path, st) && S_ISDIR(st.st_mode);
}

bool later(const struct stat& a, const struct stat& b) {
  struct timespec ta[2], tb[2];
  copy_platform::times_of(a, ta);
  copy_platform::times_of(b, tb);
  if (ta[1].tv_sec != tb[1].tv_sec) return ta[1].tv_sec > tb[1].tv_sec;
  return ta[1].tv_nsec > tb[1].tv_nsec;
}

std::string describe(int err) { return std::generic_category().message(err); }

using process::Fd;

Fd open_directory(const std::string& path) {
  return Fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
}

// The directory a path lies in and its last component.
std::pair<std::string, std::string> split(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// --- the owners of a bundle's entries ----------------------------------------------------

using Owners = std::unordered_map<std::string, Owner>;

std::string owners_name(const std::string& name) { return "." + name + std::string(OWNERS_SUFFIX); }

// Fields separated by NUL bytes, which no path holds: path, uid, gid. A record that cannot
// be read gives no owners, and what is restored is then root's, as before there was one.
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
  for (std::size_t at; (at = rest.find('\0')) != std::string_view::npos; rest.remove_prefix(at + 1)) {
    fields.push_back(rest.substr(0, at));
  }
  for (std::size_t i = 0; i + 3 <= fields.size(); i += 3) {
    try {
      out[std::string(fields[i])] = {static_cast<uid_t>(std::stoul(std::string(fields[i + 1]))),
                                     static_cast<gid_t>(std::stoul(std::string(fields[i + 2])))};
    } catch (const std::exception&) {
      // Not a number: that entry is left root's.
    }
  }
  return out;
}

// Replaces the record of `name` with `owners`, made whole under a name of its own first.
// Answers "" or the failure.
std::string write_owners(int restore_dir, const std::string& name, const Owners& owners) {
  std::string data;
  for (const auto& [path, owner] : owners) {
    for (const std::string& f : {path, std::to_string(owner.uid), std::to_string(owner.gid)}) {
      data += f;
      data += '\0';
    }
  }
  const std::string record = owners_name(name);
  const std::string tmp = record + ".new";
  unlinkat(restore_dir, tmp.c_str(), 0);
  Fd fd(openat(restore_dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
               0600));
  if (!fd) return "cannot record the owners: " + describe(errno);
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
    return "cannot record the owners: " + describe(err);
  }
  return "";
}

// Mode 0644 for the property list just put back at `path`, never given through a link
// that may have been put in its place since.
void set_restored_mode(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "chmod " + path);
  struct stat st;
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (fchmod(fd, RESTORED_PLIST_MODE) != 0) {
    err = errno;
  }
  close(fd);
  if (err) throw std::system_error(err, std::generic_category(), "chmod " + path);
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The name beside `path` that a property list is put back under until it is whole. Its
// directory is root's alone, so the name need not be unpredictable.
std::string partial_of(const std::string& path) {
  auto [dir, base] = split(path);
  return dir + "/." + base + ".partial";
}

// Puts the property list backed up at `backup` back at the free place `path`: made whole
// under a name of its own beside `path`, given its mode, and only then renamed into place,
// never over anything that appeared there meanwhile. A restore cut short (the daemon
// stopped in the middle) so leaves no half-written list at `path`, which would count as
// present and never be restored again; the next restore removes what it left and starts
// over. Failures name `path`, not the temporary name.
void restore_list(const std::string& backup, const std::string& path) {
  const std::string partial = partial_of(path);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    throw std::runtime_error("copy of " + backup + " to " + path + " failed: destination exists");
  }
  try {
    if (unlink(partial.c_str()) != 0 && errno != ENOENT) {
      throw std::system_error(errno, std::generic_category(), "unlink " + partial);
    }
    copy_file(backup, partial);
    set_restored_mode(partial);
    if (int err = copy_platform::rename_new(AT_FDCWD, partial.c_str(), AT_FDCWD, path.c_str())) {
      unlink(partial.c_str());
      throw std::system_error(err, std::generic_category(), "rename to " + path);
    }
  } catch (const std::exception& e) {
    throw std::runtime_error(replace_all(e.what(), partial, path));
  }
}

// --- the bundle's jobs ------------------------------------------------------------------

// What the tick's thread and a bundle job share of that job.
struct JobControl {
  const Deadline::Clock::time_point started = Deadline::Clock::now();
  std::atomic<bool> copying{false};    // past its status calls: writing something
  std::atomic<bool> cancelled{false};  // stop_bundle_work: end at the next entry, say nothing
};

// The last job started on the bundle worker (tick's thread only).
std::shared_ptr<JobControl> current_job;

// What the bundle's jobs keep between them, touched only by the jobs themselves, which
// run one at a time. The top of a bundle whose copy stopped at a cap: its copy is not tried
// again, to stop at the same place a minute later, until that top changes.
struct CappedTop {
  bool set = false;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};

  bool is(const struct stat& st) const {
    struct timespec t[2];
    copy_platform::times_of(st, t);
    return set && st.st_dev == dev && st.st_ino == ino && t[1].tv_sec == mtime.tv_sec &&
           t[1].tv_nsec == mtime.tv_nsec;
  }
  void remember(const struct stat& st) {
    struct timespec t[2];
    copy_platform::times_of(st, t);
    *this = {true, st.st_dev, st.st_ino, t[1]};
  }
};
CappedTop capped_top;

// The copy's stop: the tick gave the job up, or the teardown asked for its end.
TreeOptions options_for(const JobControl& control, const Deadline& deadline) {
  TreeOptions options;
  options.stop = [&control, &deadline]() -> std::string {
    if (control.cancelled.load()) return "the copies are being stopped";
    if (deadline.passed()) return std::string(OVERDUE.substr(1));
    return "";
  };
  return options;
}

// Whether a copy that stopped met a cap rather than its stop.
bool stopped_at_cap(const TreeResult& r, const JobControl& control, const Deadline& deadline) {
  return r.end == TreeEnd::stopped && !control.cancelled.load() && !deadline.passed();
}

// A refresh's copy notes each entry's owner as it takes the entry up.
void note_owners(TreeOptions& options, Owners& seen) {
  options.seen = [&seen](const std::string& path, const struct stat& st) {
    seen[path] = {st.st_uid, st.st_gid};
  };
}

// The copy's failure, else the record's.
std::string with_record(const std::string& copy_error, const std::string& record_error,
                        const std::string& bundle, const std::string& backup) {
  if (!copy_error.empty() || record_error.empty()) return copy_error;
  return "copy of " + bundle + " to " + backup + " failed: " + record_error;
}

// The bundle's first copy is made under a name of its own in the backup tree and takes the
// backup's name once its walk is over: a copy cut short (the daemon stopped in the middle)
// must not stand as the backup. It carries the times the bundle's top had when the copy
// began, so a bundle changed during the copy is newer than its backup, and the next refresh
// merges what changed; a walk that ended with failed entries becomes the backup too, as a
// merge would have left it. The backup tree is root's own: nobody else writes there, and
// what a copy cut short left under the name is removed first.
std::string first_copy(int top, int restore_dir, const std::string& name,
                       const std::string& bundle, const std::string& backup,
                       const struct stat& top_st, const JobControl& control,
                       const Deadline& deadline) {
  const std::string partial = "." + name + ".partial";
  const std::string partial_path = split(backup).first + "/" + partial;
  if (auto e = remove_tree_at(restore_dir, partial, partial_path, std::nullopt)) {
    return "copy of " + bundle + " to " + backup + " failed: cannot remove " + *e;
  }
  // The copy's lines name the backup, which is what the copy makes.
  Owners seen;
  TreeOptions options = options_for(control, deadline);
  note_owners(options, seen);
  TreeResult r = copy_tree_at(top, restore_dir, partial, TreeMode::fresh, options, bundle, backup);
  if (r.end == TreeEnd::refused || r.end == TreeEnd::stopped) {
    remove_tree_at(restore_dir, partial, partial_path, std::nullopt);
    if (stopped_at_cap(r, control, deadline)) capped_top.remember(top_st);
    return r.error;
  }
  // The owners first: a backup that stands has its record (see refresh_bundle).
  const std::string record_error = write_owners(restore_dir, name, seen);
  if (int err = copy_platform::rename_new(restore_dir, partial.c_str(), restore_dir, name.c_str())) {
    remove_tree_at(restore_dir, partial, partial_path, std::nullopt);
    return "copy of " + bundle + " to " + backup + " failed: " + describe(err);
  }
  return with_record(r.error, record_error, bundle, backup);
}

// A merge marks the backup out of date before it writes anything (a modification time of
// zero, older than any bundle's), and its walk stamps it with the bundle's times last: a
// merge cut short is done again by the next refresh. A merge that the caps refuse leaves
// the backup as it was, current for its restores.
std::string merge(int top, int restore_dir, const std::string& name, const std::string& bundle,
                  const std::string& backup, const struct stat& top_st,
                  const JobControl& control, const Deadline& deadline) {
  TreeOptions options = options_for(control, deadline);
  options.before_writing = [restore_dir, &name]() -> std::string {
    struct timespec out_of_date[2] = {{0, UTIME_OMIT}, {0, 0}};
    if (utimensat(restore_dir, name.c_str(), out_of_date, AT_SYMLINK_NOFOLLOW) != 0) {
      return describe(errno);
    }
    return "";
  };
  Owners seen;
  note_owners(options, seen);
  TreeResult r = copy_tree_at(top, restore_dir, name, TreeMode::merge, options, bundle, backup);
  if (stopped_at_cap(r, control, deadline)) capped_top.remember(top_st);
  if (r.end != TreeEnd::complete && r.end != TreeEnd::failed_entries) return r.error;
  // What the bundle no longer has stays in the backup, and so does its owner.
  Owners owners = read_owners(restore_dir, name);
  for (auto& [path, owner] : seen) owners[path] = owner;
  return with_record(r.error, write_owners(restore_dir, name, owners), bundle, backup);
}

// The bundle's part of a refresh, on the bundle worker. Answers the failure to log, or "".
// The bundle's top is opened without following a link: a link in its place, to whatever
// directory, is never copied from (the restore deals with it). Neither is a bundle that is
// itself another file system's root.
std::string refresh_bundle(const std::string& bundle, JobControl& control,
                           const Deadline& deadline) {
  const std::string backup = backup_of(bundle);
  auto [parent_path, name] = split(bundle);
  Fd parent = open_directory(parent_path);
  if (!parent) return "";
  struct stat top_st, parent_st;
  if (copy_platform::entry_status(parent.get(), name.c_str(), top_st) != 0 ||
      !S_ISDIR(top_st.st_mode) || fstat(parent.get(), &parent_st) != 0) {
    return "";
  }
  if (top_st.st_dev != parent_st.st_dev) {
    return "copy of " + bundle + " to " + backup + " failed: on another file system, not entered";
  }
  Fd top(openat(parent.get(), name.c_str(),
                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!top || fstat(top.get(), &top_st) != 0) return "";
  Fd restore_dir = open_directory(layout().path(RESTORE_DIR));
  if (!restore_dir) return "copy of " + bundle + " to " + backup + " failed: " + describe(errno);
  struct stat copy, record;
  const bool have = fstatat(restore_dir.get(), name.c_str(), &copy, AT_SYMLINK_NOFOLLOW) == 0;
  // A backup without a whole record of its owners (made before there were records, or whose
  // record could not be written, or was still being written when the daemon stopped: its
  // temporary name is left) is merged once more, whatever the times, to make one.
  const std::string record_name = owners_name(name);
  const bool recorded =
      have && fstatat(restore_dir.get(), record_name.c_str(), &record, AT_SYMLINK_NOFOLLOW) == 0 &&
      fstatat(restore_dir.get(), (record_name + ".new").c_str(), &record, AT_SYMLINK_NOFOLLOW) != 0;
  if (have && recorded && !later(top_st, copy)) return "";
  if (capped_top.is(top_st)) return "";
  control.copying = true;
  return have ? merge(top.get(), restore_dir.get(), name, bundle, backup, top_st, control, deadline)
              : first_copy(top.get(), restore_dir.get(), name, bundle, backup, top_st, control,
                           deadline);
}

// --- staging a restored bundle ------------------------------------------------------------

struct StagingEntry {
  dev_t dev;
  ino_t ino;
  std::string dir, name;
};

std::string record_path() { return layout().path(RESTORE_DIR) + "/" + std::string(STAGING_RECORD); }

// Fields separated by NUL bytes, which no path holds.
std::vector<StagingEntry> read_record() {
  std::vector<StagingEntry> out;
  auto data = read_plist_file(record_path());  // a small root-owned file, read the same way
  if (!data) return out;
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t at; (at = data->find('\0', start)) != std::string::npos; start = at + 1) {
    fields.push_back(data->substr(start, at - start));
  }
  for (std::size_t i = 0; i + 4 <= fields.size(); i += 4) {
    try {
      out.push_back({static_cast<dev_t>(std::stoull(fields[i])),
                     static_cast<ino_t>(std::stoull(fields[i + 1])), fields[i + 2],
                     fields[i + 3]});
    } catch (const std::exception&) {
      // A record torn by a stop in the middle of its write names nothing that is complete.
    }
  }
  return out;
}

// Replaces the record with `entries`, durably: a staging directory the record does not
// name could never be removed.
bool write_record(const std::vector<StagingEntry>& entries) {
  const std::string path = record_path();
  if (entries.empty()) return unlink(path.c_str()) == 0 || errno == ENOENT;
  std::string data;
  for (const auto& e : entries) {
    for (const std::string& f :
         {std::to_string(e.dev), std::to_string(e.ino), e.dir, e.name}) {
      data += f;
      data += '\0';
    }
  }
  const std::string tmp = path + ".new";
  Fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return false;
  bool ok = write(fd.get(), data.data(), data.size()) == static_cast<ssize_t>(data.size()) &&
            fsync(fd.get()) == 0 && rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(tmp.c_str());
  return ok;
}

// Removes the staging directory `e` with everything in it, if it is still the one the
// daemon made: the same device and inode under the recorded name. An entry recorded before
// its directory was made (inode 0) names at most an empty directory that root made, with
// nothing in it yet: only such a one goes. Answers whether it is gone (or is no longer
// there to be removed).
bool remove_staging(int dir, const StagingEntry& e) {
  struct stat st;
  if (fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (e.ino == 0) {
    if (S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700) {
      unlinkat(dir, e.name.c_str(), AT_REMOVEDIR);  // fails, and leaves it, unless empty
    }
    return true;
  }
  if (!S_ISDIR(st.st_mode) || st.st_dev != e.dev || st.st_ino != e.ino) return true;
  return !remove_tree_at(dir, e.name, e.dir + "/" + e.name, std::pair{e.dev, e.ino});
}

// What restores that the daemon did not live to finish left beside the bundle's place.
void clear_recorded_staging() {
  struct stat st;
  if (lstat(record_path().c_str(), &st) != 0) return;
  std::vector<StagingEntry> kept;
  for (const StagingEntry& e : read_record()) {
    Fd dir = open_directory(e.dir);
    if (dir && !remove_staging(dir.get(), e)) kept.push_back(e);
  }
  write_record(kept);
}

std::string random_name() {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string name(STAGING_PREFIX);
  for (int i = 0; i < 16; ++i) name += ALPHABET[random() % (sizeof ALPHABET - 1)];
  return name;
}

// A directory that only root can enter, made beside the bundle's place under a name that
// nobody could know before it existed. Its name is recorded before it is made, and its
// device and inode before anything is put into it, so that whatever a stop at any point
// leaves, the next restore can tell it as its own.
struct Staging {
  StagingEntry entry;
  Fd fd;

  // Removes what it holds and itself, and its record.
  void discard(int parent) {
    fd = Fd();
    if (remove_staging(parent, entry)) forget();
  }

  void forget() const {
    std::vector<StagingEntry> rest;
    for (const StagingEntry& e : read_record()) {
      if (e.dir != entry.dir || e.name != entry.name) rest.push_back(e);
    }
    write_record(rest);
  }
};

// Answers the error, or "" with `out` ready.
std::string make_staging(int parent, const std::string& parent_path, Staging& out) {
  const std::string unrecorded = "cannot record the directory made in " + parent_path;
  out.entry = {0, 0, parent_path, random_name()};
  std::vector<StagingEntry> entries = read_record();
  entries.push_back(out.entry);
  if (!write_record(entries)) return unrecorded;
  if (mkdirat(parent, out.entry.name.c_str(), 0700) != 0) {
    const int err = errno;
    out.forget();
    return "cannot make a directory in " + parent_path + ": " + describe(err);
  }
  out.fd = Fd(openat(parent, out.entry.name.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  struct stat st;
  if (!out.fd || fstat(out.fd.get(), &st) != 0 || st.st_uid != geteuid()) {
    // Not the directory just made: taken away at once. Nothing of it is touched again.
    out.discard(parent);
    return "cannot open the directory made in " + parent_path;
  }
  out.entry.dev = st.st_dev;
  out.entry.ino = st.st_ino;
  entries.back() = out.entry;
  if (!write_record(entries)) {
    out.discard(parent);
    return unrecorded;
  }
  return "";
}

// What a bundle job put back and its first failure.
struct RestoreOutcome {
  std::vector<std::string> restored;
  std::string error;
};

// The path `rel` below a bundle cut into its components; empty when it is none that a
// restore may follow: "." and ".." would lead elsewhere, and depth costs a descriptor a
// level.
std::vector<std::string> components(const std::string& rel) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    std::string part = rel.substr(start, slash - start);
    if (part == "." || part == "..") return {};
    if (!part.empty()) out.push_back(std::move(part));
    start = slash + 1;
  }
  if (out.size() > MAX_PROGRAM_DEPTH) return {};
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

std::optional<Owner> owner_in(const Owners& owners, const std::string& path) {
  auto it = owners.find(path);
  if (it == owners.end()) return std::nullopt;
  return it->second;
}

// Puts back the file `parts` below the present bundle `top` (the entry `name` of `parent`)
// from the backup's open top `source`. Everything in the bundle is opened relative to the
// directory above it, without following a link: a link that its owner put in the way of a
// directory is never entered, and the file goes where it was. The file, and the directories
// above it that are missing too, are made in a staging directory and moved into the bundle
// in one rename that replaces nothing. Answers whether it was put back, or the failure.
struct FileOutcome {
  bool restored = false;
  std::string error;
};
FileOutcome restore_file(int parent, const std::string& parent_path, int top, int source,
                         const std::vector<std::string>& parts, const std::string& bundle,
                         const std::string& backup, const Owners& owners) {
  const std::string rel = joined(parts, parts.size());
  const std::string shown = bundle + "/" + rel, from = backup + "/" + rel;
  auto failed = [&](const std::string& reason) {
    return FileOutcome{false, "copy of " + from + " to " + shown + " failed: " + reason};
  };
  const std::size_t leaf = parts.size() - 1;
  // The backup's directories down to the file's; a backup without the file has nothing to
  // give back. The tree is root's own.
  std::vector<Fd> src;
  std::vector<struct stat> src_st(parts.size());
  src.emplace_back(fcntl(source, F_DUPFD_CLOEXEC, 0));
  for (std::size_t i = 0; i < leaf; ++i) {
    Fd next(openat(src.back().get(), parts[i].c_str(),
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!next || fstat(next.get(), &src_st[i]) != 0) return {};
    src.push_back(std::move(next));
  }
  struct stat file_st;
  if (!src.back() || fstatat(src.back().get(), parts[leaf].c_str(), &file_st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(file_st.st_mode)) {
    return {};
  }
  // The bundle's directories as far as they go.
  Fd dst(fcntl(top, F_DUPFD_CLOEXEC, 0));
  if (!dst) return failed(describe(errno));
  std::size_t missing = 0;
  for (; missing < leaf; ++missing) {
    Fd next(openat(dst.get(), parts[missing].c_str(),
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!next && errno == ENOENT) break;
    if (!next) {
      const int err = errno;
      return failed(bundle + "/" + joined(parts, missing + 1) + ": " +
                    (err == ELOOP || err == ENOTDIR ? std::string("not a directory") : describe(err)));
    }
    dst = std::move(next);
  }
  if (missing == leaf) {
    // Whatever came to the file's name meanwhile stays.
    struct stat there;
    if (fstatat(dst.get(), parts[leaf].c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) return {};
    if (errno != ENOENT) return failed(describe(errno));
  }
  Staging staging;
  if (std::string e = make_staging(parent, parent_path, staging); !e.empty()) return failed(e);
  // The missing directories, then the file, inside the staging directory, which only root
  // can enter: each is handed to its owner before it is moved into the bundle.
  std::vector<Fd> made;
  std::string error;
  int into = staging.fd.get();
  for (std::size_t i = missing; i < leaf && error.empty(); ++i) {
    if (mkdirat(into, parts[i].c_str(), 0700) != 0) {
      error = describe(errno);
      break;
    }
    Fd dir(openat(into, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!dir) error = describe(errno);
    into = dir.get();
    made.push_back(std::move(dir));
  }
  std::string copy_error;
  if (error.empty()) {
    copy_error = copy_new_file_at(src.back().get(), parts[leaf], into, parts[leaf],
                                  owner_in(owners, rel), MAX_TREE_BYTES, from, shown);
    if (!copy_error.empty()) error = "-";
  }
  for (std::size_t i = made.size(); i-- > 0 && error.empty();) {
    const std::size_t at = missing + i;
    if (int err = stamp_copy(made[i].get(), src_st[at], owner_in(owners, joined(parts, at + 1)))) {
      error = describe(err);
    }
  }
  if (error.empty()) {
    if (int err = copy_platform::rename_new(staging.fd.get(), parts[missing].c_str(), dst.get(),
                                            parts[missing].c_str())) {
      error = err == EEXIST ? "destination exists" : describe(err);
    }
  }
  made.clear();
  staging.discard(parent);
  if (!copy_error.empty()) return {false, copy_error};
  if (!error.empty()) return failed(error);
  return {true, ""};
}

// Whether the file `rel` is missing below the bundle `name` of `parent`, whose top lies on
// `dev`: some component of it is not there. One status call a component, none of them
// following a link or entering another file system (which its owner may have made to never
// answer); a link, anything but a directory above the file, or a status that cannot be had
// counts as present: nothing is done for it.
bool file_missing(int parent, const std::string& name, dev_t dev, const std::string& rel) {
  const std::vector<std::string> parts = components(rel);
  std::string path = name;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    path += "/" + parts[i];
    struct stat st;
    const int err = copy_platform::entry_status(parent, path.c_str(), st);
    if (err == ENOENT) return true;
    if (err != 0) return false;
    if (i + 1 < parts.size() && (!S_ISDIR(st.st_mode) || st.st_dev != dev)) return false;
  }
  return false;
}

// The bundle's part of a restore, on the bundle worker. Only a bundle found missing is put
// back: a place that cannot be examined (a file system there that does not answer, or
// answers with an error) is left for a later tick, since a copy could not take it anyway.
// A symbolic link in the bundle's place is tampering: the link goes (the link itself,
// never what it names) and the bundle comes back. The copy is made in a staging directory
// beside the place and renamed into it without replacing anything, so a copy that fails or
// is cut short leaves nothing in place, and a name that someone else holds beside the
// bundle never stands in the way. Each entry gets back the owner it had when it was backed
// up, through its own descriptor, while it is still in the staging directory.
//
// A bundle that is present gets back those of the files `files` (paths below its top) that
// are missing from it: a status call for each component (see file_missing), and a careful
// look only when one is missing.
RestoreOutcome restore_bundle(const std::string& bundle, const std::string& backup,
                              const std::vector<std::string>& files, JobControl& control,
                              const Deadline& deadline) {
  auto failed = [&](const std::string& reason) {
    return RestoreOutcome{{}, "copy of " + backup + " to " + bundle + " failed: " + reason};
  };
  clear_recorded_staging();
  auto [parent_path, name] = split(bundle);
  Fd parent = open_directory(parent_path);
  if (!parent && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(parent_path, ec);
    parent = open_directory(parent_path);
  }
  if (!parent) return {};
  struct stat st;
  const int err = copy_platform::entry_status(parent.get(), name.c_str(), st);
  if (err == 0 && S_ISDIR(st.st_mode)) {
    RestoreOutcome out;
    struct stat parent_st;
    // A file system mounted over the bundle is its owner's and may never answer.
    if (fstat(parent.get(), &parent_st) != 0 || parent_st.st_dev != st.st_dev) return out;
    std::optional<Fd> top, source;
    Owners owners;
    for (const std::string& rel : files) {
      if (!file_missing(parent.get(), name, st.st_dev, rel)) continue;
      control.copying = true;
      if (!top) {
        top.emplace(openat(parent.get(), name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        source.emplace(open_directory(backup));
        Fd restore_dir = open_directory(layout().path(RESTORE_DIR));
        if (restore_dir) owners = read_owners(restore_dir.get(), name);
      }
      if (!*top || !*source) break;  // gone meanwhile: the next tick looks again
      FileOutcome f = restore_file(parent.get(), parent_path, top->get(), source->get(),
                                   components(rel), bundle, backup, owners);
      if (f.restored) out.restored.push_back(bundle + "/" + rel);
      if (!f.error.empty() && out.error.empty()) out.error = f.error;
    }
    return out;
  }
  if (err != 0 && err != ENOENT) return {};
  control.copying = true;
  if (err == 0 && S_ISLNK(st.st_mode)) {
    if (unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      return failed("cannot remove the symbolic link in its place: " + describe(errno));
    }
  } else if (err == 0) {
    return failed("destination exists");
  }
  Fd source = open_directory(backup);
  if (!source) return failed(describe(errno));
  Owners owners;
  if (Fd restore_dir = open_directory(layout().path(RESTORE_DIR))) {
    owners = read_owners(restore_dir.get(), name);
  }
  Staging staging;
  if (std::string e = make_staging(parent.get(), parent_path, staging); !e.empty()) return failed(e);
  TreeOptions options = options_for(control, deadline);
  options.owner_of = [&owners](const std::string& path) { return owner_in(owners, path); };
  TreeResult r = copy_tree_at(source.get(), staging.fd.get(), name, TreeMode::fresh, options,
                              backup, bundle);
  if (r.end == TreeEnd::complete) {
    int moved = copy_platform::rename_new(staging.fd.get(), name.c_str(), parent.get(), name.c_str());
    staging.discard(parent.get());
    if (moved == 0) return {{bundle}, ""};
    return failed(moved == EEXIST ? "destination exists" : describe(moved));
  }
  staging.discard(parent.get());
  return {{}, r.error};
}

// One call of restore_missing, which its bundle part may outlive.
struct RestoreCall {
  StateDir state_dir;
  std::vector<std::string> restored;
  std::string failure;
  bool returned = false;  // restore_missing has logged and answered
  bool reported = false;
};

// Starts the bundle's part of `call` and waits for it until `until`.
void restore_bundle_part(const std::shared_ptr<RestoreCall>& call, const std::string& bundle,
                         const std::vector<std::string>& files, Deadline::Clock::time_point until) {
  Worker& worker = bundle_worker();
  auto left = [until] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Deadline::Clock::now()));
  };
  // A refresh started by this tick is usually done by now, and its line comes first, as the
  // refresh comes before the restore. A copy is not waited for, nor a job that has already
  // had its wait: one that hangs costs the tick's thread one wait, not one per tick.
  if (worker.busy() && current_job && !current_job->copying &&
      Deadline::Clock::now() - current_job->started < BUNDLE_WAIT) {
    worker.wait_and_take(left());
  }
  if (worker.busy()) return;

  const std::string backup = backup_of(bundle);
  auto control = std::make_shared<JobControl>();
  auto outcome = std::make_shared<RestoreOutcome>();
  Job job;
  job.work = [bundle, backup, files, control, outcome](const Deadline& deadline) {
    *outcome = restore_bundle(bundle, backup, files, *control, deadline);
  };
  job.finished = [call, control, outcome] {
    if (control->cancelled) return;
    if (!call->returned) {
      for (const std::string& path : outcome->restored) call->restored.push_back(path);
      if (!outcome->error.empty()) call->failure = outcome->error;
      return;
    }
    // The call answered before its copy ended; see restore_missing in backups.h.
    if (!outcome->error.empty()) log("restore failed: " + outcome->error);
    for (const std::string& path : outcome->restored) log("restored " + path);
    if (!outcome->restored.empty() && !call->reported) {
      call->reported = true;
      report_tamper(call->state_dir, TAMPER_KIND);
    }
  };
  job.overdue = [bundle, backup, control] {
    if (control->copying && !control->cancelled) {
      log("restore failed: copy of " + backup + " to " + bundle + std::string(OVERDUE));
    }
  };
  job.deadline = std::chrono::duration_cast<std::chrono::milliseconds>(BUNDLE_JOB_DEADLINE);
  if (!worker.start(std::move(job))) return;
  current_job = control;
  worker.wait_and_take(left());
}

// The bundle the agent's property list names and that list's program (its first
// argument), both from the same list: the installed one, else its backup.
struct AgentProgram {
  std::string bundle;
  std::optional<std::string> program;
};

std::optional<AgentProgram> agent_program() {
  const std::string installed = layout().path(SYSTEM_AGENT_PLIST);
  for (const std::string& candidate : {installed, backup_of(installed)}) {
    auto data = read_plist_file(candidate);
    if (!data) continue;
    const std::vector<std::string> args = plist_top_strings(*data, "ProgramArguments");
    for (const std::string& arg : args) {
      std::size_t at = arg.find(BUNDLE_MARKER);
      // Up to and including ".app", without the slash.
      if (at != std::string::npos) return AgentProgram{arg.substr(0, at + BUNDLE_MARKER.size() - 1), args.front()};
    }
  }
  return std::nullopt;
}

// The files below the bundle's top that a restore puts back into a bundle that is present:
// the agent's program when it lies inside the bundle, and the bundle's Info.plist. Only
// what the current list names: a file that an update took out of the bundle stays out.
std::vector<std::string> files_kept(const AgentProgram& agent) {
  std::vector<std::string> out;
  const std::string prefix = agent.bundle + "/";
  if (agent.program && agent.program->rfind(prefix, 0) == 0) {
    std::vector<std::string> parts = components(agent.program->substr(prefix.size()));
    if (!parts.empty()) out.push_back(joined(parts, parts.size()));
  }
  if (out.empty() || out.front() != BUNDLE_INFO) out.emplace_back(BUNDLE_INFO);
  return out;
}

}  // namespace

std::string backup_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return layout().path(RESTORE_DIR) + "/" + std::string(base);
}

std::optional<std::string> app_bundle_path() {
  if (auto agent = agent_program()) return agent->bundle;
  return std::nullopt;
}

void refresh_backups() {
  try {
    std::filesystem::create_directories(layout().path(RESTORE_DIR));
    for (std::string_view item : {SYSTEM_AGENT_PLIST, SYSTEM_WATCHDOG_PLIST}) {
      std::string path = layout().path(item);
      if (exists(path)) copy_file(path, backup_of(path));
    }
    auto bundle = app_bundle_path();
    if (!bundle) return;
    Worker& worker = bundle_worker();
    worker.take();
    auto control = std::make_shared<JobControl>();
    auto failure = std::make_shared<std::string>();
    Job job;
    job.work = [bundle = *bundle, control, failure](const Deadline& deadline) {
      *failure = refresh_bundle(bundle, *control, deadline);
    };
    job.finished = [control, failure] {
      if (!failure->empty() && !control->cancelled) log("backup refresh failed: " + *failure);
    };
    job.overdue = [bundle = *bundle, control] {
      if (control->copying && !control->cancelled) {
        log("backup refresh failed: copy of " + bundle + " to " + backup_of(bundle) +
            std::string(OVERDUE));
      }
    };
    job.deadline = std::chrono::duration_cast<std::chrono::milliseconds>(BUNDLE_JOB_DEADLINE);
    if (worker.start(std::move(job))) current_job = control;
  } catch (const std::exception& e) {
    log(std::string("backup refresh failed: ") + e.what());
  } catch (...) {
    log("backup refresh failed: unknown error");
  }
}

// The one report of a call goes out once its items are known: at the end of this call, or,
// when only a bundle whose copy outlived the wait was to come back, at the end of that copy.
// ensure_agent, which acts on the answer, learns of such a bundle at the next tick, which
// finds it in place.
std::vector<std::string> restore_missing(const StateDir& state_dir) {
  const auto until = Deadline::Clock::now() + BUNDLE_WAIT;
  auto call = std::make_shared<RestoreCall>();
  try {
    call->state_dir = state_dir;
    for (std::string_view item : {SYSTEM_AGENT_PLIST, SYSTEM_WATCHDOG_PLIST}) {
      std::string path = layout().path(item);
      if (exists(path) || !exists(backup_of(path))) continue;
      restore_list(backup_of(path), path);
      call->restored.push_back(path);
    }
    // After the lists, so that an agent's list just put back is the one read.
    if (auto agent = agent_program()) {
      if (is_directory(backup_of(agent->bundle))) {
        restore_bundle_part(call, agent->bundle, files_kept(*agent), until);
      }
    }
  } catch (const std::exception& e) {
    call->failure = e.what();
  } catch (...) {
    call->failure = "unknown error";
  }
  call->returned = true;
  try {
    if (!call->failure.empty()) log("restore failed: " + call->failure);
    if (!call->restored.empty()) {
      for (const std::string& path : call->restored) log("restored " + path);
      call->reported = true;
      report_tamper(state_dir, TAMPER_KIND);
    }
    return call->restored;
  } catch (...) {
    // Only an allocation can fail here; the items are back, the next tick goes on.
    return {};
  }
}

void stop_bundle_work() {
  if (current_job) current_job->cancelled = true;
  bundle_worker().wait_and_take(BUNDLE_WAIT);
}

}  // namespace watchdog
