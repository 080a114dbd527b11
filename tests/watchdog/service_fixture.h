// The local HTTPS test service (tests/support/test_service.py) as a child of the test
// process, and a bundle layout that makes the daemon trust its test CA.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "json/json.h"
#include "test_util.h"
#include "watchdog/bundle.h"
#include "watchdog/layout.h"
#include "watchdog/service.h"
#include "watchdog/worker.h"

extern char** environ;

namespace watchdog_test {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits until no service call is outstanding or waiting, taking every outcome on this
// thread as the daemon's pause would: the handlers (log lines, the hosts policy, the
// guard) run here, inside whatever capture of standard output the caller holds.
inline void settle_service_calls() {
  watchdog::Worker& worker = watchdog::network_worker();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    watchdog::start_waiting_service_calls();
    if (!worker.busy() && !watchdog::waiting_service_calls_due()) return;
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "a service call did not end";
      return;
    }
    if (worker.due()) {
      worker.wait_and_take(std::chrono::seconds(1));
    } else {
      // Given up, its thread not yet ended.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

class TestService {
 public:
  TestService() {
    std::string script =
        (std::filesystem::path(__FILE__).parent_path() / "../support/test_service.py").string();
    std::string dir_arg = dir_.path();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"/usr/bin/python3", script.c_str(), "--dir", dir_arg.c_str(), nullptr};
    // The preloaded user-database stand-in is for the daemon's code, not for python.
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) {
      if (std::string_view(*e).rfind("LD_PRELOAD=", 0) != 0) env.push_back(*e);
    }
    env.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char**>(argv), env.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    // Certificates take a moment to make; the bound only keeps a broken start from hanging.
    std::string ports_file = dir_ / "ports.json";
    for (int i = 0; i < 600 && pid_ > 0 && !std::filesystem::exists(ports_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    auto ports = json::parse(read_file(ports_file));
    if (!ports) {
      ADD_FAILURE() << "test service did not start";
      return;
    }
    main_port = std::stoi(ports->find("main")->as_integer().text);
    other_port = std::stoi(ports->find("other")->as_integer().text);
    control_port = std::stoi(ports->find("control")->as_integer().text);
    ca = ports->find("ca")->as_string();
  }
  ~TestService() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  std::string base() const { return "https://127.0.0.1:" + std::to_string(main_port); }
  std::string other_base() const { return "https://127.0.0.1:" + std::to_string(other_port); }

  // Queues answers (a JSON array of answer objects, see test_service.py) for `path`.
  void script(const std::string& path, const std::string& answers) {
    control("/script", "{\"path\": \"" + path + "\", \"answers\": " + answers + "}");
  }
  // Forgets everything, after the calls still under way have ended.
  void reset() {
    control("/reset", "{}");
    settle_service_calls();
    control("/reset", "{}");
  }
  // Every request received since the last reset, oldest first, once the calls under way
  // have ended (their outcomes taken on this thread).
  json::Array requests() {
    settle_service_calls();
    return requests_so_far();
  }
  // The same without waiting for the calls under way.
  json::Array requests_so_far() {
    auto v = json::parse(control("/requests", ""));
    return v && v->is_array() ? v->as_array() : json::Array{};
  }
  // Answers held under `name` (answer member "hold") go out.
  void release(const std::string& name) { control("/release", "{\"name\": \"" + name + "\"}"); }

  int main_port = 0, other_port = 0, control_port = 0;
  std::string ca;

 private:
  static size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  }
  std::string control(const std::string& path, const std::string& post) {
    std::string out;
    CURL* c = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(control_port) + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    if (!post.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, post.c_str());
    CURLcode rc = curl_easy_perform(c);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) ADD_FAILURE() << "control call " << path << ": " << curl_easy_strerror(rc);
    return out;
  }

  TempTree dir_;
  pid_t pid_ = -1;
};

// A header's value in a recorded request, or "<absent>".
inline std::string header(const json::Value& request, const std::string& name) {
  for (const auto& h : request.find("headers")->as_array()) {
    if (h.as_array()[0].as_string() == name) return h.as_array()[1].as_string();
  }
  return "<absent>";
}

inline std::vector<std::string> header_names(const json::Value& request) {
  std::vector<std::string> out;
  for (const auto& h : request.find("headers")->as_array())
    out.push_back(h.as_array()[0].as_string());
  return out;
}

// An installed-package layout around a made-up executable path:
// {tree}/Morrowfen.app/Contents/{MacOS/watchdog, Info.plist, Resources/cacert.pem}.
// While alive, the daemon's code takes it for its own executable.
class BundleLayout {
 public:
  explicit BundleLayout(const std::string& ca_pem, const std::string& version = "")
      : contents_(tree_ / "Morrowfen.app/Contents") {
    exe_ = tree_.write("Morrowfen.app/Contents/MacOS/watchdog", "");
    if (!ca_pem.empty()) tree_.write("Morrowfen.app/Contents/Resources/cacert.pem", ca_pem);
    if (!version.empty()) {
      tree_.write("Morrowfen.app/Contents/Info.plist",
                  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                  "<key>CFBundleShortVersionString</key><string>" +
                      version + "</string></dict></plist>\n");
    }
    watchdog::set_executable_path(exe_);
  }
  ~BundleLayout() { watchdog::set_executable_path(""); }
  const std::string& executable() const { return exe_; }

 private:
  TempTree tree_;
  std::string contents_;
  std::string exe_;
};

// Points the daemon's layout at a sandbox root and a service URL for the fixture's life.
class LayoutScope {
 public:
  LayoutScope(std::string root, std::string url) {
    watchdog::Layout l;
    l.root = std::move(root);
    l.server_url = std::move(url);
    watchdog::set_layout(l);
  }
  ~LayoutScope() { watchdog::set_layout(watchdog::Layout{}); }
};

// One test service for a whole suite, and for each test a fresh sandbox root and a bundle
// layout that trusts the service's CA (with Info.plist when `version` is given).
class ServiceSuite : public ::testing::Test {
 protected:
  explicit ServiceSuite(std::string version = "") : version_(std::move(version)) {}
  static void SetUpTestSuite() { service_ = new TestService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    service_->reset();
    bundle_ = std::make_unique<BundleLayout>(read_file(service_->ca), version_);
    layout_ = std::make_unique<LayoutScope>(root_.path(), service_->base());
  }
  void TearDown() override {
    layout_.reset();
    bundle_.reset();
  }
  TestService& svc() { return *service_; }

  static inline TestService* service_ = nullptr;
  std::string version_;
  TempTree root_;
  std::unique_ptr<BundleLayout> bundle_;
  std::unique_ptr<LayoutScope> layout_;
};

}  // namespace watchdog_test
