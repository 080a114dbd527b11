// The person the root daemon serves: the console owner and their state directory.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace watchdog {

// The owner of the console device (a symbolic link is followed), or nullopt when root
// owns it (the login window) or its status cannot be had. Never fails.
std::optional<uid_t> console_uid();

// "{home}/Library/Application Support/Morrowfen" for `uid` from the user database, or
// nullopt when the database has no entry for it. The directory's existence is not tested.
// Never fails.
std::optional<std::string> user_state_dir(uid_t uid);

}  // namespace watchdog
