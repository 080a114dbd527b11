// The person the root daemon serves: the console owner and their state directory.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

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

// macOS numbers the people's accounts from 501 up; the system's own accounts, which never
// log in at the login window, lie below.
inline constexpr uid_t FIRST_USER_UID = 501;
// The most entries of the user database that gui_users reads: many times a Mac's local
// accounts, system accounts included, yet a bound on a directory that lists thousands.
inline constexpr std::size_t MAX_USER_ENTRIES = 1024;

// The users who may have a GUI domain of their own: `console` first when given, then every
// user of the user database from FIRST_USER_UID up, each once. Fast user switching keeps
// other users logged in beside the console's owner, each with a GUI domain; a user who is
// not logged in has none, which launchctl tells apart. Reads the database through getpwent,
// which is not reentrant: call it from one thread only. Never fails.
std::vector<uid_t> gui_users(std::optional<uid_t> console);

}  // namespace watchdog
