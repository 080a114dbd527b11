// Stand-in for macOS launchctl, put on the daemon's PATH as "launchctl" by the whole-process
// tests and scripts/sandbox. It keeps launchd's job state for the sandbox whose root the
// daemon was given in MORROWFEN_SANDBOX_ROOT (the daemon passes it on to its children):
//
//   ROOT/var/launchd/calls.log             one JSON array of the arguments per call
//   ROOT/var/launchd/{domain}/{label}.loaded     the job is loaded (holds its list's path)
//   ROOT/var/launchd/{domain}/{label}.disabled   the label is disabled in that domain
//   ROOT/var/launchd/{domain}/{label}.pid        the job's process, as launchd knows the
//                                                process it started: written by the harness
//                                                when it starts the daemon as the job
//
// {domain} is "system" or "gui/{uid}". The calls and launchd's exit statuses:
//   print {domain}/{label}          0 loaded (a dump on stdout), 113 not loaded
//   bootstrap {domain} {plist}      0; 37 already loaded (5 for a caller other than root);
//                                   119 label disabled; 5 list missing, unreadable, no Label
//   enable|disable {domain}/{label} 0; only changes the disabled mark, which outlives bootout
//   bootout {domain}/{label}        0; 3 not loaded. A job with a recorded process has it
//   bootout {domain} {plist}        ended: SIGTERM, SIGKILL if it is still there after
//                                   launchd's exit time-out. Whoever called is left alone,
//                                   as launchd leaves an administrator's launchctl.
// Anything else is a usage error, 64. Errors go to standard error, as launchctl's do.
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
#include <string>
#include <string_view>

namespace fs = std::filesystem;

namespace {

constexpr int USAGE = 64, NOT_FOUND = 113, IN_PROGRESS = 37, IO_ERROR = 5, NO_PROCESS = 3,
              DISABLED = 119;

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
  int fd = open((state / "calls.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  flock(fd, LOCK_EX);
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
  return fd;
}

int fail(int status, const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return status;
}

// The Label of a property list in either encoding, or nullopt when it cannot be had.
std::optional<std::string> label_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  if (data.size() < 8) return std::nullopt;  // libplist 2.2 reads past shorter inputs
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  if (root == nullptr) return std::nullopt;
  std::optional<std::string> label;
  if (plist_get_node_type(root) == PLIST_DICT) {
    plist_t node = plist_dict_get_item(root, "Label");
    if (node != nullptr && plist_get_node_type(node) == PLIST_STRING) {
      char* text = nullptr;
      plist_get_string_val(node, &text);
      if (text != nullptr && text[0] != '\0') label = text;
      std::free(text);
    }
  }
  plist_free(root);
  return label;
}

void write_file(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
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
  std::printf("%s/%s = {\n\tpath = %s\n\tstate = running\n}\n", t.domain.c_str(), t.label.c_str(),
              plist.c_str());
  return 0;
}

int bootstrap(const fs::path& state, const std::string& domain, const std::string& plist) {
  const std::optional<std::string> label = label_of(plist);
  if (!label) return fail(IO_ERROR, "Bootstrap failed: 5: Input/output error");
  const fs::path job = state / domain / *label;
  if (fs::exists(job.string() + ".disabled")) {
    return fail(DISABLED, "Bootstrap failed: 119: Service is disabled");
  }
  if (fs::exists(job.string() + ".loaded")) {
    if (geteuid() != 0) return fail(IO_ERROR, "Bootstrap failed: 5: Input/output error");
    return fail(IN_PROGRESS, "Bootstrap failed: 37: Operation already in progress");
  }
  write_file(job.string() + ".loaded", plist + "\n");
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

int dispatch(const fs::path& state, int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  const std::optional<Target> t = argc > 2 ? parse_target(argv[2]) : std::nullopt;
  if (!t) return fail(USAGE, "Usage: launchctl print|bootstrap|bootout|enable|disable TARGET");
  if (verb == "print" && argc == 3) return print(state, *t);
  if (verb == "bootstrap" && argc == 4 && t->label.empty()) {
    return bootstrap(state, t->domain, argv[3]);
  }
  if (verb == "bootout" && argc == 3 && !t->label.empty()) return bootout(state, *t);
  if (verb == "bootout" && argc == 4 && t->label.empty()) {
    const std::optional<std::string> label = label_of(argv[3]);
    if (!label) return fail(IO_ERROR, "Boot-out failed: 5: Input/output error");
    return bootout(state, Target{t->domain, *label});
  }
  if ((verb == "enable" || verb == "disable") && argc == 3 && !t->label.empty()) {
    const fs::path mark = state / t->domain / (t->label + ".disabled");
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
