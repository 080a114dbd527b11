#include "watchdog/bundle_jobs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>

#include "process/fd.h"
#include "watchdog/backup_common.h"
#include "watchdog/backups.h"
#include "watchdog/copy.h"
#include "watchdog/copy_platform.h"
#include "watchdog/layout.h"
#include "watchdog/log.h"
#include "watchdog/owners_record.h"
#include "watchdog/remove_tree.h"
#include "watchdog/restore_staging.h"
#include "watchdog/restored_locks.h"
#include "watchdog/service.h"
#include "watchdog/signed_bundle.h"
#include "watchdog/verify_bundle.h"

namespace watchdog {

namespace {

using process::Fd;

// The whole-job bound of a job of the bundle worker. A copy at the caps (copy.h) takes
// about a minute on a slow disk and a real bundle well under a second; a file system that
// answers so slowly that a copy outlives this is its owner's doing, and the copy is given
// up (it stops at its next entry, leaving nothing in place) and tried again later.
constexpr auto BUNDLE_JOB_DEADLINE = std::chrono::minutes(10);
constexpr std::string_view OVERDUE = " did not finish within 10 minutes";
// The deepest program path inside the bundle that a restore puts back, in components. A
// helper's program in a nested bundle (Contents/Library/LoginItems/H.app/Contents/MacOS/H)
// has seven.
constexpr std::size_t MAX_PROGRAM_DEPTH = 32;
// Besides the agent's program, what a bundle cannot be opened without.
constexpr std::string_view BUNDLE_INFO = "Contents/Info.plist";

bool later(const struct stat& a, const struct stat& b) {
  struct timespec ta[2], tb[2];
  copy_platform::times_of(a, ta);
  copy_platform::times_of(b, tb);
  if (ta[1].tv_sec != tb[1].tv_sec) return ta[1].tv_sec > tb[1].tv_sec;
  return ta[1].tv_nsec > tb[1].tv_nsec;
}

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
std::string first_copy(int top, int restore_dir, const std::string& name, const std::string& bundle,
                       const std::string& backup, const struct stat& top_st,
                       const JobControl& control, const Deadline& deadline) {
  const std::string partial = "." + name + ".partial";
  const std::string partial_path = split_path(backup).first + "/" + partial;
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
  if (int err =
          copy_platform::rename_new(restore_dir, partial.c_str(), restore_dir, name.c_str())) {
    remove_tree_at(restore_dir, partial, partial_path, std::nullopt);
    return "copy of " + bundle + " to " + backup + " failed: " + rename_error(err);
  }
  return with_record(r.error, record_error, bundle, backup);
}

// A merge marks the backup out of date before it writes anything, and takes the marks
// away only once its walk is over: a merge cut short (the daemon stopped, the deadline
// passed) is done again by the next refresh. The marks are the record's successor, begun
// empty (see refresh_bundle), and a modification time of zero at the top, older than any
// bundle's. The time alone would not last: every entry that the walk adds directly at the
// top sets the top's time to now, newer than the bundle's, and the backup would pass for
// current. A merge that the caps refuse leaves the backup as it was, current for its
// restores.
std::string merge(int top, int restore_dir, const std::string& name, const std::string& bundle,
                  const std::string& backup, const struct stat& top_st, const JobControl& control,
                  const Deadline& deadline) {
  TreeOptions options = options_for(control, deadline);
  options.before_writing = [restore_dir, &name]() -> std::string {
    if (std::string e = begin_owners(restore_dir, name); !e.empty()) return e;
    struct timespec out_of_date[2] = {{0, UTIME_OMIT}, {0, 0}};
    if (utimensat(restore_dir, name.c_str(), out_of_date, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno_text(errno);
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

// A refresh's outcome that is at most a failure.
RefreshOutcome outcome_of(std::string failure) {
  RefreshOutcome out;
  out.failure = std::move(failure);
  return out;
}

// The bundle's part of a refresh, on the bundle worker. Answers what to log.
// The bundle's top is opened without following a link: a link in its place, to whatever
// directory, is never copied from (the restore deals with it). Neither is a bundle that is
// itself another file system's root. With the signature check on, what follows is
// signed_bundle.h's; `program` is the agent's program below the top, or "".
RefreshOutcome refresh_bundle(const std::string& bundle, const std::string& program,
                              JobControl& control, const Deadline& deadline) {
  const std::string backup = backup_of(bundle);
  auto [parent_path, name] = split_path(bundle);
  Fd parent = open_directory(parent_path);
  if (!parent) return {};
  struct stat top_st, parent_st;
  if (copy_platform::entry_status(parent.get(), name.c_str(), top_st) != 0 ||
      !S_ISDIR(top_st.st_mode) || fstat(parent.get(), &parent_st) != 0) {
    return {};
  }
  if (top_st.st_dev != parent_st.st_dev) {
    return outcome_of("copy of " + bundle + " to " + backup +
                      " failed: on another file system, not entered");
  }
  Fd top(openat(parent.get(), name.c_str(),
                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!top || fstat(top.get(), &top_st) != 0) return {};
  Fd restore_dir = open_directory(layout().path(RESTORE_DIR));
  if (!restore_dir) {
    return outcome_of("copy of " + bundle + " to " + backup + " failed: " + errno_text(errno));
  }
  if (signature_check_on()) {
    return refresh_signed_bundle(
        {parent.get(), parent_path, name, top.get(), top_st, restore_dir.get(), bundle, backup},
        program, options_for(control, deadline), control.copying);
  }
  struct stat copy, record;
  const bool have = fstatat(restore_dir.get(), name.c_str(), &copy, AT_SYMLINK_NOFOLLOW) == 0;
  // A backup without a whole record of its owners (made before there were records, or whose
  // record could not be written, or was still being written when the daemon stopped, or
  // whose merge was cut short: the record's successor is left) is merged once more,
  // whatever the times, to make one.
  const bool recorded =
      have &&
      fstatat(restore_dir.get(), owners_name(name).c_str(), &record, AT_SYMLINK_NOFOLLOW) == 0 &&
      fstatat(restore_dir.get(), owners_successor(name).c_str(), &record, AT_SYMLINK_NOFOLLOW) != 0;
  if (have && recorded && !later(top_st, copy)) return {};
  if (capped_top.is(top_st)) return {};
  control.copying = true;
  return outcome_of(
      have ? merge(top.get(), restore_dir.get(), name, bundle, backup, top_st, control, deadline)
           : first_copy(top.get(), restore_dir.get(), name, bundle, backup, top_st, control,
                        deadline));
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

// The agent's program as a path below the bundle's top; "" when it lies elsewhere.
std::string program_below(const std::string& bundle, const std::optional<std::string>& program) {
  const std::string prefix = bundle + "/";
  if (!program || program->rfind(prefix, 0) != 0) return "";
  const std::vector<std::string> parts = components(program->substr(prefix.size()));
  return joined(parts, parts.size());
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
  if (!src.back() ||
      fstatat(src.back().get(), parts[leaf].c_str(), &file_st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(file_st.st_mode)) {
    return {};
  }
  // The bundle's directories as far as they go.
  Fd dst(fcntl(top, F_DUPFD_CLOEXEC, 0));
  if (!dst) return failed(errno_text(errno));
  std::size_t missing = 0;
  for (; missing < leaf; ++missing) {
    Fd next(openat(dst.get(), parts[missing].c_str(),
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!next && errno == ENOENT) break;
    if (!next) {
      const int err = errno;
      return failed(
          bundle + "/" + joined(parts, missing + 1) + ": " +
          (err == ELOOP || err == ENOTDIR ? std::string("not a directory") : errno_text(err)));
    }
    dst = std::move(next);
  }
  if (missing == leaf) {
    // Whatever came to the file's name meanwhile stays.
    struct stat there;
    if (fstatat(dst.get(), parts[leaf].c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) return {};
    if (errno != ENOENT) return failed(errno_text(errno));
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
      error = errno_text(errno);
      break;
    }
    Fd dir(
        openat(into, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!dir) error = errno_text(errno);
    into = dir.get();
    made.push_back(std::move(dir));
  }
  std::string copy_error;
  Fd file;  // kept to lock once in place
  if (error.empty()) {
    copy_error = copy_new_file_at(src.back().get(), parts[leaf], into, parts[leaf],
                                  owner_in(owners, rel), MAX_TREE_BYTES, from, shown);
    if (!copy_error.empty()) error = "-";
    if (error.empty() && locks_in(owners, rel)) {
      file = Fd(copy_platform::open_entry(into, parts[leaf].c_str()));
    }
  }
  for (std::size_t i = made.size(); i-- > 0 && error.empty();) {
    const std::size_t at = missing + i;
    if (int err = stamp_copy(made[i].get(), src_st[at], owner_in(owners, joined(parts, at + 1)))) {
      error = errno_text(err);
    }
  }
  int relock = 0;
  if (error.empty()) {
    int err = 0;
    relock = with_lock_lifted(dst.get(), [&] {
      err = copy_platform::rename_new(staging.fd.get(), parts[missing].c_str(), dst.get(),
                                      parts[missing].c_str());
    });
    if (err) error = rename_error(err);
  }
  // In place: the locks its owner had set go back on, the file's and those of the
  // directories made for it.
  std::string lock_error;
  if (error.empty()) {
    auto lock = [&](int fd, const std::string& path) {
      const unsigned locks = locks_in(owners, path);
      if (!locks || !lock_error.empty()) return;
      if (int err = fd < 0 ? EBADF : copy_platform::set_lock_flags(fd, locks)) {
        lock_error = bundle + ": cannot lock " + path + ": " + errno_text(err);
      }
    };
    lock(file.get(), rel);
    for (std::size_t i = made.size(); i-- > 0;) lock(made[i].get(), joined(parts, missing + i + 1));
  }
  if (lock_error.empty() && relock) {
    lock_error = bundle + ": cannot lock " + (missing ? joined(parts, missing) : "its top") +
                 " again: " + errno_text(relock);
  }
  made.clear();
  staging.discard(parent);
  if (!copy_error.empty()) return {false, copy_error};
  if (!error.empty()) return failed(error);
  return {true, lock_error};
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
  // Named, not bound: the lambdas below capture them.
  const auto split = split_path(bundle);
  const std::string& parent_path = split.first;
  const std::string& name = split.second;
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
    int unlinked = 0;
    with_lock_lifted(parent.get(), [&] {
      if (unlinkat(parent.get(), name.c_str(), 0) != 0 && errno != ENOENT) unlinked = errno;
    });
    if (unlinked) {
      return failed("cannot remove the symbolic link in its place: " + errno_text(unlinked));
    }
  } else if (err == 0) {
    return failed("destination exists");
  }
  Fd source = open_directory(backup);
  if (!source) return failed(errno_text(errno));
  Owners owners;
  if (Fd restore_dir = open_directory(layout().path(RESTORE_DIR))) {
    owners = read_owners(restore_dir.get(), name);
  }
  Staging staging;
  if (std::string e = make_staging(parent.get(), parent_path, staging); !e.empty())
    return failed(e);
  TreeOptions options = options_for(control, deadline);
  options.owner_of = [&owners](const std::string& path) { return owner_in(owners, path); };
  TreeResult r =
      copy_tree_at(source.get(), staging.fd.get(), name, TreeMode::fresh, options, backup, bundle);
  if (r.end == TreeEnd::complete) {
    // The locks its owner had set go back on once it is in place, found by the top's
    // descriptor, which follows it there.
    Fd top(openat(staging.fd.get(), name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    std::vector<StagedLock> locks;
    if (top) locks = staged_locks(top.get(), owners);
    int moved = 0;
    const int relock = with_lock_lifted(parent.get(), [&] {
      moved = copy_platform::rename_new(staging.fd.get(), name.c_str(), parent.get(), name.c_str());
    });
    staging.discard(parent.get());
    if (moved != 0) return failed(rename_error(moved));
    std::string lock_error = lock_in_place(top.get(), locks);
    if (lock_error.empty() && relock) {
      lock_error = "cannot lock " + parent_path + " again: " + errno_text(relock);
    }
    return {{bundle}, lock_error.empty() ? "" : bundle + ": " + lock_error};
  }
  staging.discard(parent.get());
  return {{}, r.error};
}

}  // namespace

void start_bundle_refresh(const std::string& bundle, const std::optional<std::string>& program) {
  Worker& worker = bundle_worker();
  worker.take();
  auto control = std::make_shared<JobControl>();
  auto outcome = std::make_shared<RefreshOutcome>();
  const std::string below = program_below(bundle, program);
  Job job;
  job.work = [bundle, below, control, outcome](const Deadline& deadline) {
    *outcome = refresh_bundle(bundle, below, *control, deadline);
  };
  job.finished = [bundle, control, outcome] {
    if (control->cancelled) return;
    if (!outcome->failure.empty()) log("backup refresh failed: " + outcome->failure);
    if (!outcome->restore_failure.empty()) log("restore failed: " + outcome->restore_failure);
    if (outcome->replaced) note_replaced(bundle);
  };
  job.overdue = [bundle, control] {
    if (control->copying && !control->cancelled) {
      log("backup refresh failed: copy of " + bundle + " to " + backup_of(bundle) +
          std::string(OVERDUE));
    }
  };
  job.deadline = std::chrono::duration_cast<std::chrono::milliseconds>(BUNDLE_JOB_DEADLINE);
  if (worker.start(std::move(job))) current_job = control;
}

void restore_bundle_part(const std::shared_ptr<RestoreCall>& call, const std::string& bundle,
                         const std::vector<std::string>& files, Deadline::Clock::time_point until) {
  Worker& worker = bundle_worker();
  auto left = [until] {
    return std::max(
        std::chrono::milliseconds(0),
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

// Only what the current list names: a file that an update took out of the bundle stays out.
std::vector<std::string> files_kept(const std::string& bundle,
                                    const std::optional<std::string>& program) {
  std::vector<std::string> out;
  if (std::string below = program_below(bundle, program); !below.empty()) out.push_back(below);
  if (out.empty() || out.front() != BUNDLE_INFO) out.emplace_back(BUNDLE_INFO);
  return out;
}

void stop_bundle_work() {
  if (current_job) current_job->cancelled = true;
  bundle_worker().wait_and_take(BUNDLE_WAIT);
}

}  // namespace watchdog
