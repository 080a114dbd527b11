// apply on real files: the lock, the metadata that must survive a replacement, the
// refusals, the concurrent-writer check, names swapped in mid-way, the cleanup of stale
// temporary files, and system-call faults injected with strace into a real update
// (through the hosts_apply driver).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../watchdog/permission_hold.h"
#include "domain_hosts/domain_hosts.h"
#include "domain_hosts/internal.h"
#include "file_util.h"

namespace {

namespace fs = std::filesystem;
using domain_hosts_test::slurp;
using domain_hosts_test::spit;

const std::string USER_LINES = "127.0.0.1 localhost\n::1 localhost\n";
const std::string SECTION =
    "# BEGIN MORROWFEN DOMAINS\n0.0.0.0 blocked.example\n:: blocked.example\n"
    "# END MORROWFEN DOMAINS\n";

std::string octal(mode_t m) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0%o", static_cast<unsigned>(m));
  return buf;
}

json::Array blocked() { return json::Array{json::Value("blocked.example")}; }

// A temporary directory holding `hosts`, removed afterwards.
class HostsDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "hostsdir-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    hosts = dir / "hosts";
    lock = dir / "hosts.morrowfen-lock";
  }
  void TearDown() override { fs::remove_all(dir); }

 public:
  // Files a failed or finished update must not leave behind.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".morrowfen-"))
        found.push_back(e.path().filename().string());
    return found;
  }

  fs::path dir, hosts, lock;
};

using Apply = HostsDir;

