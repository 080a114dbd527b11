// The bundle's tree copy against `cp -a` of the same tree in the same run: a bundle of
// 10,000 files and 200 MB (9,990 files of 10 KiB in 90 directories, ten of 10 MiB), copied
// fresh into a new directory, and merged onto an existing copy (every file overwritten in
// place). The source stays in the page cache across iterations; the destination is removed
// outside the timed part. Run: build/ci/bench/bench_tree_copy [--benchmark_repetitions=N]
// with TMPDIR pointing at the file system to measure (default /tmp).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bundle_shape.h"
#include "watchdog/copy.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Bundle {
  fs::path dir;
  fs::path src;

  Bundle() {
    std::string tmpl = (fs::temp_directory_path() / "bench_tree_copyXXXXXX").string();
    dir = mkdtemp(tmpl.data());
    src = dir / "Foo.app";
    bench::make_bundle(src);
  }
  ~Bundle() { fs::remove_all(dir); }
};

Bundle& bundle() {
  static Bundle b;
  return b;
}

void cp_a(const fs::path& src, const fs::path& dst) {
  std::string s = src.string(), d = dst.string();
  const char* argv[] = {"cp", "-a", s.c_str(), d.c_str(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::abort();
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (status != 0) std::abort();
}

void BM_copy_tree_fresh(benchmark::State& state) {
  fs::path dst = bundle().dir / "copy.app";
  for (auto _ : state) {
    watchdog::copy_tree(bundle().src.string(), dst.string(), watchdog::TreeMode::fresh);
    state.PauseTiming();
    fs::remove_all(dst);
    state.ResumeTiming();
  }
}

void BM_cp_a_fresh(benchmark::State& state) {
  fs::path dst = bundle().dir / "copy.app";
  for (auto _ : state) {
    cp_a(bundle().src, dst);
    state.PauseTiming();
    fs::remove_all(dst);
    state.ResumeTiming();
  }
}

// Onto an existing copy: the source and the copy are counted first (the caps), every file
// is truncated and written again, every directory stamped, the link compared.
void BM_copy_tree_merge(benchmark::State& state) {
  fs::path dst = bundle().dir / "merged.app";
  fs::remove_all(dst);
  cp_a(bundle().src, dst);
  for (auto _ : state) {
    watchdog::copy_tree(bundle().src.string(), dst.string(), watchdog::TreeMode::merge);
  }
  fs::remove_all(dst);
}

// cp -a onto an existing copy: "cp -a SRC/. DST" overwrites every file in place.
void BM_cp_a_merge(benchmark::State& state) {
  fs::path dst = bundle().dir / "merged.app";
  fs::remove_all(dst);
  cp_a(bundle().src, dst);
  for (auto _ : state) cp_a(bundle().src / ".", dst);
  fs::remove_all(dst);
}

BENCHMARK(BM_copy_tree_fresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_cp_a_fresh)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_copy_tree_merge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_cp_a_merge)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
