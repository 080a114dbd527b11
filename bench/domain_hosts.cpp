// Hosts policy costs at the size limit: render of 20,000 distinct names (25,000 entries
// with repeats) over a 100,000-line user hosts file, with LF endings and again with lone-CR
// endings (a line scan that searches for LF first must not rescan the rest of the file for
// every CR line); the steady-state apply, where nothing changes (lock, one read, one
// render, no write); and a plain read of the same file, the yardstick for apply.
#include "domain_hosts/domain_hosts.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string user_lines(const char* eol = "\n") {
  std::string s;
  for (int i = 0; i < 100000; ++i)
    s += "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256) + " user-host-" + std::to_string(i) + ".lan" + eol;
  return s;
}

json::Array policy() {
  json::Array a;
  for (int i = 0; i < 25000; ++i)
    a.emplace_back("blocked-" + std::to_string(i % 20000) + ".example");
  return a;
}

// A hosts file already carrying the policy, in a directory removed at exit.
struct Fixture {
  std::string content = user_lines();
  json::Array hosts = policy();
  fs::path dir, file;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "hosts-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    file = dir / "hosts";
    std::ofstream(file, std::ios::binary) << domain_hosts::render(content, hosts);
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_render(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(domain_hosts::render(f.content, f.hosts));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(f.content.size()));
}

void BM_render_lone_cr(benchmark::State& state) {
  static const std::string content = user_lines("\r");
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(domain_hosts::render(content, f.hosts));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(content.size()));
}

void BM_apply_unchanged(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (domain_hosts::apply(f.hosts, f.file.string())) state.SkipWithError("file changed");
  }
}

void BM_read(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    std::ifstream in(f.file, std::ios::binary);
    std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    benchmark::DoNotOptimize(data);
  }
}

BENCHMARK(BM_render)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_render_lone_cr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apply_unchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
