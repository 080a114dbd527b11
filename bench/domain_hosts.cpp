// Hosts policy costs at the size limit: render of 20,000 distinct names (25,000 entries
// with repeats) over three files:
//   - 100,000 user lines with LF endings, no section yet (the first apply);
//   - the same with that section already at its end (every later apply);
//   - a file shaped like a public blocklist, made here from a fixed seed: about 1.5 MB,
//     50,000 entries, CR LF endings, comment blocks, IPv6 lines, aligned and tabbed
//     columns, trailing comments, a few upper-case names;
// and once more over the 100,000 lines with lone-CR endings (a line scan that searches for
// LF first must not rescan the rest of the file for every CR line). Then the steady-state
// apply, where nothing changes (lock, one read, one render, no write), beside its
// yardstick: one read of the file into a buffer of its size, plus BM_render_with_section.
// Then the shapes a user can give the file and the rule list (BM_shape, below), each
// beside a benign input of its size.
//
// `bench_domain_hosts --write-inputs=DIR` writes the inputs and render's outputs instead
// of benchmarking, for bench/render_python.py, which renders the same bytes in plain
// Python, checks it gets the same output and compares the times.
#include "domain_hosts/domain_hosts.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string user_line(std::size_t i, const char* eol = "\n") {
  return "10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
         std::to_string(i % 256) + " user-host-" + std::to_string(i) + ".lan" + eol;
}

std::string user_lines(const char* eol = "\n") {
  std::string s;
  for (std::size_t i = 0; i < 100000; ++i) s += user_line(i, eol);
  return s;
}

json::Array policy() {
  json::Array a;
  for (int i = 0; i < 25000; ++i)
    a.emplace_back("blocked-" + std::to_string(i % 20000) + ".example");
  return a;
}

// splitmix64: the same numbers on every system and library, which the standard
// distributions do not promise.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool one_in(std::size_t n) { return below(n) == 0; }
  template <std::size_t N>
  std::string_view pick(const std::array<std::string_view, N>& from) {
    return from[below(N)];
  }

 private:
  std::uint64_t state_;
};

// A made-up advertising or tracking host: an optional service label, a name of two to
// four syllables with perhaps a number or a second word, and a common top-level domain.
// None ends in ".example", so none collides with the policy.
std::string ad_host(Random& r) {
  static constexpr std::array<std::string_view, 16> SERVICE = {
      "ads",  "ad",   "track", "pixel",   "metrics", "stats", "cdn",    "img",
      "api",  "www",  "click", "banners", "t",       "log",   "events", "sync"};
  static constexpr std::array<std::string_view, 24> SYLLABLE = {
      "ad", "vert", "tra", "ck", "lyt", "ics", "mob", "ser", "ve", "zon", "net", "pix",
      "go", "data", "tag", "max", "bid", "hub", "pop", "ult", "rev", "on",  "ex",  "sta"};
  static constexpr std::array<std::string_view, 12> TLD = {
      "com", "com", "com", "net", "net", "org", "io", "info", "biz", "xyz", "co.uk", "ru"};
  std::string h;
  if (!r.one_in(4)) h.append(r.pick(SERVICE)).append(r.one_in(6) ? "-" : ".");
  for (std::size_t n = 2 + r.below(3); n > 0; --n) h.append(r.pick(SYLLABLE));
  if (r.one_in(3)) h += std::to_string(r.below(1000));
  if (r.one_in(4)) h.append("-").append(r.pick(SYLLABLE)).append(r.pick(SYLLABLE));
  h.append(".").append(r.pick(TLD));
  if (r.one_in(150)) h[0] = static_cast<char>(h[0] - 'a' + 'A');  // some lists keep case
  return h;
}

// About 1.5 MB: a header with the loopback lines public lists carry, then 50,000 entries
// in blocks of a few hundred, each block under a comment naming its source.
std::string blocklist() {
  const std::string eol = "\r\n";
  std::string s;
  for (std::string_view line :
       {"# Title: combined advertising and tracking hosts",
        "# Generated from a fixed seed for benchmarks; the shape of public lists only.",
        "#", "# Entries: 50,000", "# ===============================================", "",
        "127.0.0.1 localhost", "127.0.0.1 localhost.localdomain", "127.0.0.1 local",
        "255.255.255.255 broadcasthost", "::1 localhost ip6-localhost ip6-loopback",
        "fe80::1%lo0 localhost", "ff00::0 ip6-localnet", "ff00::0 ip6-mcastprefix",
        "ff02::1 ip6-allnodes", "ff02::2 ip6-allrouters", "0.0.0.0 0.0.0.0", ""})
    s.append(line).append(eol);
  Random r(18);
  int entries = 0, block = 0;
  while (entries < 50000) {
    if (entries >= block) {
      s.append(eol).append("# [source ").append(std::to_string(block / 400 + 1));
      s.append("] blocked hosts, last updated 2026-12-0").append(std::to_string(1 + r.below(9)));
      s.append(eol).append("#").append(eol);
      block += 400;
    }
    const std::string host = ad_host(r);
    const std::size_t shape = r.below(100);
    if (shape < 2) {  // an entry switched off
      s.append("# 0.0.0.0 ").append(host).append(eol);
      continue;
    }
    if (shape < 80)
      s.append("0.0.0.0 ");
    else if (shape < 86)
      s.append("127.0.0.1\t");
    else if (shape < 91)
      s.append("0.0.0.0\t\t");
    else
      s.append("0.0.0.0     ");  // names aligned in a column
    s.append(host);
    if (r.one_in(30)) s.append(" # ").append(r.one_in(2) ? "tracker" : "malvertising");
    if (r.one_in(50)) s.append(" \t");
    s.append(eol);
    ++entries;
    if (r.one_in(10) && entries < 50000) {  // the IPv6 twin of the entry
      s.append(r.one_in(2) ? ":: " : "::\t").append(host).append(eol);
      ++entries;
    }
  }
  return s;
}

