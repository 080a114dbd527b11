#include "watchdog/signed_bundle.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <utility>
#include <vector>

#include "process/fd.h"
#include "watchdog/backup_common.h"
#include "watchdog/bundle_status.h"
#include "watchdog/copy_platform.h"
#include "watchdog/owners_record.h"
#include "watchdog/remove_tree.h"
#include "watchdog/restore_staging.h"
#include "watchdog/restored_locks.h"
#include "watchdog/verify_bundle.h"

namespace watchdog {

namespace {

using process::Fd;

// What the refreshes keep between them, touched only by the bundle's jobs, which run one at
// a time. Nothing of it is saved: a restarted daemon checks the bundle once more, and
// backs it up once more when it passes.
struct Notes {
  std::string bundle;  // the bundle these are of
  bool judged = false;
  Digest status{};        // the bundle's status at its last check
  std::string verdict;    // what that check found: "" when it passed
  unsigned failures = 0;  // refreshes in a row that found the bundle failing
  // The backup that this process made or checked (its top's device, inode and change time,
  // which tells a directory made anew under a number used before): it passed a check. A
  // backup that is not that one (made by an earlier daemon, or replaced since) has to pass
  // one before it is put back.
  bool backup_known = false;
  dev_t backup_dev = 0;
  ino_t backup_ino = 0;
  struct timespec backup_changed {};
  // The bundle's status when that backup was made from it; none when it was only checked.
  std::optional<Digest> backed_up_status;
  bool told_no_backup = false;  // "nothing to put back" was said for this run of failures
};
Notes notes;

// Whether the backup tree's entry `name` (status `st`) is the backup noted.
bool noted_backup(const struct stat& st) {
  const struct timespec changed = copy_platform::change_time_of(st);
  return notes.backup_known && st.st_dev == notes.backup_dev && st.st_ino == notes.backup_ino &&
         changed.tv_sec == notes.backup_changed.tv_sec &&
         changed.tv_nsec == notes.backup_changed.tv_nsec;
}

void note_backup(const struct stat& st, std::optional<Digest> made_from) {
  notes.backup_known = true;
  notes.backup_dev = st.st_dev;
  notes.backup_ino = st.st_ino;
  notes.backup_changed = copy_platform::change_time_of(st);
  notes.backed_up_status = made_from;
}

// Tick's thread only.
std::vector<std::string> replaced_bundles;

std::string stop_reason(const TreeOptions& options) { return options.stop ? options.stop() : ""; }

bool executable_by_owner(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

// Makes the backup from the bundle, which passed its check in place: a fresh copy under
// .{name}.partial/{name} in the backup tree (the bundle's own name, for the check), checked
// as copied, where nobody but root writes, then swapped with the backup in one step. A copy
// that does not pass leaves the backup as it was. Every copy is whole: a merge would keep
// what an update took out of the bundle, and a backup that holds more than its signature
// seals would never pass. What a whole copy costs: on APFS its files are clones, which
// take no space until one side changes; on Linux, copy_file_range shares blocks only where
// the file system can (btrfs, XFS), and elsewhere (ext4) every byte of the bundle is read
// and written again, with room for two backups while the copy stands beside the old one.
// It is made only for a bundle that passed and differs from the one this process last
// backed up (after a restart, once more).
std::string back_up(const BundlePlace& at, const TreeOptions& base) {
  const std::string partial = "." + at.name + ".partial";
  const std::string partial_path = split_path(at.backup).first + "/" + partial;
  auto failed = [&](const std::string& reason) {
    return "copy of " + at.bundle + " to " + at.backup + " failed: " + reason;
  };
  if (auto e = remove_tree_at(at.restore_dir, partial, partial_path, std::nullopt)) {
    return failed("cannot remove " + *e);
  }
  if (mkdirat(at.restore_dir, partial.c_str(), 0700) != 0) return failed(errno_text(errno));
  Fd staged(openat(at.restore_dir, partial.c_str(),
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  auto discard = [&] {
    staged.reset();
    remove_tree_at(at.restore_dir, partial, partial_path, std::nullopt);
  };
  if (!staged) {
    const int err = errno;
    discard();
    return failed(errno_text(err));
  }
  Owners seen;
  TreeOptions options = base;
  note_owners(options, seen);
  TreeResult r =
      copy_tree_at(at.top, staged.get(), at.name, TreeMode::fresh, options, at.bundle, at.backup);
  if (r.end != TreeEnd::complete) {
    discard();
    return r.error;
  }
  if (std::string v = verify_bundle(partial_path + "/" + at.name, base.stop); !v.empty()) {
    discard();
    return "copy of " + at.bundle + " to " + at.backup + " is not what its maker signed: " + v;
  }
  // The owners first: a backup that stands has its record.
  const std::string record_error = write_owners(at.restore_dir, at.name, seen);
  struct stat old;
  const bool have = fstatat(at.restore_dir, at.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  const int err =
      have ? copy_platform::exchange(staged.get(), at.name.c_str(), at.restore_dir, at.name.c_str())
           : copy_platform::rename_new(staged.get(), at.name.c_str(), at.restore_dir,
                                       at.name.c_str());
  discard();  // with the backup it replaced
  if (err) return failed(errno_text(err));
  if (!record_error.empty()) return failed(record_error);
  return "";
}

struct Replacement {
  bool done = false;
  std::string failure;
};

// Puts the backup in the place of the bundle found failing: copied, with the owners it
// noted, into a staging directory beside the place (restore_staging.h), swapped with the
// bundle in one step, and the bundle taken out removed from the staging directory, which
// only root can enter (no link in it is followed, no file system mounted in it entered).
// What comes out of the swap must be the bundle that was found failing; anything else put
// in its place meanwhile goes back, unjudged, to be looked at by the next refresh.
Replacement replace(const BundlePlace& at, const TreeOptions& base) {
  auto failed = [&](const std::string& reason) {
    return Replacement{false, "copy of " + at.backup + " to " + at.bundle + " failed: " + reason};
  };
  clear_recorded_staging();
  Fd source = open_directory(at.backup);
  if (!source) return failed(errno_text(errno));
  const Owners owners = read_owners(at.restore_dir, at.name);
  Staging staging;
  if (std::string e = make_staging(at.parent, at.parent_path, staging); !e.empty()) {
    return failed(e);
  }
  TreeOptions options = base;
  options.owner_of = [&owners](const std::string& path) { return owner_in(owners, path); };
  TreeResult r = copy_tree_at(source.get(), staging.fd.get(), at.name, TreeMode::fresh, options,
                              at.backup, at.bundle);
  if (r.end != TreeEnd::complete) {
    staging.discard(at.parent);
    return {false, r.error};
  }
  // The locks its owner had set go back on once it is in place (restored_locks.h).
  Fd top(openat(staging.fd.get(), at.name.c_str(),
                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  std::vector<StagedLock> locks;
  if (top) locks = staged_locks(top.get(), owners);
  // The swap, with the locks its owner may have set on the folder and on the bundle's top
  // off for it (restored_locks.h). The top that comes out is removed below, its lock with
  // it, so only the folder's lock that cannot go back on is said.
  int relock = 0;
  auto swap = [&] {
    int err = 0;
    relock = with_lock_lifted(at.parent, [&] {
      with_lock_lifted(at.top, [&] {
        err =
            copy_platform::exchange(staging.fd.get(), at.name.c_str(), at.parent, at.name.c_str());
      });
    });
    return err;
  };
  if (int err = swap()) {
    staging.discard(at.parent);
    return failed(errno_text(err));
  }
  struct stat out;
  if (fstatat(staging.fd.get(), at.name.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0 ||
      out.st_dev != at.top_st.st_dev || out.st_ino != at.top_st.st_ino) {
    if (swap() != 0) {
      // Neither side is known: nothing in the staging directory is removed.
      staging.forget();
      return failed("the bundle's place changed during the restore");
    }
    staging.discard(at.parent);
    return {};
  }
  staging.discard(at.parent);
  std::string lock_error = lock_in_place(top.get(), locks);
  if (lock_error.empty() && relock) {
    lock_error = "cannot lock " + at.parent_path + " again: " + errno_text(relock);
  }
  return {true, lock_error.empty() ? "" : at.bundle + ": " + lock_error};
}

// "Nothing to put back", once for each run of failures.
RefreshOutcome nothing_to_put_back(const BundlePlace& at, const std::string& why) {
  if (notes.told_no_backup) return {};
  notes.told_no_backup = true;
  return {"nothing to put back in place of " + at.bundle + ": " + why, "", false};
}

}  // namespace

RefreshOutcome refresh_signed_bundle(const BundlePlace& at, const std::string& program,
                                     const TreeOptions& options, std::atomic<bool>& busy) {
  if (notes.bundle != at.bundle) {
    notes = Notes();
    notes.bundle = at.bundle;
  }
  WalkLimits limits;
  limits.stop = options.stop;
  const BundleStatus now = bundle_status(at.top, at.top_st, program, limits);
  if (now.stopped) return {};
  if (!notes.judged || now.digest != notes.status) {
    busy = true;
    std::string verdict =
        now.refusal.empty() ? verify_bundle(at.bundle, options.stop) : now.refusal;
    if (!stop_reason(options).empty()) return {};
    if (verdict.empty() && !program.empty() && now.program && !executable_by_owner(*now.program)) {
      verdict = "its program " + program + " is not executable by its owner";
    }
    notes.judged = true;
    notes.status = now.digest;
    notes.verdict = std::move(verdict);
  }

  struct stat backup;
  const bool have = fstatat(at.restore_dir, at.name.c_str(), &backup, AT_SYMLINK_NOFOLLOW) == 0;
  if (notes.verdict.empty()) {
    notes.failures = 0;
    notes.told_no_backup = false;
    if (have && noted_backup(backup) && notes.backed_up_status == now.digest) return {};
    busy = true;
    std::string e = back_up(at, options);
    if (e.empty() && fstatat(at.restore_dir, at.name.c_str(), &backup, AT_SYMLINK_NOFOLLOW) == 0) {
      note_backup(backup, now.digest);
    }
    return {std::move(e), "", false};
  }

  if (++notes.failures == 1) {
    return {at.bundle + " is not what its maker signed: " + notes.verdict, "", false};
  }
  if (!have) return nothing_to_put_back(at, "there is no backup of it");
  if (!noted_backup(backup)) {
    busy = true;
    std::string v = verify_bundle(at.backup, options.stop);
    if (!stop_reason(options).empty()) return {};
    if (!v.empty()) {
      return nothing_to_put_back(at, at.backup + " is not what its maker signed: " + v);
    }
    note_backup(backup, std::nullopt);
  }
  busy = true;
  const Replacement r = replace(at, options);
  // The backup's copy, now in place, is looked at afresh by the next refresh.
  if (r.done) notes.judged = false;
  return {"", r.failure, r.done};
}

void note_replaced(const std::string& bundle) { replaced_bundles.push_back(bundle); }

std::vector<std::string> take_replaced() { return std::exchange(replaced_bundles, {}); }

}  // namespace watchdog