TEST_F(Apply, ReplacementKeepsModeOwnerGroupAndAttributes) {
  struct Case {
    mode_t mode;
    uid_t uid;
    gid_t gid;
  } cases[] = {{0644, 0, 0}, {0600, 501, 20}, {0640, 1234, 5678}, {06755, 77, 88}, {01604, 0, 1}};
  for (const auto& c : cases) {
    spit(hosts, USER_LINES);
    ASSERT_EQ(chown(hosts.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(chmod(hosts.c_str(), c.mode), 0);
    ASSERT_EQ(setxattr(hosts.c_str(), "user.origin", "admin", 5, 0), 0);

    EXPECT_TRUE(domain_hosts::apply(blocked(), hosts.string())) << octal(c.mode);

    struct stat st;
    ASSERT_EQ(lstat(hosts.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << octal(c.mode);
    EXPECT_EQ(st.st_uid, c.uid) << c.uid;
    EXPECT_EQ(st.st_gid, c.gid) << c.gid;
    char value[16] = {};
    EXPECT_EQ(getxattr(hosts.c_str(), "user.origin", value, sizeof value), 5) << octal(c.mode);
    EXPECT_STREQ(value, "admin");
    EXPECT_EQ(slurp(hosts), USER_LINES + SECTION) << octal(c.mode);
    EXPECT_TRUE(leftovers().empty()) << octal(c.mode);
  }
  struct stat ls;
  ASSERT_EQ(lstat(lock.c_str(), &ls), 0);
  EXPECT_TRUE(S_ISREG(ls.st_mode));
  EXPECT_EQ(ls.st_mode & 07777, 0600u);
}

TEST_F(Apply, UnchangedContentIsNotWritten) {
  spit(hosts, USER_LINES + SECTION);
  ASSERT_EQ(chmod(hosts.c_str(), 0644), 0);
  struct timespec old_times[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, hosts.c_str(), old_times, 0), 0);
  struct stat before;
  ASSERT_EQ(lstat(hosts.c_str(), &before), 0);

  EXPECT_FALSE(domain_hosts::apply(blocked(), hosts.string()));

  struct stat after;
  ASSERT_EQ(lstat(hosts.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, 1000000);
  EXPECT_EQ(after.st_mode & 07777, 0644u);
  EXPECT_EQ(slurp(hosts), USER_LINES + SECTION);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(fs::exists(lock));
}

TEST_F(Apply, LockHeldByAnotherProcessFailsAtOnceWithoutReading) {
  // No hosts file at all: an error about the lock, not ENOENT, shows nothing was read.
  // A temporary file may be the lock holder's live one: it stays.
  spit(dir / ".morrowfen-a1B2c3", "live\n");
  int ready[2], release[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(release[1]);
    close(ready[0]);
    int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    (void)read(release[0], &c, 1);  // until the parent closes its end
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  try {
    domain_hosts::apply(blocked(), hosts.string());
    ADD_FAILURE() << "apply succeeded under a held lock";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EWOULDBLOCK) << e.what();
    EXPECT_NE(std::string(e.what()).find(lock.string()), std::string::npos) << e.what();
  }
  close(release[1]);
  close(ready[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(fs::exists(hosts));
  EXPECT_EQ(slurp(dir / ".morrowfen-a1B2c3"), "live\n");
}

// A lock on a file that no longer bears the lock file's name excludes no one: the next run
// opens whatever bears it now. A private lock file moved aside between the update's open of
// it and its lock, another one put in its place (which another run holds), fails the
// update as a lock held elsewhere, before anything is read or written. (Moved aside, the
// old file still looks private when opened; unlinked, it would have no name left and be
// replaced as one that is not.)
TEST_F(Apply, LockFileReplacedBetweenItsOpenAndItsLockCountsAsHeld) {
  spit(hosts, USER_LINES);
  spit(lock, "");
  ASSERT_EQ(chmod(lock.c_str(), 0600), 0);
  int other = -1;  // the other run's lock file, locked, under the lock file's name
  std::string got = "no error";
  int code = 0;
  {
    watchdog_test::OnFirstOpen replace(lock.string(), [&] {
      const fs::path fresh = dir / "fresh-lock";
      other = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (other < 0 || flock(other, LOCK_EX | LOCK_NB) != 0 ||
          rename(lock.c_str(), (dir / "moved-aside").c_str()) != 0 ||
          rename(fresh.c_str(), lock.c_str()) != 0) {
        ADD_FAILURE() << "could not put a locked file in place of " << lock;
      }
    });
    if (!replace.usable()) GTEST_SKIP() << "fanotify permission events not permitted here";
    try {
      domain_hosts::apply(blocked(), hosts.string());
    } catch (const std::system_error& e) {
      got = e.what();
      code = e.code().value();
    }
    EXPECT_EQ(replace.events(), 1);
  }
  if (other >= 0) close(other);
  EXPECT_EQ(code, EWOULDBLOCK) << got;
  EXPECT_NE(got.find(lock.string()), std::string::npos) << got;
  EXPECT_EQ(slurp(hosts), USER_LINES);
  EXPECT_TRUE(leftovers().empty());
}

// Holds the lock of `lock` as another user would, through a descriptor opened read-only as
// that user (uid, gid), from a child process, until the object ends. held() tells whether
// the child got the lock at all.
class ForeignHolder {
 public:
  ForeignHolder(const fs::path& lock, uid_t uid, gid_t gid) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release_, O_CLOEXEC) != 0) return;
    child_ = fork();
    if (child_ == 0) {
      close(release_[1]);
      close(ready[0]);
      char c = 'n';
      if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0) {
        int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) c = 'y';
      }
      if (write(ready[1], &c, 1) != 1) _exit(1);
      (void)read(release_[0], &c, 1);  // until the parent closes its end
      _exit(0);
    }
    close(ready[1]);
    close(release_[0]);
    char c = 'n';
    if (child_ > 0 && read(ready[0], &c, 1) == 1) held_ = c == 'y';
    close(ready[0]);
  }
  ~ForeignHolder() {
    close(release_[1]);
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  int release_[2] = {-1, -1};
  pid_t child_ = -1;
  bool held_ = false;
};

// A lock file that someone else can open is no lock: flock needs only a read-only
// descriptor. Such a file (open to another user, to a group, or with another name leading
// to it, or no regular file at all) gives way to a fresh one of root's with mode 0600,
// even while a user holds the old one; the old file itself, and whatever other name it
// has, is left exactly as it was. A lock file of root's own stays the same file.
TEST_F(Apply, LockFileOthersCouldOpenIsReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "files of other users need root";
  struct Case {
    std::string name;
    mode_t mode;      // of the lock file found in place
    uid_t uid;        // its owner
    gid_t gid;        // its group
    bool other_name;  // another name leads to the same file
    bool fifo;        // a named pipe stands in its place
    bool holder;      // uid 501, group 20, holds the lock through it
    bool replaced;
  } cases[] = {
      {"root's own", 0600, 0, 0, false, false, false, false},
      {"root's own, read-only", 0400, 0, 0, false, false, false, false},
      {"readable by all, held by a user", 0644, 0, 0, false, false, true, true},
      {"the user's, held by them", 0600, 501, 20, false, false, true, true},
      {"readable by the group, held by a member", 0640, 0, 20, false, false, true, true},
      {"writable by all", 0602, 0, 0, false, false, false, true},
      {"set-id bits", 04600, 0, 0, false, false, false, true},
      {"another name, root's own", 0600, 0, 0, true, false, false, true},
      {"another name, the user's", 0644, 501, 20, true, false, true, true},
      {"a named pipe", 0600, 0, 0, false, true, false, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir);
    fs::create_directory(dir);
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    spit(hosts, USER_LINES);
    const fs::path other = dir / "elsewhere";
    if (c.fifo) {
      ASSERT_EQ(mkfifo(lock.c_str(), c.mode), 0) << c.name;
    } else {
      spit(lock, "theirs");
    }
    ASSERT_EQ(chown(lock.c_str(), c.uid, c.gid), 0) << c.name;
    ASSERT_EQ(chmod(lock.c_str(), c.mode), 0) << c.name;
    if (c.other_name) {
      ASSERT_EQ(link(lock.c_str(), other.c_str()), 0) << c.name;
    }
    struct stat before;
    ASSERT_EQ(lstat(lock.c_str(), &before), 0) << c.name;

    bool changed = false;
    {
      std::optional<ForeignHolder> holder;
      if (c.holder) {
        holder.emplace(lock, 501, 20);
        ASSERT_TRUE(holder->held()) << c.name << ": the user could not take the old lock";
      }
      EXPECT_NO_THROW(changed = domain_hosts::apply(blocked(), hosts.string())) << c.name;
    }
    EXPECT_TRUE(changed) << c.name;
    EXPECT_EQ(slurp(hosts), USER_LINES + SECTION) << c.name;

    struct stat after;
    ASSERT_EQ(lstat(lock.c_str(), &after), 0) << c.name;
    EXPECT_EQ(after.st_ino != before.st_ino, c.replaced) << c.name;
    EXPECT_TRUE(S_ISREG(after.st_mode)) << c.name;
    EXPECT_EQ(after.st_uid, 0u) << c.name;
    EXPECT_EQ(after.st_nlink, 1u) << c.name;
    EXPECT_EQ(after.st_mode & 07077, 0u) << c.name << ": " << octal(after.st_mode & 07777);
    if (c.replaced) {
      EXPECT_EQ(after.st_mode & 07777, 0600u) << c.name;
    }
    if (c.other_name) {
      // The file under its other name is untouched: not chowned, not chmodded, not emptied.
      struct stat kept;
      ASSERT_EQ(lstat(other.c_str(), &kept), 0) << c.name;
      EXPECT_EQ(kept.st_ino, before.st_ino) << c.name;
      EXPECT_EQ(kept.st_uid, c.uid) << c.name;
      EXPECT_EQ(kept.st_mode & 07777, c.mode) << c.name;
      EXPECT_EQ(slurp(other), "theirs") << c.name;
    }
    EXPECT_TRUE(leftovers().empty()) << c.name;

    // The lock file now stays what it is, and nobody but root can hold it.
    EXPECT_FALSE(domain_hosts::apply(blocked(), hosts.string())) << c.name;
    struct stat again;
    ASSERT_EQ(lstat(lock.c_str(), &again), 0) << c.name;
    EXPECT_EQ(again.st_ino, after.st_ino) << c.name;
    EXPECT_FALSE(ForeignHolder(lock, 501, 20).held()) << c.name;
  }
}

TEST_F(Apply, RefusalsLeaveTheFileUntouched) {
  struct Case {
    std::string name;
    std::function<void(HostsDir&)> prepare;
    json::Array list;
    std::string error;  // the text of a library error, or "errno N"
  } cases[] = {
      {"missing hosts file", [](HostsDir& d) { fs::remove(d.hosts); }, blocked(),
       "errno " + std::to_string(ENOENT)},
      {"symbolic link as hosts path",
       [](HostsDir& d) {
         fs::rename(d.hosts, d.dir / "real");
         fs::create_symlink(d.dir / "real", d.hosts);
       },
       blocked(), "Hosts path must be a regular file"},
      {"directory as hosts path",
       [](HostsDir& d) {
         fs::remove(d.hosts);
         fs::create_directory(d.hosts);
       },
       blocked(), "Hosts path must be a regular file"},
      {"fifo as hosts path",
       [](HostsDir& d) {
         fs::remove(d.hosts);
         ASSERT_EQ(mkfifo(d.hosts.c_str(), 0644), 0);
       },
       blocked(), "Hosts path must be a regular file"},
      {"symbolic link as lock file",
       [](HostsDir& d) { fs::create_symlink(d.dir / "elsewhere", d.lock); }, blocked(),
       "errno " + std::to_string(ELOOP)},
      {"invalid policy", [](HostsDir&) {}, json::Array{json::Value("Bad.example")},
       "Invalid domain policy"},
      {"conflict", [](HostsDir& d) { spit(d.hosts, "1.2.3.4 blocked.example\n"); }, blocked(),
       "A requested hostname has an existing user-owned hosts entry"},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directory(dir);
    spit(hosts, USER_LINES);
    c.prepare(*this);
    std::string before = fs::is_regular_file(hosts) ? slurp(hosts) : "";

    std::string got = "no error";
    try {
      domain_hosts::apply(c.list, hosts.string());
    } catch (const domain_hosts::Error& e) {
      got = e.what();
    } catch (const std::system_error& e) {
      got = "errno " + std::to_string(e.code().value());
    }
    EXPECT_EQ(got, c.error) << c.name;
    if (fs::is_regular_file(hosts)) {
      EXPECT_EQ(slurp(hosts), before) << c.name;
    }
    EXPECT_TRUE(leftovers().empty()) << c.name;
    EXPECT_FALSE(fs::exists(dir / "elsewhere")) << c.name;
  }
}

TEST_F(Apply, DirectoryReachedThroughSymbolicLinkIsAccepted) {
  fs::create_directory(dir / "private");
  fs::create_directory_symlink(dir / "private", dir / "etc");
  spit(dir / "private" / "hosts", USER_LINES);
  EXPECT_TRUE(domain_hosts::apply(blocked(), (dir / "etc" / "hosts").string()));
  EXPECT_EQ(slurp(dir / "private" / "hosts"), USER_LINES + SECTION);
  EXPECT_TRUE(fs::exists(dir / "private" / "hosts.morrowfen-lock"));
}

TEST_F(Apply, EmptyPathMeansTheHostsFileUnderTheSystemRoot) {
  fs::create_directories(dir / "etc");
  spit(dir / "etc" / "hosts", USER_LINES);
  domain_hosts::set_system_root(dir.string());
  bool changed = domain_hosts::apply(blocked());
  domain_hosts::set_system_root("");
  EXPECT_TRUE(changed);
  EXPECT_EQ(slurp(dir / "etc" / "hosts"), USER_LINES + SECTION);
  EXPECT_TRUE(fs::exists(dir / "etc" / "hosts.morrowfen-lock"));
}

// Another writer that ignores the lock changes the file between the two reads. A fanotify
// permission listener holds the update's second open of the hosts file until that writer
// has written, which makes the interleaving exact.
TEST_F(Apply, ConcurrentWriterBetweenTheReadsIsDetected) {
  spit(hosts, USER_LINES);
  int writer = open(hosts.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  int fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  if (fan < 0) {
    close(writer);
    GTEST_SKIP() << "fanotify permission events not permitted here: " << std::strerror(errno);
  }
  ASSERT_EQ(fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, hosts.c_str()), 0);
  int stop = eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(stop, 0);
  const std::string other = "10.0.0.9 edited-by-admin\n";
  int opens = 0;

  std::thread listener([&] {
    std::array<pollfd, 2> fds{{{fan, POLLIN, 0}, {stop, POLLIN, 0}}};
    while (poll(fds.data(), fds.size(), -1) > 0 && !(fds[1].revents & POLLIN)) {
      alignas(fanotify_event_metadata) char buf[4096];
      ssize_t n = read(fan, buf, sizeof buf);
      if (n <= 0) continue;
      auto* ev = reinterpret_cast<fanotify_event_metadata*>(buf);
      for (; FAN_EVENT_OK(ev, n); ev = FAN_EVENT_NEXT(ev, n)) {
        if (++opens == 2) {
          (void)ftruncate(writer, 0);
          (void)pwrite(writer, other.data(), other.size(), 0);
        }
        fanotify_response r{ev->fd, FAN_ALLOW};
        (void)write(fan, &r, sizeof r);
        close(ev->fd);
      }
    }
  });

  std::string got = "no error";
  try {
    domain_hosts::apply(blocked(), hosts.string());
  } catch (const std::exception& e) {
    got = e.what();
  }
  uint64_t one = 1;
  ASSERT_EQ(write(stop, &one, sizeof one), 8);
  listener.join();
  close(stop);
  close(fan);
  close(writer);

  EXPECT_EQ(got, "Hosts file changed concurrently; retrying next refresh");
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(slurp(hosts), other);
  EXPECT_TRUE(leftovers().empty());
}

// What apply threw, as its text, or "no error".
std::string apply_error(const fs::path& hosts) {
  try {
    domain_hosts::apply(blocked(), hosts.string());
    return "no error";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// Runs the hook at the named step of the update, once.
class StepHookScope {
 public:
  StepHookScope(std::string at, std::function<void()> action) {
    domain_hosts::set_step_hook(
        [at = std::move(at), action = std::move(action)](std::string_view step) {
          if (step == at) action();
        });
  }
  ~StepHookScope() { domain_hosts::set_step_hook({}); }
};

const std::string SECRET = "secret-token-of-another-user\n";
const std::string NOT_REGULAR = "Hosts path must be a regular file";
const std::string CHANGED = "Hosts file changed concurrently; retrying next refresh";

// Between the status check and the read, another name takes the hosts file's place. What
// now stands there is never read: its bytes reach no file, and a FIFO does not hold the
// update forever.
TEST_F(Apply, NameSwappedInBeforeTheReadIsNeverRead) {
  struct Case {
    std::string name;
    std::function<void(HostsDir&)> swap;
    std::string error;
  } cases[] = {
      {"symbolic link to a secret file",
       [](HostsDir& d) {
         fs::remove(d.hosts);
         fs::create_symlink(d.dir / "private" / "secret", d.hosts);
       },
       NOT_REGULAR},
      {"FIFO",
       [](HostsDir& d) {
         fs::remove(d.hosts);
         ASSERT_EQ(mkfifo(d.hosts.c_str(), 0644), 0);
       },
       NOT_REGULAR},
      {"hard link to a secret file",
       [](HostsDir& d) {
         fs::remove(d.hosts);
         fs::create_hard_link(d.dir / "private" / "secret", d.hosts);
       },
       CHANGED},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir / "private");
    spit(dir / "private" / "secret", SECRET);
    ASSERT_EQ(chmod((dir / "private" / "secret").c_str(), 0600), 0);
    spit(hosts, USER_LINES);
    ASSERT_EQ(chmod(hosts.c_str(), 0644), 0);
    std::string got;
    {
      StepHookScope hook("status taken", [&] { c.swap(*this); });
      got = apply_error(hosts);
    }
    EXPECT_EQ(got, c.error) << c.name;
    struct stat secret;
    ASSERT_EQ(lstat((dir / "private" / "secret").c_str(), &secret), 0);
    EXPECT_EQ(slurp(dir / "private" / "secret"), SECRET) << c.name;
    EXPECT_EQ(secret.st_mode & 07777, 0600u) << c.name;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      struct stat st;
      ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
      if (S_ISREG(st.st_mode) && st.st_ino != secret.st_ino) {
        EXPECT_EQ(slurp(e.path()).find("secret-token"), std::string::npos)
            << c.name << ": " << e.path();
      }
    }
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
}

// Once the temporary file is closed, a link planted at its name (the temporary file moved
// away) must get none of the hosts file's metadata, and must not be swapped in or removed.
TEST_F(Apply, LinkPlantedAtTheTemporaryNameGetsNothing) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& victim, const fs::path& at)> plant;
  } cases[] = {
      {"symbolic link", [](const fs::path& v, const fs::path& at) { fs::create_symlink(v, at); }},
      {"hard link", [](const fs::path& v, const fs::path& at) { fs::create_hard_link(v, at); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path victim = dir / "victim";
    spit(victim, SECRET);
    ASSERT_EQ(chown(victim.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    spit(hosts, USER_LINES);
    ASSERT_EQ(chown(hosts.c_str(), 501, 20), 0);
    ASSERT_EQ(chmod(hosts.c_str(), 0644), 0);
    ASSERT_EQ(setxattr(hosts.c_str(), "user.origin", "admin", 5, 0), 0);
    std::string planted;
    std::string got;
    {
      StepHookScope hook("temporary closed", [&] {
        std::vector<std::string> temps = leftovers();
        ASSERT_EQ(temps.size(), 1u) << c.name;
        planted = temps[0];
        fs::rename(dir / planted, dir / "moved");
        c.plant(victim, dir / planted);
      });
      got = apply_error(hosts);
    }
    EXPECT_EQ(got, CHANGED) << c.name;
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
    EXPECT_EQ(st.st_uid, 0u) << c.name;
    EXPECT_EQ(st.st_gid, 0u) << c.name;
    EXPECT_LT(getxattr(victim.c_str(), "user.origin", nullptr, 0), 0) << c.name;
    EXPECT_EQ(slurp(victim), SECRET) << c.name;
    EXPECT_EQ(slurp(hosts), USER_LINES) << c.name;
    ASSERT_EQ(lstat(hosts.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(leftovers(), std::vector<std::string>{planted}) << c.name;
  }
}

// Temporary files of a killed run are removed by the next run, under the lock: exactly the
// regular files whose names have the form of a temporary file, beside the hosts file,
// owned by the updater or the hosts file's owner, and nothing else, whatever its name,
// type or owner.
TEST_F(Apply, StaleTemporaryFilesAreRemovedByTheNextRun) {
  struct Entry {
    std::string name;
    char type;  // 'f' regular file, 'h' one of the hosts file's owner, 'o' of another
                // owner, 'l' symbolic link to "target", 'd' directory
    bool removed;
  } entries[] = {
      {".morrowfen-a1B2c3", 'f', true},   {".morrowfen-ZZZZZZ", 'f', true},
      {".morrowfen-a1B2c", 'f', false},   {".morrowfen-a1B2c3d", 'f', false},
      {".morrowfen-a1_2c3", 'f', false},  {".morrowfen-lock", 'f', false},
      {"x.morrowfen-a1B2c3", 'f', false}, {".morrowfen-linked", 'l', false},
      {".morrowfen-dir123", 'd', false},  {"target", 'f', false},
  };
  auto make = [&](const fs::path& in) {
    for (const auto& e : entries) {
      if (e.type == 'f' || e.type == 'h' || e.type == 'o') spit(in / e.name, "left over\n");
      uid_t owner = e.type == 'h' ? 501 : e.type == 'o' ? 4242 : 0;
      if (owner != 0) {
        ASSERT_EQ(chown((in / e.name).c_str(), owner, owner), 0);
      }
      if (e.type == 'l') fs::create_symlink(in / "target", in / e.name);
      if (e.type == 'd') fs::create_directory(in / e.name);
    }
  };
  struct Case {
    std::string name;
    std::string hosts_name;
    std::string content;  // of the hosts file; USER_LINES + SECTION: nothing to write
  } cases[] = {
      {"update", "hosts", USER_LINES},
      {"nothing to write", "hosts", USER_LINES + SECTION},
      {"hosts file named like a temporary file", ".morrowfen-h0sts1", USER_LINES},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir / "sub");
    make(dir);
    make(dir / "sub");
    const fs::path h = dir / c.hosts_name;
    spit(h, c.content);
    ASSERT_EQ(chown(h.c_str(), 501, 20), 0);
    spit(dir / (c.hosts_name + ".morrowfen-lock"), "");

    EXPECT_NO_THROW(domain_hosts::apply(blocked(), h.string())) << c.name;

    EXPECT_EQ(slurp(h), USER_LINES + SECTION) << c.name;
    EXPECT_TRUE(fs::exists(dir / (c.hosts_name + ".morrowfen-lock"))) << c.name;
    for (const auto& e : entries) {
      EXPECT_EQ(!fs::exists(fs::symlink_status(dir / e.name)), e.removed)
          << c.name << ": " << e.name;
      EXPECT_TRUE(fs::exists(fs::symlink_status(dir / "sub" / e.name)))
          << c.name << ": sub/" << e.name;
    }
  }
}

// Runs `strace ... DOMAIN_HOSTS_HELPERS/hosts_apply HOSTS blocked.example` and answers its exit
// status and standard error.
struct Outcome {
  int status;
  std::string err;
};
Outcome run_with_fault(const std::string& inject, const fs::path& hosts, const fs::path& dir) {
  std::string driver = std::string(std::getenv("DOMAIN_HOSTS_HELPERS")) + "/hosts_apply";
  fs::path err_file = dir / "stderr";
  // LeakSanitizer cannot run under ptrace; the driver's leaks are checked elsewhere.
  std::string cmd = "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -o /dev/null " +
                    inject + " '" + driver + "' '" + hosts.string() +
                    "' blocked.example >/dev/null 2>'" + err_file.string() + "'";
  int status = std::system(cmd.c_str());
  std::string err = slurp(err_file);
  fs::remove(err_file);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

TEST_F(Apply, InjectedSystemCallFaultsLeaveNoTraceAndTheFileUntouched) {
  if (std::getenv("DOMAIN_HOSTS_HELPERS") == nullptr)
    GTEST_SKIP() << "DOMAIN_HOSTS_HELPERS (the directory of hosts_apply) not set";
  if (std::system("strace -f -o /dev/null true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace cannot trace here";
  const std::string h = hosts.string();
  struct Case {
    std::string inject, error;
  } cases[] = {
      {"-e inject=write:error=ENOSPC:when=1", "No space left on device"},
      {"-e inject=fsync:error=EIO", "Input/output error"},
      {"-e inject=fchown:error=EPERM", "Operation not permitted"},
      {"-e inject=fchmod:error=EPERM", "Operation not permitted"},
      {"-P " + h + " -e inject=openat:error=EACCES:when=2", "Permission denied"},
      {"-e inject=listxattr,llistxattr,flistxattr:error=EIO", "Input/output error"},
      {"-e inject=setxattr,lsetxattr,fsetxattr:error=ENOSPC", "No space left on device"},
      {"-e inject=rename,renameat,renameat2:error=EXDEV", "Invalid cross-device link"},
      {"-e inject=flock:error=EAGAIN", "Resource temporarily unavailable"},
  };
  for (const auto& c : cases) {
    spit(hosts, USER_LINES);
    ASSERT_EQ(setxattr(hosts.c_str(), "user.origin", "admin", 5, 0), 0);
    Outcome r = run_with_fault(c.inject, hosts, dir);
    EXPECT_EQ(r.status, 1) << c.inject << "\n" << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.inject << "\n" << r.err;
    EXPECT_EQ(slurp(hosts), USER_LINES) << c.inject;
    EXPECT_TRUE(leftovers().empty()) << c.inject;
  }
  // Without a fault the same driver does the update, so the cases above failed for their
  // injected reason alone.
  Outcome ok = run_with_fault("", hosts, dir);
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(slurp(hosts), USER_LINES + SECTION);
}

// The swap is made durable: after the rename, a descriptor opened on the directory that
// holds the hosts file is synced.
TEST_F(Apply, DirectoryIsSyncedAfterTheRename) {
  if (std::getenv("DOMAIN_HOSTS_HELPERS") == nullptr)
    GTEST_SKIP() << "DOMAIN_HOSTS_HELPERS (the directory of hosts_apply) not set";
  if (std::system("strace -f -o /dev/null true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "strace cannot trace here";
  spit(hosts, USER_LINES);
  const fs::path trace = fs::temp_directory_path() / ("trace-" + dir.filename().string());
  std::string cmd = "ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" strace -f -qq -o '" +
                    trace.string() + "' -e trace=openat,rename,renameat,renameat2,fsync '" +
                    std::getenv("DOMAIN_HOSTS_HELPERS") + "/hosts_apply' '" + hosts.string() +
                    "' blocked.example >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(trace);
  std::map<std::string, std::string> opened;  // descriptor -> path it was last opened on
  bool renamed = false, synced = false;
  std::string log;
  for (std::string line; std::getline(in, line);) {
    log += line + "\n";
    std::size_t eq = line.rfind(") = ");
    if (line.find("openat(") != std::string::npos && eq != std::string::npos) {
      std::size_t q1 = line.find('"'), q2 = line.find('"', q1 + 1);
      if (q1 != std::string::npos && q2 != std::string::npos)
        opened[line.substr(eq + 4, line.find_first_not_of("0123456789", eq + 4) - eq - 4)] =
            line.substr(q1 + 1, q2 - q1 - 1);
    }
    if (line.find("rename") != std::string::npos &&
        line.find(hosts.string() + "\"") != std::string::npos && line.ends_with(" = 0"))
      renamed = true;
    std::size_t fs_at = line.find("fsync(");
    if (renamed && fs_at != std::string::npos && line.ends_with(" = 0")) {
      std::string fd = line.substr(fs_at + 6, line.find(')', fs_at) - fs_at - 6);
      synced = synced || opened[fd] == dir.string();
    }
  }
  fs::remove(trace);
  EXPECT_TRUE(renamed) << log;
  EXPECT_TRUE(synced) << log;
  EXPECT_EQ(slurp(hosts), USER_LINES + SECTION);
}

// The system resolver honours what render writes: in a private mount namespace a rendered
// file is bound over /etc/hosts and getent looks the blocked name up through it.
TEST(Resolver, BlockedNameResolvesToUnspecifiedAddresses) {
  if (std::system("unshare -m true >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "mount namespaces not permitted here";
  std::string tmpl = (fs::temp_directory_path() / "resolver-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  fs::path d = tmpl;
  spit(d / "hosts", domain_hosts::render(slurp("/etc/hosts"), blocked()));
  std::string cmd = "unshare -m sh -c 'mount --make-rprivate / && mount --bind " +
                    (d / "hosts").string() + " /etc/hosts && getent ahosts blocked.example' > " +
                    (d / "out").string() + " 2>&1";
  int status = std::system(cmd.c_str());
  std::string out = slurp(d / "out");
  fs::remove_all(d);
  ASSERT_EQ(status, 0) << out;
  std::vector<std::string> addresses;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    addresses.push_back(line.substr(0, line.find_first_of(" \t")));
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "0.0.0.0"), addresses.end()) << out;
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "::"), addresses.end()) << out;
  for (const auto& a : addresses) EXPECT_TRUE(a == "0.0.0.0" || a == "::") << out;
}

}  // namespace