// A hosts file already carrying the policy, in a directory removed at exit.
struct Fixture {
  std::string content = user_lines();
  json::Array hosts = policy();
  std::string with_section = domain_hosts::render(content, hosts);
  fs::path dir, file;

  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "hosts-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    file = dir / "hosts";
    std::ofstream(file, std::ios::binary) << with_section;
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const std::string& blocklist_content() {
  static const std::string content = blocklist();
  return content;
}

// The whole file in one read into a string of the file's size: what apply has to do
// before it can render, and no more.
std::string read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) std::abort();
  std::string data(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return data;
}

void render_loop(benchmark::State& state, const std::string& content) {
  const json::Array& hosts = fixture().hosts;
  for (auto _ : state) benchmark::DoNotOptimize(domain_hosts::render(content, hosts));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(content.size()));
}

void BM_render(benchmark::State& state) { render_loop(state, fixture().content); }

void BM_render_with_section(benchmark::State& state) {
  render_loop(state, fixture().with_section);
}

void BM_render_blocklist(benchmark::State& state) { render_loop(state, blocklist_content()); }

void BM_render_lone_cr(benchmark::State& state) {
  static const std::string content = user_lines("\r");
  render_loop(state, content);
}

void BM_apply_unchanged(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    if (domain_hosts::apply(f.hosts, f.file.string())) state.SkipWithError("file changed");
  }
}

void BM_read(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(read_file(f.file));
}

BENCHMARK(BM_render)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_render_with_section)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_render_blocklist)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_render_lone_cr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apply_unchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_read)->Unit(benchmark::kMillisecond);

// ---- Shapes the user can give their input ----
//
// Render runs on the tick's thread over a file and a rule list that are both the user's
// own, so no shape of them may cost much more than a benign input of the same size, and
// each must grow linearly. Each shape is measured at two sizes, four times apart, beside
// the benign input of each size: BM_shape/FAMILY/SHAPE/SIZE, where the family's first
// shape, "benign", is the yardstick. bench/render_python.py prints the ratios.
//
// The file's shapes (SIZE in bytes) are rendered with the benchmark's policy in which one
// name is "x.y", as short as a name can be, so that every word of three bytes or more is
// looked up:
//   - benign: user lines as above;
//   - marker_prefixes: one line of blocks of 128 bytes, each a begin marker followed by
//     blanks and one more byte, then 64 bytes of "z", inside the section (where only the
//     markers are sought, as with no policy or after a conflict);
//   - high_bytes: lines of words of three bytes of 0x80 and above, each looked up with
//     those bytes dropped (words of one such byte are shorter than any name);
//   - short_words: lines of words of three letters, the most lookups a file can ask for;
//   - all_cr: nothing but CR, every byte a line;
//   - shared_ends: lines of three words that are no requested name but have the length and
//     the first and last eight bytes of many (the policy's five-digit names).
// The rule list's shapes (SIZE in entries) are rendered over an empty file:
//   - benign: the benchmark's names, repeats from 20,000 entries on;
//   - repeated_names: one name repeated, then one that differs from it only in its last
//     eight-byte word.

constexpr std::size_t MIB = std::size_t{1} << 20;
constexpr std::size_t CONTENT_SIZES[] = {MIB, 4 * MIB};
constexpr std::size_t LIST_SIZES[] = {5000, 20000};

// Lines line(0), line(1), ... until the content holds at least `size` bytes.
template <typename Line>
std::string lines_of(std::size_t size, Line line) {
  std::string s;
  s.reserve(size + 256);
  for (std::size_t i = 0; s.size() < size; ++i) s += line(i);
  return s;
}

