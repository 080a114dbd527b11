// Stand-in for macOS launchctl, put on the daemon's PATH as "launchctl" by the whole-process
// tests and scripts/sandbox. It keeps launchd's job state for the sandbox whose root the
// daemon was given in MORROWFEN_SANDBOX_ROOT (the daemon passes it on to its children):
//
//   ROOT/var/launchd/calls.log             one JSON array of the arguments per call
//   ROOT/var/launchd/{domain}/{label}.loaded     the job is loaded: the path of its list,
//                                                then its ProgramArguments, one per line
//   ROOT/var/launchd/{domain}/{label}.disabled   the label is disabled in that domain
//   ROOT/var/launchd/{domain}/{label}.pid        the job's process, as launchd knows the
//                                                process it started: written by the harness
//                                                when it starts the daemon as the job
//
// {domain} is "system" or "gui/{uid}". As with launchd, root acts on every domain, and any
// other caller (by effective uid) on their own GUI domain only: there they may bootstrap
// any property list they can read, under any label not loaded there, and boot out, enable
// and disable any job. The state is laid out for that: calls.log is writable by all,
// ROOT/var/launchd/gui is sticky and writable by all (like /tmp), and gui/{uid} belongs to
// {uid}, whoever made it; everything else is root's. A user who wrote these files by hand
// could fake launchd's answers, which no real user can; the tests act through this program
// only.
//
// The calls and their exit statuses:
//   print {domain}/{label}          0 loaded (a dump on stdout), 113 not loaded
//   bootstrap {domain} {plist}      0; 37 already loaded (5 for a caller other than root);
//                                   119 label disabled; 5 list missing, unreadable, no Label
//   enable|disable {domain}/{label} 0; only changes the disabled mark, which outlives bootout
//   bootout {domain}/{label}        0; 3 not loaded. A job with a recorded process has it
//   bootout {domain} {plist}        ended: SIGTERM, SIGKILL if it is still there after
//                                   launchd's exit time-out. Whoever called is left alone,
//                                   as launchd leaves an administrator's launchctl.
//   any of them, by a caller other than root, on another domain than their own GUI domain:
//                                   1, "... failed: 1: Operation not permitted"
// Anything else is a usage error, 64. Errors go to standard error, as launchctl's do.
//
// launchctl(1) documents only 0 for success and a non-zero status for an error. The
// numbers above are what launchd has been seen to answer (113, 37, 5, 119, 3), or are
// unconfirmed (1 for a refused domain, 64 for a usage error, 5 for a missing list); the
// daemon reads none of them but print's 0. The dump of print follows launchd's layout
// (not an interface either): the job's block, `key = value` lines indented by a tab, the
// `path` of the list it was loaded from, and a nested block of its arguments.
//
// Calls are taken one at a time (a lock on the log), so the log's order is that of their
// effects.
#include <fcntl.h>
#include <plist/plist.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int USAGE = 64, NOT_FOUND = 113, IN_PROGRESS = 37, IO_ERROR = 5, NO_PROCESS = 3,
              DISABLED = 119, NOT_PERMITTED = 1;

struct Target {
  std::string domain;  // "system" or "gui/{uid}"
  std::string label;   // empty for a domain alone
};

// "system", "system/{label}", "gui/{uid}", "gui/{uid}/{label}".
std::optional<Target> parse_target(std::string_view text) {
  Target t;
  std::string_view rest;
  if (text.rfind("system", 0) == 0) {
    t.domain = "system";
    rest = text.substr(6);
  } else if (text.rfind("gui/", 0) == 0) {
    std::size_t end = text.find('/', 4);
    std::string_view uid = text.substr(4, end == std::string_view::npos ? text.npos : end - 4);
    if (uid.empty() || uid.find_first_not_of("0123456789") != uid.npos) return std::nullopt;
    t.domain = "gui/" + std::string(uid);
    rest = end == std::string_view::npos ? std::string_view() : text.substr(end);
  } else {
    return std::nullopt;
  }
  if (rest.empty()) return t;
  if (rest.front() != '/' || rest.size() == 1 || rest.find('/', 1) != rest.npos) {
    return std::nullopt;
  }
  t.label = std::string(rest.substr(1));
  return t;
}

