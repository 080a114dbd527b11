#include "watchdog/verify_bundle_standin.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "process/fd.h"
#include "watchdog/backup_common.h"
#include "watchdog/bundle_status.h"
#include "watchdog/digest.h"
#include "watchdog/layout.h"

namespace watchdog {

namespace {

using process::Fd;

constexpr std::string_view HEADER = "morrowfen stand-in signature 1\n";
constexpr std::string_view HMAC_PREFIX = "hmac ";
// A manifest of MAX_TREE_ENTRIES long names stays below this; a key is a few dozen bytes.
constexpr off_t MAX_MANIFEST_BYTES = 64L << 20;
constexpr off_t MAX_KEY_BYTES = 4096;

// The whole regular file `name` of `dir`, opened without following a link or waiting on a
// named pipe, as examined: nullopt for anything else or more than `limit` bytes.
std::optional<std::string> read_small(int dir, const char* name, off_t limit, struct stat& st) {
  Fd fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) {
    return std::nullopt;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    if (static_cast<off_t>(data.size()) > limit) return std::nullopt;
  }
}

// The key, or why there is none to check with. It must be this process's own and readable
// by nobody else: a key the user could read would let them sign.
std::string read_key(std::string& key) {
  const std::string path = layout().path(STANDIN_KEY);
  struct stat st;
  auto data = read_small(AT_FDCWD, path.c_str(), MAX_KEY_BYTES, st);
  if (!data || data->empty()) return "no signing key at " + path;
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    return "the signing key at " + path + " is open to others";
  }
  key = std::move(*data);
  return "";
}

// The SHA-256 of the regular file `name` of `dir`, examined as `st`, read up to the size it
// had then.
std::string content_digest(int dir, const std::string& name, const struct stat& st,
                           std::string& out) {
  Fd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat now;
  if (!fd || fstat(fd.get(), &now) != 0) return errno_text(errno);
  if (!S_ISREG(now.st_mode) || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
    return "changed during the check";
  }
  Sha256 h;
  std::vector<char> buf(1 << 16);
  for (off_t left = st.st_size; left > 0;) {
    ssize_t n =
        read(fd.get(), buf.data(),
             static_cast<std::size_t>(std::min<off_t>(left, static_cast<off_t>(buf.size()))));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_text(errno);
    if (n == 0) break;
    h.add(buf.data(), static_cast<std::size_t>(n));
    left -= n;
  }
  out = hex(h.finish());
  return "";
}

std::string link_target(int dir, const std::string& name, const struct stat& st, std::string& out) {
  std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
  for (;;) {
    ssize_t n = readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return errno_text(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      out = hex(target);
      return "";
    }
    target.resize(target.size() * 2);
  }
}

// What the manifest says, or why it cannot be believed.
struct Manifest {
  std::string team;
  std::map<std::string, std::string> entries;  // hex path -> entry line
};

// The path field of an entry line: its last word.
std::string path_of(const std::string& line) { return line.substr(line.rfind(' ') + 1); }

std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
  }
  return out;
}

std::string read_manifest(int top, const std::string& key, Manifest& m) {
  // Contents/_CodeSignature/StandIn, each level opened without following a link.
  Fd dir(fcntl(top, F_DUPFD_CLOEXEC, 0));
  const std::string manifest(STANDIN_MANIFEST);
  std::size_t start = 0;
  for (std::size_t slash; (slash = manifest.find('/', start)) != std::string::npos;
       start = slash + 1) {
    dir = Fd(openat(dir.get(), manifest.substr(start, slash - start).c_str(),
                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!dir) return "not signed";
  }
  struct stat st;
  auto data = read_small(dir.get(), manifest.substr(start).c_str(), MAX_MANIFEST_BYTES, st);
  if (!data) return "not signed";
  const std::size_t mac = data->rfind(HMAC_PREFIX);
  if (data->rfind(HEADER, 0) != 0 || mac == std::string::npos ||
      data->substr(mac) !=
          std::string(HMAC_PREFIX) + hex(hmac_sha256(key, data->substr(0, mac))) + "\n") {
    return "the signature does not verify";
  }
  std::size_t at = HEADER.size();
  for (std::size_t end; at < mac && (end = data->find('\n', at)) != std::string::npos;
       at = end + 1) {
    const std::string line = data->substr(at, end - at);
    if (line.rfind("team ", 0) == 0) {
      m.team = line.substr(5);
    } else {
      m.entries[path_of(line)] = line;
    }
  }
  return "";
}

// The first difference between what the manifest lists and what the bundle holds.
std::string first_difference(const std::map<std::string, std::string>& signed_entries,
                             const std::map<std::string, std::string>& found) {
  auto s = signed_entries.begin();
  auto f = found.begin();
  while (s != signed_entries.end() || f != found.end()) {
    if (f == found.end() || (s != signed_entries.end() && s->first < f->first)) {
      return "file missing: " + unhex(s->first);
    }
    if (s == signed_entries.end() || f->first < s->first) return "file added: " + unhex(f->first);
    if (s->second != f->second) {
      const bool both_files = s->second.rfind("file ", 0) == 0 && f->second.rfind("file ", 0) == 0;
      if (both_files && s->second.substr(5, 1) != f->second.substr(5, 1)) {
        return "executable bit changed: " + unhex(s->first);
      }
      return (both_files ? "file modified: " : "symbolic link changed: ") + unhex(s->first);
    }
    ++s;
    ++f;
  }
  return "";
}

// Appends the bundle's path to the record of checks, where the tests count them.
void record(const std::string& bundle) {
  Fd fd(open(layout().path(STANDIN_RECORD).c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd) return;
  const std::string line = bundle + "\n";
  ssize_t ignored = write(fd.get(), line.data(), line.size());
  (void)ignored;
}

}  // namespace

std::string standin_verify_bundle(const std::string& bundle, const std::string& team,
                                  const std::function<std::string()>& stop) {
  record(bundle);
  std::string key;
  if (std::string e = read_key(key); !e.empty()) return e;
  Fd top(open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  struct stat top_st;
  if (!top || fstat(top.get(), &top_st) != 0) {
    return "cannot open " + bundle + ": " + errno_text(errno);
  }
  Manifest m;
  if (std::string e = read_manifest(top.get(), key, m); !e.empty()) return e;
  if (m.team != team) return "signed by team " + m.team + ", not " + team;

  std::map<std::string, std::string> found;
  WalkLimits limits;
  limits.stop = stop;
  const WalkEnd end = walk_bundle(top.get(), top_st, limits, [&](const WalkEntry& entry) {
    const struct stat& st = entry.st;
    if (st.st_dev != top_st.st_dev) {
      return entry.path() + ": on another file system, not entered";
    }
    if (S_ISDIR(st.st_mode)) return std::string();
    const std::string path = entry.path(), at = hex(path);
    const int dir = entry.dir;
    const std::string& name = entry.name;
    std::string line, e;
    if (S_ISREG(st.st_mode)) {
      if (path == STANDIN_MANIFEST) return std::string();
      std::string digest;
      e = content_digest(dir, name, st, digest);
      line = std::string("file ") + ((st.st_mode & S_IXUSR) ? "x " : "- ") + digest + " " + at;
    } else if (S_ISLNK(st.st_mode)) {
      std::string target;
      e = link_target(dir, name, st, target);
      line = "link " + target + " " + at;
    } else {
      return path + ": not a file, directory or symbolic link";
    }
    if (!e.empty()) return path + ": " + e;
    found[at] = line;
    return std::string();
  });
  if (!end.reason.empty()) return end.reason;
  return first_difference(m.entries, found);
}

}  // namespace watchdog