std::string content_shape(std::string_view shape, std::size_t size) {
  if (shape == "benign") return lines_of(size, [](std::size_t i) { return user_line(i); });
  if (shape == "marker_prefixes") {
    std::string block = std::string(domain_hosts::BEGIN) + std::string(38, ' ') + "x";
    block += std::string(64, 'z');
    std::string s = std::string(domain_hosts::BEGIN) + "\n";
    s += lines_of(size, [&block](std::size_t) { return block; });
    return s + "\n" + std::string(domain_hosts::END) + "\n";
  }
  if (shape == "high_bytes" || shape == "short_words")
    return lines_of(size, [high = shape == "high_bytes"](std::size_t i) {
      std::string line = "10.0.0.1";
      for (std::size_t k = 0; k < 14; ++k) {
        line += ' ';
        for (std::size_t b = 0; b < 3; ++b)
          line += static_cast<char>(high ? 0x80 + (i + k + b) % 128 : 'a' + (i + k + b) % 26);
      }
      return line + "\n";
    });
  if (shape == "all_cr") return std::string(size, '\r');
  if (shape == "shared_ends")
    return lines_of(size, [](std::size_t i) {
      std::string line = "0.0.0.0";
      for (std::size_t k = 0; k < 3; ++k) {
        std::string middle;
        for (std::size_t n = 3 * i + k, d = 0; d < 5; ++d, n /= 26)
          middle += static_cast<char>('a' + n % 26);
        line.append(" blocked-").append(middle).append(".example");
      }
      return line + "\n";
    });
  std::abort();
}

json::Array list_shape(std::string_view shape, std::size_t entries) {
  json::Array a;
  if (shape == "benign") {
    for (std::size_t i = 0; i < entries; ++i)
      a.emplace_back("blocked-" + std::to_string(i % 20000) + ".example");
  } else if (shape == "repeated_names") {
    for (std::size_t i = 0; i + 1 < entries; ++i) a.emplace_back("example.com");
    a.emplace_back("example.org");
  } else {
    std::abort();
  }
  return a;
}

struct Shape {
  const char* family;
  const char* name;
  std::size_t size;
};

constexpr std::string_view CONTENT_SHAPES[] = {"benign",      "marker_prefixes", "high_bytes",
                                               "short_words", "all_cr",          "shared_ends"};
constexpr std::string_view LIST_SHAPES[] = {"benign", "repeated_names"};

std::vector<Shape> shapes() {
  std::vector<Shape> all;
  for (std::size_t size : CONTENT_SIZES)
    for (std::string_view name : CONTENT_SHAPES) all.push_back({"content", name.data(), size});
  for (std::size_t size : LIST_SIZES)
    for (std::string_view name : LIST_SHAPES) all.push_back({"list", name.data(), size});
  return all;
}

std::string shape_name(const Shape& s) {
  return std::string(s.family) + "/" + s.name + "/" + std::to_string(s.size);
}

// The content and the host list of a shape.
std::pair<std::string, json::Array> shape_input(const Shape& s) {
  if (std::string_view(s.family) == "content") {
    json::Array hosts = policy();
    hosts[19999] = json::Value("x.y");  // the one entry of its name: still 20,000 distinct
    return {content_shape(s.name, s.size), hosts};
  }
  return {std::string(), list_shape(s.name, s.size)};
}

void register_shapes() {
  for (const Shape& s : shapes()) {
    const std::string name = shape_name(s);
    benchmark::RegisterBenchmark(("BM_shape/" + name).c_str(), [s, name](benchmark::State& state) {
      // Made once: the benchmark is called again for each count of iterations it tries.
      static std::map<std::string, std::pair<std::string, json::Array>> made;
      auto at = made.find(name);
      if (at == made.end()) at = made.emplace(name, shape_input(s)).first;
      const auto& [content, hosts] = at->second;
      for (auto _ : state) benchmark::DoNotOptimize(domain_hosts::render(content, hosts));
    })->Unit(benchmark::kMillisecond);
  }
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

// DIR/policy: the host list, one name per LF-terminated line, in the benchmark's order
// with its repeats; DIR/NAME.in and DIR/NAME.out: each rendered file and render's output.
void write_inputs(const fs::path& dir) {
  fs::create_directories(dir);
  Fixture& f = fixture();
  std::string list;
  for (const json::Value& h : f.hosts) list.append(h.as_string()).append("\n");
  write_file(dir / "policy", list);
  const std::pair<const char*, const std::string*> files[] = {
      {"plain", &f.content}, {"with_section", &f.with_section}, {"blocklist", &blocklist_content()}};
  for (const auto& [name, content] : files) {
    write_file(dir / (std::string(name) + ".in"), *content);
    write_file(dir / (std::string(name) + ".out"), domain_hosts::render(*content, f.hosts));
  }
  // The shapes, each with its own host list: DIR/shape/FAMILY/SHAPE/SIZE.{in,policy,out}.
  for (const Shape& s : shapes()) {
    const fs::path base = dir / "shape" / shape_name(s);
    fs::create_directories(base.parent_path());
    const auto [content, hosts] = shape_input(s);
    std::string names;
    for (const json::Value& h : hosts) names.append(h.as_string()).append("\n");
    write_file(base.string() + ".in", content);
    write_file(base.string() + ".policy", names);
    write_file(base.string() + ".out", domain_hosts::render(content, hosts));
  }
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view WRITE_INPUTS = "--write-inputs=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(WRITE_INPUTS)) {
    write_inputs(std::string_view(argv[1]).substr(WRITE_INPUTS.size()));
    return 0;
  }
  register_shapes();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
