// What the signature check of the agent's bundle costs: the status walk that every refresh
// makes (a benign bundle of 10,000 files and 200 MB, bundle_shape.h; and the shapes
// its owner may choose instead: chains of 5,000 to 20,000 nested directories, 100,001
// entries in one directory, which the walk refuses at the cap), and one check of the benign
// bundle by the sandbox's stand-in (it reads and hashes every file), signed by
// tests/e2e/signing.py.
// Run: build/ci/bench/bench_bundle_status, with TMPDIR pointing at the file system to
// measure (default /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bundle_shape.h"
#include "process/fd.h"
#include "watchdog/bundle_status.h"
#include "watchdog/layout.h"
#include "watchdog/verify_bundle_standin.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Trees {
  fs::path dir;
  fs::path benign, wide;

  Trees() {
    std::string tmpl = (fs::temp_directory_path() / "bench_bundle_statusXXXXXX").string();
    dir = mkdtemp(tmpl.data());
    benign = dir / "Applications" / "Foo.app";
    bench::make_bundle(benign);
    sign(benign);

    wide = dir / "Wide.app";
    fs::create_directories(wide);
    for (std::uint64_t i = 0; i <= watchdog::MAX_TREE_ENTRIES; ++i) {
      std::ofstream(wide / std::to_string(i));
    }
  }
  ~Trees() {
    // rm -r copes with a chain deeper than std::filesystem's paths allow.
    std::string d = dir.string();
    const char* argv[] = {"rm", "-rf", d.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "rm", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
      waitpid(pid, nullptr, 0);
    }
  }

  // A chain of `depth` nested directories (made once for each depth).
  fs::path chain(int depth) {
    fs::path top = dir / ("Deep" + std::to_string(depth) + ".app");
    if (fs::exists(top)) return top;
    fs::create_directories(top);
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth; ++i) {
      mkdirat(fd, "d", 0755);
      int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(fd);
      fd = next;
    }
    close(fd);
    return top;
  }

  // Signs the bundle with a key under this tree, which stands for the sandbox root.
  void sign(const fs::path& bundle) {
    std::string tool = SIGNING_TOOL, root = dir.string(), b = bundle.string();
    const char* argv[] = {"/usr/bin/python3", tool.c_str(), root.c_str(), b.c_str(), nullptr};
    pid_t pid;
    int status = 1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
      waitpid(pid, &status, 0);
    }
    if (status != 0) std::abort();
    watchdog::Layout l;
    l.root = root;
    watchdog::set_layout(l);
  }
};

Trees& trees() {
  static Trees t;
  return t;
}

void walk(benchmark::State& state, const fs::path& top, const std::string& refusal) {
  process::Fd fd(open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) std::abort();
  for (auto _ : state) {
    watchdog::BundleStatus s = watchdog::bundle_status(fd.get(), st, "Contents/MacOS/big0", {});
    if (s.refusal != refusal) std::abort();
    benchmark::DoNotOptimize(s.digest);
  }
}

void BM_status_walk_benign(benchmark::State& state) { walk(state, trees().benign, ""); }
// Its cost grows with the depth as with the number of entries, not with its square.
void BM_status_walk_deep(benchmark::State& state) {
  walk(state, trees().chain(static_cast<int>(state.range(0))), "");
}
void BM_status_walk_wide(benchmark::State& state) {
  walk(state, trees().wide, "more than 100000 entries");
}

void BM_standin_check_200mb(benchmark::State& state) {
  const std::string bundle = trees().benign.string();
  for (auto _ : state) {
    if (!watchdog::standin_verify_bundle(bundle, std::string(watchdog::STANDIN_TEAM), {}).empty()) {
      std::abort();
    }
  }
}

BENCHMARK(BM_status_walk_benign)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_status_walk_deep)
    ->Arg(5'000)
    ->Arg(10'000)
    ->Arg(20'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_status_walk_wide)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_standin_check_200mb)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
