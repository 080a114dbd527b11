// Reading speed on a service answer of about 1 MiB: rule objects with names, flags,
// numbers and lists of blocked host names, as the rules call returns them.
#include <benchmark/benchmark.h>

#include <string>

#include "json/json.h"

namespace {

std::string rules_document(std::size_t target_bytes) {
  std::string doc = "{\"rules\": [";
  for (int rule = 0; doc.size() < target_bytes; ++rule) {
    if (rule > 0) doc += ", ";
    doc += "{\"id\": " + std::to_string(100000 + rule) + ", \"name\": \"Focus block " +
           std::to_string(rule) +
           " \\u00e9t\\u00e9\", \"activeNow\": " + (rule % 3 == 0 ? "true" : "false") +
           ", \"updatedAt\": 1734097812.4567304, \"schedule\": {\"days\": [1, 2, 3, 4, 5], "
           "\"start\": \"09:00\", \"end\": \"17:30\"}, \"effectiveBlockedDomains\": [";
    for (int d = 0; d < 12; ++d) {
      if (d > 0) doc += ", ";
      doc += "\"www.site" + std::to_string(rule * 12 + d) + ".example.com\"";
    }
    doc += "]}";
  }
  return doc + "]}";
}

void BM_parse_rules(benchmark::State& state) {
  const std::string doc = rules_document(1 << 20);
  for (auto _ : state) {
    auto v = json::parse(doc);
    if (!v) state.SkipWithError("document refused");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_parse_rules)->Unit(benchmark::kMillisecond);

void BM_write_rules(benchmark::State& state) {
  const std::string doc = rules_document(1 << 20);
  const auto v = json::parse(doc);
  std::size_t written = 0;
  for (auto _ : state) {
    std::string out = json::write(*v);
    written = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(written));
}
BENCHMARK(BM_write_rules)->Unit(benchmark::kMillisecond);

// One large object of distinct names: reading stays linear in the number of names.
void BM_parse_wide_object(benchmark::State& state) {
  std::string doc = "{";
  for (int i = 0; i < state.range(0); ++i) {
    if (i > 0) doc += ", ";
    doc += "\"name" + std::to_string(i) + "\": " + std::to_string(i);
  }
  doc += "}";
  for (auto _ : state) {
    auto v = json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_parse_wide_object)
    ->Range(1 << 10, 1 << 17)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
