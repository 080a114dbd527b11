#include "watchdog/user.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "watchdog/layout.h"

namespace watchdog {

std::optional<uid_t> console_uid() {
  struct stat st {};
  if (stat(layout().path(CONSOLE_PATH).c_str(), &st) != 0) return std::nullopt;
  if (st.st_uid == 0) return std::nullopt;
  return st.st_uid;
}

StateDir user_state_dir(uid_t uid) {
  try {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    struct passwd pw {};
    struct passwd* found = nullptr;
    int err;
    // ERANGE: the entry does not fit; grow up to a bound that no sane entry reaches.
    while ((err = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE &&
           buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
    }
    if (err != 0 || found == nullptr || pw.pw_dir == nullptr) return std::nullopt;

    std::string home = pw.pw_dir;
    while (!home.empty() && home.back() == '/') home.pop_back();
    return UserDir{uid, home + "/Library/Application Support/Morrowfen"};
  } catch (...) {
    return std::nullopt;  // allocation failure: no state directory this tick
  }
}

std::vector<uid_t> gui_users(std::optional<uid_t> console) {
  std::vector<uid_t> users;
  try {
    if (console) users.push_back(*console);
    setpwent();
    for (std::size_t read = 0; read < MAX_USER_ENTRIES; ++read) {
      const struct passwd* pw = getpwent();
      if (pw == nullptr) break;
      if (pw->pw_uid >= FIRST_USER_UID &&
          std::find(users.begin(), users.end(), pw->pw_uid) == users.end()) {
        users.push_back(pw->pw_uid);
      }
    }
  } catch (...) {
    // Allocation failed: the users found so far.
  }
  endpwent();
  return users;
}

}  // namespace watchdog
