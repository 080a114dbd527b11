#include "watchdog/restore_staging.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include "watchdog/backup_common.h"
#include "watchdog/bundle.h"
#include "watchdog/layout.h"
#include "watchdog/remove_tree.h"
#include "watchdog/restored_locks.h"

namespace watchdog {

namespace {

using process::Fd;

// The prefix of a staging directory's name; a random part follows.
constexpr std::string_view STAGING_PREFIX = ".morrowfen-restore-";
// The record, in root's own backup tree: each directory by its device, inode, directory
// and name. The name cannot be an item's (those end in ".plist" or ".app").
constexpr std::string_view STAGING_RECORD = ".staging";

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

std::string random_name() {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string name(STAGING_PREFIX);
  for (int i = 0; i < 16; ++i) name += ALPHABET[random() % (sizeof ALPHABET - 1)];
  return name;
}

}  // namespace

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

void Staging::discard(int parent) {
  fd = Fd();
  bool removed = false;
  // A lock of the owner's folder that cannot go back on here is not reported: the restore's
  // outcome is settled by now, and the lock is one its owner may set again.
  with_lock_lifted(parent, [&] { removed = remove_staging(parent, entry); });
  if (removed) forget();
}

void Staging::forget() const {
  std::vector<StagingEntry> rest;
  for (const StagingEntry& e : read_record()) {
    if (e.dir != entry.dir || e.name != entry.name) rest.push_back(e);
  }
  write_record(rest);
}

std::string make_staging(int parent, const std::string& parent_path, Staging& out) {
  const std::string unrecorded = "cannot record the directory made in " + parent_path;
  out.entry = {0, 0, parent_path, random_name()};
  std::vector<StagingEntry> entries = read_record();
  entries.push_back(out.entry);
  if (!write_record(entries)) return unrecorded;
  int err = 0;
  const int relock = with_lock_lifted(parent, [&] {
    if (mkdirat(parent, out.entry.name.c_str(), 0700) != 0) err = errno;
  });
  if (err) {
    out.forget();
    return "cannot make a directory in " + parent_path + ": " + errno_text(err);
  }
  if (relock) {
    out.discard(parent);
    return "cannot lock " + parent_path + " again: " + errno_text(relock);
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

}  // namespace watchdog
