// Putting back, on a bundle restored into its owner's folder, the flags with which its
// owner had locked its entries (the owners record notes them; root's copies never carry
// them). A lock goes on only once the entry is in place: a locked directory could not be
// moved there, and a locked entry left in a staging directory could not be removed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "watchdog/owners_record.h"

namespace watchdog {

// An entry of a restore's staged copy that its owner had locked: its path below the
// bundle's top, which file it is, and its lock flags.
struct StagedLock {
  std::string path;
  dev_t dev;
  ino_t ino;
  unsigned locks;
};

// The entries of the staged copy whose top is open as `top`, in a directory only root can
// enter, that `owners` notes with locks.
std::vector<StagedLock> staged_locks(int top, const Owners& owners);

// Once the staged copy is in place, its top still open as `top`: each lock of `staged` is
// put on the entry found under its path below `top`, no link followed, if that is still the
// entry that was staged (its owner may have moved anything since); the top's own last.
// Answers "" or the first failure, "cannot lock {path}: {reason}".
std::string lock_in_place(int top, const std::vector<StagedLock>& staged);

// Runs `step`, which adds, renames, swaps or removes an entry of `fd`, an open directory of
// the owner's (or moves `fd` itself), with the lock flags of `fd` taken off through `fd`
// (never by path) for the step alone, and the same ones put back on `fd` once it has run,
// whether or not it did what it should: the owner of a bundle may lock its directories, and
// their folder when it is theirs, to keep every restore out. A lock root cannot take off
// (the SF_ ones where the system refuses) is left, and the step fails as it would have.
// Answers 0, or the errno of putting the lock back.
int with_lock_lifted(int fd, const std::function<void()>& step);

}  // namespace watchdog
