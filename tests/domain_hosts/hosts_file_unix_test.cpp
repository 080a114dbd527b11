// apply on real files: the lock, the metadata that must survive a replacement, the
// refusals, the concurrent-writer check, and system-call faults injected with strace into
// a real update (through the hosts_apply driver).
#include <fcntl.h>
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
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "domain_hosts/domain_hosts.h"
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

// A writer killed mid-update (SIGKILL, power loss) leaves its temporary file; the next
// update, which holds the lock and so knows no other update is running, removes it,
// whether or not it has anything to write. Other names beside the hosts file stay.
TEST_F(Apply, TemporaryFileOfAKilledWriterIsRemovedByTheNextUpdate) {
  for (const std::string& start : {USER_LINES, USER_LINES + SECTION}) {
    spit(hosts, start);
    spit(dir / ".morrowfen-Ab12Cd", "half a hosts fi");
    spit(dir / "hosts.bak", "kept");
    fs::create_symlink("hosts", dir / ".morrowfen-link00");
    domain_hosts::apply(blocked(), hosts.string());
    EXPECT_TRUE(leftovers().empty()) << start;
    EXPECT_EQ(slurp(hosts), USER_LINES + SECTION) << start;
    EXPECT_EQ(slurp(dir / "hosts.bak"), "kept") << start;
    EXPECT_TRUE(fs::exists(lock)) << start;
    fs::remove(dir / "hosts.bak");
  }
}

TEST_F(Apply, LockHeldByAnotherProcessFailsAtOnceWithoutReading) {
  // No hosts file at all: an error about the lock, not ENOENT, shows nothing was read.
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
      {"-e inject=listxattr,llistxattr:error=EIO", "Input/output error"},
      {"-e inject=setxattr,lsetxattr:error=ENOSPC", "No space left on device"},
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
