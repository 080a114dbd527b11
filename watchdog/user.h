// The person the root daemon serves: the console owner and their state directory.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace watchdog {

// The owner of the console device (a symbolic link is followed), or nullopt when root
// owns it (the login window) or its status cannot be had. Never fails.
std::optional<uid_t> console_uid();

// The console user's state directory and whose it is: the files in it count only when
// that user owns them, so a link to a file of someone else's tells the daemon nothing.
struct UserDir {
  uid_t uid;
  std::string path;
  bool operator==(const UserDir&) const = default;
};
// Absent when no one is at the console or the console user has no entry in the user
// database.
using StateDir = std::optional<UserDir>;

// "{home}/Library/Application Support/Morrowfen" for `uid` from the user database, with
// `uid` as its owner, or nullopt when the database has no entry for it. The directory's
// existence is not tested. Never fails.
StateDir user_state_dir(uid_t uid);

}  // namespace watchdog
