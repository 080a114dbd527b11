// Reading speed on a service answer of about 1 MiB: rule objects with names, flags,
// numbers and lists of blocked host names, as the rules call returns them.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <string_view>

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

// Numbers only: an array of about 1 MiB of decimal fractions of every form a document
// carries (short ones, seventeen significant digits, exponents, values near the ends of
// the double range), so that the decimal conversion dominates the reading time.
std::string numbers_document(std::size_t target_bytes) {
  std::mt19937_64 rng(11);
  const char* const fixed[] = {"0.5", "-0.1", "1734097812.4567304", "6.02214076e23",
                               "1.7976931348623157e308", "4.9e-324", "2.2250738585072014e-308",
                               "1e-7", "123456789012345678901234567890.5"};
  std::string doc = "[";
  char buf[64];
  for (std::size_t i = 0; doc.size() < target_bytes; ++i) {
    if (i > 0) doc += ", ";
    switch (i % 4) {
      case 0:
        doc += fixed[(i / 4) % std::size(fixed)];
        break;
      case 1:  // a random double's shortest form, as Python writes it
        std::snprintf(buf, sizeof buf, "%.17g",
                      static_cast<double>(rng() >> 11) * 0x1p-53 * 1e6);
        doc += buf;
        if (std::strpbrk(buf, ".e") == nullptr) doc += ".0";
        break;
      case 2:
        std::snprintf(buf, sizeof buf, "%d.%02d", static_cast<int>(rng() % 100000),
                      static_cast<int>(rng() % 100));
        doc += buf;
        break;
      default:
        std::snprintf(buf, sizeof buf, "%.6e",
                      static_cast<double>(rng() >> 11) * 0x1p-53 *
                          std::pow(10.0, static_cast<int>(rng() % 600) - 300));
        doc += buf;
        break;
    }
  }
  return doc + "]";
}

void BM_parse_numbers(benchmark::State& state) {
  const std::string doc = numbers_document(1 << 20);
  std::size_t count = 0;
  for (auto _ : state) {
    auto v = json::parse(doc);
    if (!v) state.SkipWithError("document refused");
    count = v ? v->as_array().size() : 0;
    benchmark::DoNotOptimize(v);
  }
  state.counters["numbers"] = static_cast<double>(count);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_parse_numbers)->Unit(benchmark::kMillisecond);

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

// Member names chosen by whoever writes the document. The colliding names all give one
// value of libstdc++'s std::hash<std::string_view> (64-bit MurmurHash, seed 0xc70f6907):
// every step of that hash can be undone, so for any first 8 bytes the last 8 that lead
// to a fixed inner state can be computed; names whose computed half is ASCII are kept.
// Anything that indexes names with that hash degrades to quadratic time on them; the
// random names of the same length and count show the normal cost.
constexpr std::uint64_t MUL = 0xc6a4a7935bd1e995ULL;
constexpr std::uint64_t SEED = 0xc70f6907ULL;

std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse

std::uint64_t inverse(std::uint64_t odd) {
  std::uint64_t x = odd;  // Newton's iteration doubles the correct low bits each step
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}

std::uint64_t load(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The next of a series of 16-byte names, all different (their first halves are the hex
// digits of a counter that only grows), all with one std::hash value.
struct CollidingNames {
  std::uint32_t attempt = 0;
  std::string next() {
    static const std::uint64_t inv = inverse(MUL);
    const std::uint64_t target = 0x5eed5eed5eed5eedULL;  // the state after both blocks
    for (;; ++attempt) {
      char first[9];
      std::snprintf(first, sizeof first, "%08x", static_cast<unsigned>(attempt));
      std::uint64_t h = SEED ^ (16 * MUL);
      h = (h ^ (shift_mix(load(first) * MUL) * MUL)) * MUL;
      const std::uint64_t data = (target * inv) ^ h;
      const std::uint64_t second = shift_mix(data * inv) * inv;
      std::string name(first, 8);
      name.append(reinterpret_cast<const char*>(&second), 8);
      bool ascii = true;
      for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      if (ascii) {
        ++attempt;
        return name;
      }
    }
  }
};

std::string random_name(std::mt19937_64& rng) {
  std::string name(16, ' ');
  for (char& c : name) c = static_cast<char>('a' + rng() % 26);
  return name;
}

void append_quoted(std::string& doc, std::string_view name) {
  doc += '"';
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') {
      char esc[7];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
      doc += esc;
    } else {
      doc += c;
    }
  }
  doc += '"';
}

// A session.json-sized object (1 MiB) of distinct names; `colliding` picks which names.
std::string names_document(bool colliding) {
  std::mt19937_64 rng(7);
  CollidingNames series;
  const std::size_t hash0 = std::hash<std::string_view>{}(CollidingNames().next());
  std::string doc = "{\"token\": \"t\"";
  while (doc.size() < (1u << 20) - 64) {
    const std::string name = colliding ? series.next() : random_name(rng);
    if (colliding && std::hash<std::string_view>{}(name) != hash0) return "";
    doc += ", ";
    append_quoted(doc, name);
    doc += ": 0";
  }
  return doc + "}";
}

void parse_names(benchmark::State& state, bool colliding) {
  const std::string doc = names_document(colliding);
  if (doc.empty()) {
    state.SkipWithError("this std::hash is not the one the names were made for");
    return;
  }
  std::size_t names = 0;
  for (auto _ : state) {
    auto v = json::parse(doc);
    if (!v) state.SkipWithError("document refused");
    names = v ? v->as_object().size() : 0;
    benchmark::DoNotOptimize(v);
  }
  state.counters["names"] = static_cast<double>(names);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(doc.size()));
}

void BM_parse_names_random(benchmark::State& state) { parse_names(state, false); }
BENCHMARK(BM_parse_names_random)->Unit(benchmark::kMillisecond);

void BM_parse_names_colliding(benchmark::State& state) { parse_names(state, true); }
BENCHMARK(BM_parse_names_colliding)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