std::string json_text(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The process of a job just booted out: it is ended once the call's lock is released.
pid_t end_after = 0;

// Appends the call to the log and answers the log's descriptor, locked until it is closed:
// launchd takes one request at a time, so the log's order is the order of the effects.
int log_call(const fs::path& state, int argc, char** argv) {
  std::string line = "[";
  for (int i = 1; i < argc; ++i) line += (i > 1 ? ", " : "") + json_text(argv[i]);
  line += "]\n";
  int fd = open((state / "calls.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  // Every caller appends, whatever the umask of the first one was.
  if (geteuid() == 0) fchmod(fd, 0666);
  flock(fd, LOCK_EX);
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  return fd;
}

int fail(int status, const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return status;
}

// The Label of a property list in either encoding and its ProgramArguments (or Program),
// or nullopt when the list cannot be read or has no Label.
struct JobList {
  std::string label;
  std::vector<std::string> arguments;
};

std::optional<JobList> read_list(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  if (data.size() < 8) return std::nullopt;  // libplist 2.2 reads past shorter inputs
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (root == nullptr) return std::nullopt;
  auto text_of = [](plist_t node) -> std::optional<std::string> {
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    char* text = nullptr;
    plist_get_string_val(node, &text);
    std::optional<std::string> out;
    if (text != nullptr) out = text;
    std::free(text);
    return out;
  };
  std::optional<JobList> job;
  if (plist_get_node_type(root) == PLIST_DICT) {
    std::optional<std::string> label = text_of(plist_dict_get_item(root, "Label"));
    if (label && !label->empty()) {
      job = JobList{*label, {}};
      plist_t args = plist_dict_get_item(root, "ProgramArguments");
      if (args != nullptr && plist_get_node_type(args) == PLIST_ARRAY) {
        for (uint32_t i = 0; i < plist_array_get_size(args); ++i) {
          if (auto a = text_of(plist_array_get_item(args, i))) job->arguments.push_back(*a);
        }
      } else if (auto program = text_of(plist_dict_get_item(root, "Program"))) {
        job->arguments.push_back(*program);
      }
    }
  }
  plist_free(root);
  return job;
}

// The directory of a domain's state, made when missing: gui/{uid} belongs to {uid}, so
// that the user may act on their own domain through this program; gui itself is writable
// by all and sticky, so that a user may make theirs when root has not yet.
fs::path domain_dir(const fs::path& state, const std::string& domain) {
  const fs::path dir = state / domain;
  if (domain.rfind("gui/", 0) == 0) {
    const fs::path gui = state / "gui";
    if (mkdir(gui.c_str(), 0755) == 0) chmod(gui.c_str(), 01777);
    if (mkdir(dir.c_str(), 0755) == 0 && geteuid() == 0) {
      const uid_t owner = static_cast<uid_t>(std::stoul(domain.substr(4)));
      if (chown(dir.c_str(), owner, static_cast<gid_t>(-1)) != 0) {
        throw std::runtime_error("cannot give " + dir.string() + " to its user");
      }
    }
  } else {
    fs::create_directories(dir);
  }
  return dir;
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

// Whether `pid` has ended: gone, or a zombie that its parent has not reaped yet.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t paren = text.rfind(')');
  return paren == std::string::npos || text.compare(paren, 3, ") Z") == 0;
}

// launchd ends a booted-out job with SIGTERM and, after its exit time-out, SIGKILL; the
// caller may be that job itself (the daemon's teardown) or anyone else.
void end_job(pid_t pid) {
  if (kill(pid, SIGTERM) != 0) return;
  for (int i = 0; i < 500 && !ended(pid); ++i) {
    timespec pause{0, 10'000'000};
    nanosleep(&pause, nullptr);
  }
  if (!ended(pid)) kill(pid, SIGKILL);
}

// The recorded process of a job, forgotten as it is read: the job is going.
pid_t take_process(const fs::path& job) {
  const fs::path record = job.string() + ".pid";
  long pid = 0;
  std::ifstream(record) >> pid;
  std::error_code ec;
  fs::remove(record, ec);
  return pid > 1 ? static_cast<pid_t>(pid) : 0;
}

int print(const fs::path& state, const Target& t) {
  if (t.label.empty()) {
    std::printf("%s = {\n}\n", t.domain.c_str());
    return 0;
  }
  std::ifstream loaded(state / t.domain / (t.label + ".loaded"));
  if (!loaded) {
    std::string who = t.domain == "system" ? "system" : "user gui: " + t.domain.substr(4);
    return fail(NOT_FOUND,
                "Bad request.\nCould not find service \"" + t.label + "\" in domain for " + who);
  }
  std::string plist;
  std::getline(loaded, plist);
  std::string arguments;
  for (std::string a; std::getline(loaded, a);) arguments += "\t\t" + a + "\n";
  std::printf(
      "%s/%s = {\n\tactive count = 1\n\tpath = %s\n\ttype = %s\n\tstate = running\n\n"
      "\targuments = {\n%s\t}\n}\n",
      t.domain.c_str(), t.label.c_str(), plist.c_str(),
      t.domain == "system" ? "LaunchDaemon" : "LaunchAgent", arguments.c_str());
  return 0;
}

int bootstrap(const fs::path& state, const std::string& domain, const std::string& plist) {
  const std::optional<JobList> list = read_list(plist);
  if (!list) return fail(IO_ERROR, "Bootstrap failed: 5: Input/output error");
  const fs::path job = domain_dir(state, domain) / list->label;
  if (fs::exists(job.string() + ".disabled")) {
    return fail(DISABLED, "Bootstrap failed: 119: Service is disabled");
  }
  if (fs::exists(job.string() + ".loaded")) {
    if (geteuid() != 0) return fail(IO_ERROR, "Bootstrap failed: 5: Input/output error");
    return fail(IN_PROGRESS, "Bootstrap failed: 37: Operation already in progress");
  }
  std::string loaded = plist + "\n";
  for (const std::string& a : list->arguments) loaded += a + "\n";
  write_file(job.string() + ".loaded", loaded);
  return 0;
}

int bootout(const fs::path& state, const Target& t) {
  const fs::path job = state / t.domain / t.label;
  std::error_code ec;
  if (!fs::remove(job.string() + ".loaded", ec)) {
    return fail(NO_PROCESS, "Boot-out failed: 3: No such process");
  }
  end_after = take_process(job);
  return 0;
}

// launchd's name for a verb in its failure lines.
std::string failure_name(const std::string& verb) {
  if (verb == "bootstrap") return "Bootstrap";
  if (verb == "bootout") return "Boot-out";
  if (verb == "print") return "Print";
  return verb == "enable" ? "Enable" : "Disable";
}

int dispatch(const fs::path& state, int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  const std::optional<Target> t = argc > 2 ? parse_target(argv[2]) : std::nullopt;
  if (!t) return fail(USAGE, "Usage: launchctl print|bootstrap|bootout|enable|disable TARGET");
  const bool known = verb == "print" || verb == "bootstrap" || verb == "bootout" ||
                     verb == "enable" || verb == "disable";
  if (known && geteuid() != 0 && t->domain != "gui/" + std::to_string(geteuid())) {
    return fail(NOT_PERMITTED, failure_name(verb) + " failed: 1: Operation not permitted");
  }
  if (verb == "print" && argc == 3) return print(state, *t);
  if (verb == "bootstrap" && argc == 4 && t->label.empty()) {
    return bootstrap(state, t->domain, argv[3]);
  }
  if (verb == "bootout" && argc == 3 && !t->label.empty()) return bootout(state, *t);
  if (verb == "bootout" && argc == 4 && t->label.empty()) {
    const std::optional<JobList> list = read_list(argv[3]);
    if (!list) return fail(IO_ERROR, "Boot-out failed: 5: Input/output error");
    return bootout(state, Target{t->domain, list->label});
  }
  if ((verb == "enable" || verb == "disable") && argc == 3 && !t->label.empty()) {
    const fs::path mark = domain_dir(state, t->domain) / (t->label + ".disabled");
    std::error_code ec;
    if (verb == "enable") {
      fs::remove(mark, ec);
    } else {
      write_file(mark, "");
    }
    return 0;
  }
  return fail(USAGE, "Usage: launchctl print|bootstrap|bootout|enable|disable TARGET");
}

}  // namespace

int main(int argc, char** argv) {
  const char* root = std::getenv("MORROWFEN_SANDBOX_ROOT");
  if (root == nullptr || root[0] != '/') {
    return fail(USAGE, "launchctl stand-in: MORROWFEN_SANDBOX_ROOT is not set");
  }
  const fs::path state = fs::path(root) / "var/launchd";
  std::error_code ec;
  fs::create_directories(state, ec);
  const int lock = log_call(state, argc, argv);
  int status;
  try {
    status = dispatch(state, argc, argv);
  } catch (const std::exception& e) {
    status = fail(IO_ERROR, std::string("launchctl stand-in: ") + e.what());
  }
  if (lock >= 0) close(lock);
  if (end_after != 0) end_job(end_after);
  return status;
}
