// The steady state of the backup jobs, which run on every tick or every minute for the
// life of the daemon: a refresh that finds the bundle's backup current (two property-list
// copies, one property-list read, and the bundle worker's job of status queries, waited for
// here), and a restore with nothing missing (one property-list read and the bundle worker's
// job that finds the bundle in place).
// Each loop is bracketed by two access() calls on "/strace-mark/{name}/begin" and "/end",
// so that the system calls of exactly N iterations can be counted:
//   strace -f -o trace build/ci/bench/bench_backups --benchmark_filter=refresh
//   awk '/strace-mark.*begin/{on=1;next} /strace-mark.*end/{on=0} on' trace | wc -l
#include "watchdog/backups.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "watchdog/layout.h"
#include "watchdog/worker.h"

namespace {

namespace fs = std::filesystem;

constexpr int ITERATIONS = 1000;

// A sandbox root with both property lists and a bundle of a hundred files, backed up once.
struct Install {
  fs::path root;

  Install() {
    std::string tmpl = (fs::temp_directory_path() / "bench_backupsXXXXXX").string();
    root = mkdtemp(tmpl.data());
    fs::path bundle = root / "Applications" / "Foo.app";
    for (int i = 0; i < 100; ++i) {
      fs::path dir = bundle / "Contents" / "Resources" / ("r" + std::to_string(i % 10));
      fs::create_directories(dir);
      std::ofstream(dir / ("f" + std::to_string(i))) << std::string(4096, 'x');
    }
    write(watchdog::SYSTEM_AGENT_PLIST, "<key>ProgramArguments</key><array><string>" +
                                            bundle.string() +
                                            "/Contents/MacOS/Foo</string></array>");
    write(watchdog::SYSTEM_WATCHDOG_PLIST, "<key>KeepAlive</key><true/>");
    watchdog::Layout l;
    l.root = root.string();
    watchdog::set_layout(l);
    watchdog::refresh_backups();
  }
  ~Install() { fs::remove_all(root); }

  void write(std::string_view builtin, const std::string& body) {
    fs::path p = root.string() + std::string(builtin);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                     << "<dict><key>Label</key><string>com.morrowfen.agent</string>" << body
                     << "</dict></plist>\n";
  }
};

Install& install() {
  static Install i;
  return i;
}

void mark(const char* name, const char* edge) {
  std::string path = std::string("/strace-mark/") + name + "/" + edge;
  benchmark::DoNotOptimize(access(path.c_str(), F_OK));
}

void BM_refresh_steady(benchmark::State& state) {
  install();
  mark("refresh", "begin");
  for (auto _ : state) {
    watchdog::refresh_backups();
    watchdog::bundle_worker().wait_and_take(std::chrono::seconds(10));
  }
  mark("refresh", "end");
}

void BM_restore_nothing_missing(benchmark::State& state) {
  install();
  mark("restore", "begin");
  for (auto _ : state) benchmark::DoNotOptimize(watchdog::restore_missing(std::nullopt));
  mark("restore", "end");
}

BENCHMARK(BM_refresh_steady)->Unit(benchmark::kMicrosecond)->Iterations(ITERATIONS);
BENCHMARK(BM_restore_nothing_missing)->Unit(benchmark::kMicrosecond)->Iterations(ITERATIONS);

}  // namespace

BENCHMARK_MAIN();
