// Where a restore stages what it puts back into the user's reach: a directory that only
// root can enter, made beside the bundle's place under a name that nobody could know
// before it existed, and the record in root's backup tree of every such directory not yet
// removed, so that one a daemon stopped in the middle left is removed by the next restore,
// and nothing else ever is.
#pragma once

#include <sys/types.h>

#include <string>

#include "process/fd.h"

namespace watchdog {

// One staging directory: its device, inode, the directory it lies in and its name.
struct StagingEntry {
  dev_t dev;
  ino_t ino;
  std::string dir, name;
};

// A staging directory made by make_staging. Its name is recorded before it is made, and
// its device and inode before anything is put into it, so that whatever a stop at any
// point leaves, the next restore can tell it as its own.
struct Staging {
  StagingEntry entry;
  process::Fd fd;

  // Removes what it holds and itself, and its record.
  void discard(int parent);
  // Drops its record only.
  void forget() const;
};

// Makes a staging directory in the open directory `parent` (whose path is `parent_path`,
// for the record and the failure texts). Answers the error, or "" with `out` ready. A lock
// its owner set on `parent` is off while the directory is made and while discard removes
// it (with_lock_lifted).
std::string make_staging(int parent, const std::string& parent_path, Staging& out);

// Removes what restores that the daemon did not live to finish left: every recorded
// staging directory that is still the one made (same device and inode under its name).
void clear_recorded_staging();

}  // namespace watchdog
