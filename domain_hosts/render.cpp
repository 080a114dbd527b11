// Host validation and the managed hosts section. No I/O: bytes in, bytes out. The user's
// bytes are never decoded, so a hosts file in any encoding passes through unchanged.
//
// render runs on every apply, over files of megabytes and policies of 20,000 names, so
// each step is linear or close to it and touches memory as little as it can:
//   - the names are copied one after another into one store, validated there sixteen
//     bytes at a time, sorted and rid of repeats, which sit next to each other once sorted;
//   - the sort is a radix sort on eight bytes of the names at a time, which makes no
//     comparisons to mispredict (a comparison sort spent most of render's time there);
//   - the content is read in one forward pass, 64 bytes at a time: a few vector
//     instructions give bit masks of its line ends and separators, and carries between
//     the bits find every line's comment and first word, so that only the words to look
//     up (about one a line) are visited one by one;
//   - a word is hashed in a few loads and looked up in a bit filter of the names, which
//     turns nearly every word away; the few it lets through are hashed whole and looked up
//     again, and those that pass are sought in the sorted names;
//   - when the file already ends in the wanted section, apply learns it without a copy.
// The content pass also exists byte by byte (scan), the reference that the fast one is
// tested against and the one that a big-endian machine runs.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain_hosts/domain_hosts.h"
#include "domain_hosts/internal.h"

namespace domain_hosts {
namespace {

constexpr std::string_view INVALID_POLICY = "Invalid domain policy";
constexpr std::string_view MALFORMED = "Malformed Morrowfen hosts section; leaving file unchanged";
constexpr std::string_view CONFLICT = "A requested hostname has an existing user-owned hosts entry";

constexpr std::size_t MAX_NAME = 253;  // no valid name is longer

// The work of the last render on this thread in the parts whose cost turns on how its input
// repeats (see _render_steps): the names the sort visits, pass by pass, and the bytes read
// around a "#" that may start a marker.
thread_local std::size_t steps_taken = 0;

// Byte classes. Whitespace is BLANK (space, TAB, VT, FF) or LINE_END (LF, CR); only LF and
// CR end a line.
enum : unsigned char { BLANK = 1, LINE_END = 2, HASH = 4 };
constexpr unsigned char WORD_END = BLANK | LINE_END | HASH;
constexpr std::array<unsigned char, 256> BYTE_CLASS = [] {
  std::array<unsigned char, 256> t{};
  for (int b = 0; b < 256; ++b) {
    if (b == ' ' || b == '\t' || b == '\v' || b == '\f') t[b] |= BLANK;
    if (b == '\n' || b == '\r') t[b] |= LINE_END;
    if (b == '#') t[b] |= HASH;
  }
  return t;
}();
unsigned char byte_class(char c) { return BYTE_CLASS[static_cast<unsigned char>(c)]; }

// ---- Eight bytes at a time ----
//
// A word of eight bytes holds the first byte in its lowest bits, whatever the machine's
// byte order, so that the first byte found is the lowest set bit. Each test sets the high
// bit of the bytes it finds.

constexpr std::uint64_t ONES = 0x0101010101010101ull;
constexpr std::uint64_t HIGHS = 0x8080808080808080ull;

std::uint64_t load_first_low(const char* p) {
  std::uint64_t w = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&w, p, 8);
  } else {
    for (int i = 7; i >= 0; --i) w = (w << 8) | static_cast<unsigned char>(p[i]);
  }
  return w;
}

// The searches need only the first byte found, which a cheap test gives: subtracting n
// from every byte borrows out of exactly the bytes below n, and a borrow can only make the
// bytes above such a byte look found too.
std::uint64_t first_below(std::uint64_t w, unsigned n) { return (w - ONES * n) & ~w & HIGHS; }
std::uint64_t first_equal(std::uint64_t w, char c) {
  return first_below(w ^ (ONES * static_cast<unsigned char>(c)), 1);
}

// The bits of the bytes before the k-th (k below 8).
std::uint64_t bytes_before(std::size_t k) { return (std::uint64_t{1} << (8 * k)) - 1; }

// A byte string read eight bytes at a time.
struct Bytes {
  const char* begin;
  const char* end;

  explicit Bytes(std::string_view s) : begin(s.data()), end(s.data() + s.size()) {}

  // The eight bytes at p (begin <= p <= end); those at end and past it read as `pad`. Near
  // the end, the last eight bytes are read and shifted into place when there are eight,
  // which spares a copy of variable length (a call) at the end of every word.
  std::uint64_t load(const char* p, char pad) const {
    if (end - p >= 8) return load_first_low(p);
    const auto kept = static_cast<std::size_t>(end - p);
    const std::uint64_t padding = ONES * static_cast<unsigned char>(pad) & ~bytes_before(kept);
    if (kept == 0) return padding;
    if (end - begin >= 8) return load_first_low(end - 8) >> (8 * (8 - kept)) | padding;
    char bytes[8] = {pad, pad, pad, pad, pad, pad, pad, pad};
    std::memcpy(bytes, p, kept);
    return load_first_low(bytes);
  }
};

// Index of the first byte found in a non-zero result.
std::size_t first_found(std::uint64_t found) {
  return static_cast<std::size_t>(std::countr_zero(found)) / 8;
}

// The first LF or CR at or after p, or end.
const char* find_line_end(const char* p, const char* end) {
  for (; end - p >= 8; p += 8) {
    const std::uint64_t w = load_first_low(p);
    const std::uint64_t found = first_equal(w, '\n') | first_equal(w, '\r');
    if (found != 0) return p + first_found(found);
  }
  while (p < end && !(byte_class(*p) & LINE_END)) ++p;
  return p;
}

// Where the word that starts at p ends: the first blank, line end or "#", or end.
// Whitespace is 0x20 and below; what else is below it (NUL, other controls) is part of a
// word and only makes the loop look once more.
const char* skip_word(const Bytes& text, const char* p) {
  const char* const end = text.end;
  while (true) {
    const std::uint64_t w = text.load(p, ' ');
    const std::uint64_t found = first_below(w, ' ' + 1) | first_equal(w, '#');
    if (found == 0) {
      p += 8;
      continue;
    }
    p += first_found(found);
    if (p == end || (byte_class(*p) & WORD_END)) return p;
    ++p;
  }
}

// ---- Sixteen bytes at a time ----
//
// GCC's and Clang's vector extensions: each operation works on all 16 bytes at once and
// becomes one or two SSE2 or NEON instructions, with no code for either architecture here.
// A comparison gives 0xFF in the bytes where it holds and 0 elsewhere.

using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Words2 = std::uint64_t __attribute__((vector_size(16)));

[[gnu::always_inline]] inline Bytes16 splat(unsigned char c) {
  Bytes16 v = {};
  return v + c;
}

[[gnu::always_inline]] inline Bytes16 load16(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, 16);
  return v;
}

// Whether any byte is not zero.
[[gnu::always_inline]] inline bool any(Bytes16 v) {
  const Words2 w = (Words2)v;
  return (w[0] | w[1]) != 0;
}

// ---- Hashing names and words ----
//
// The hash serves the bit filter of the names, which turns nearly every word away, so it
// need not read every byte. It reads a word's first eight bytes and its last eight (the two
// overlap in a word of eight to fifteen bytes; a shorter word is its first bytes alone) and
// its length: two loads and multiplications that do not wait for each other, whose high
// bits depend on all the bits they read, whatever the word's length. A loop over the bytes
// between would cost every word a branch on its length, which varies at random from word
// to word and was mispredicted at every few words.
//
// Names of one length that share their first and last eight bytes (blocked-10000.example to
// blocked-19999.example) share that hash, so every word of their shape passes the filter.
// A word longer than 16 bytes that passes it is hashed once more, whole, and tested again
// (the filter holds the names' whole hashes too) before it is sought among the names,
// which costs some fifteen comparisons.
//
// A word is hashed with the 0x20 bit of every byte set. That lowers A to Z and leaves
// every byte of a valid name as it is, so that a word that equals a name once lowered has
// that name's hash without a pass to lower it.

constexpr std::uint64_t CASE_BITS = ONES * 0x20;
constexpr std::uint64_t FACTORS[4] = {0x9E3779B97F4A7C15ull, 0xBF58476D1CE4E5B9ull,
                                      0x94D049BB133111EBull, 0xD6E8FEB86659FD93ull};

// The hash of the `length` bytes at p, lowered. `head` holds the eight bytes at p, or at
// least those of the word when it is shorter.
[[gnu::always_inline]] inline std::uint64_t hash_lowered(const char* p, std::size_t length,
                                                         std::uint64_t head) {
  const std::uint64_t h = length * FACTORS[2];
  if (length < 8) return h + ((head | CASE_BITS) & bytes_before(length)) * FACTORS[0];
  return h + (head | CASE_BITS) * FACTORS[0] +
         (load_first_low(p + length - 8) | CASE_BITS) * FACTORS[1];
}

// The whole hash of the `length` bytes at p (more than 16), lowered: `first`, their
// hash_lowered, and the bytes between their first and last eight, eight at a time.
std::uint64_t hash_whole(const char* p, std::size_t length, std::uint64_t first) {
  std::uint64_t between = 0;
  for (std::size_t at = 8; at + 8 < length; at += 8)
    between = (between + (load_first_low(p + at) | CASE_BITS)) * FACTORS[3];
  return first + between;
}

// ---- Host names ----

// Whether no label is longer than 63 bytes.
bool labels_short(std::string_view host) {
  for (std::size_t from = 0; from <= host.size();) {
    const std::size_t dot = std::min(host.find('.', from), host.size());
    if (dot - from > 63) return false;
    from = dot + 1;
  }
  return true;
}

// Every test of valid_host must hold, so their order is moot. A label is 1 to 63 letters,
// digits and hyphens with no hyphen first or last; with the dots between the labels, that
// is: no dot or hyphen first or last, no dot or hyphen after a dot, no dot after a hyphen.
// Those are tests of neighbouring bytes, made here sixteen bytes at a time, each byte
// beside the one before it (names are many and mostly valid). The name is the `length`
// bytes at p, after a zero byte; the 16 bytes from p + 16k are readable for each 16k below
// its length.
bool valid_padded(const char* p, std::size_t length) {
  // Byte length is enough: a name whose characters are fewer than its bytes holds a
  // non-ASCII character and fails the label test anyway.
  const std::size_t n = length;
  if (n == 0 || n > MAX_NAME || p[n - 1] == '.' || p[n - 1] == '-') return false;
  // The first k bytes of 16 are the 16 bytes from IN_NAME + 16 - k.
  static constexpr unsigned char IN_NAME[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Bytes16 wrong = {}, seen = {};
  for (std::size_t at = 0; at < n; at += 16) {
    const Bytes16 v = load16(p + at), before = load16(p + at - 1);
    const Bytes16 in_name =
        load16(reinterpret_cast<const char*>(IN_NAME) + 16 - std::min<std::size_t>(n - at, 16));
    const Bytes16 dot = (Bytes16)(v == splat('.')), hyphen = (Bytes16)(v == splat('-'));
    const Bytes16 letter = (Bytes16)((Bytes16)(v - splat('a')) <= splat('z' - 'a'));
    const Bytes16 digit = (Bytes16)((Bytes16)(v - splat('0')) <= splat(9));
    // A zero byte before is the start (or a NUL in the name, wrong anyway).
    const Bytes16 after_dot = (Bytes16)(before == splat('.')) | (Bytes16)(before == splat(0));
    const Bytes16 after_hyphen = (Bytes16)(before == splat('-'));
    wrong |= in_name & (~(letter | digit | dot | hyphen) | ((dot | hyphen) & after_dot) |
                        (dot & after_hyphen));
    seen |= in_name & ((dot & splat(1)) | ((letter | hyphen) & splat(2)));
  }
  const Words2 s = (Words2)seen;
  const std::uint64_t found = s[0] | s[1];
  // Not all digits, at least one dot.
  if (any(wrong) || (found & ONES * 1) == 0 || (found & ONES * 2) == 0) return false;
  const std::string_view host(p, n);
  if (n > 63 && !labels_short(host)) return false;
  if (host == SERVICE_DOMAIN) return false;
  if (n > SERVICE_DOMAIN.size() && host.ends_with(SERVICE_DOMAIN) &&
      host[n - SERVICE_DOMAIN.size() - 1] == '.')
    return false;
  return true;
}

bool valid_name(std::string_view host) {
  if (host.size() > MAX_NAME) return false;
  char padded[1 + MAX_NAME + 16] = {};
  std::memcpy(padded + 1, host.data(), host.size());
  return valid_padded(padded + 1, host.size());
}

// ---- Sorting the names ----

// The first byte of the eight in the highest bits (a compiler makes this one instruction).
std::uint64_t first_high(std::uint64_t first_low) {
  std::uint64_t x = first_low;
  x = (x >> 32) | (x << 32);
  x = ((x & 0xFFFF0000FFFF0000ull) >> 16) | ((x & 0x0000FFFF0000FFFFull) << 16);
  return ((x & 0xFF00FF00FF00FF00ull) >> 8) | ((x & 0x00FF00FF00FF00FFull) << 8);
}

// A name in the store of Requests, with eight of its bytes from some depth on as a
// big-endian number padded with zero bytes: numbers compare as the bytes do, and a name
// that ends sooner comes first. Sixteen bytes, so that the sort moves little.
struct Keyed {
  std::uint64_t key;
  std::uint32_t at, size;  // where the name is in the store, and its length

  std::string_view name(const char* store) const { return {store + at, size}; }
  // Depth is a multiple of eight. The store holds zero bytes after every name up to a
  // multiple of eight, so below the name's length the key is its own bytes and zeros; from
  // there on it is zero, as the name has ended. Read further, the bytes of the names stored
  // after it would keep repeats of one name apart, one more level for every eight bytes.
  void key_at(const char* store, std::size_t depth) {
    key = depth < size ? first_high(load_first_low(store + at + depth)) : 0;
  }
};

// Sorts a[0, n) in std::string_view's order (bytes as unsigned values, a prefix first):
// valid names in the store (bytes below 0x80, no NUL), repeats allowed, that agree on their
// first `depth` bytes, their keys holding bytes from depth - depth % 8 on. A most-
// significant-digit radix sort, one byte a level: each level spreads the names over the
// buckets of their byte, so that the buckets soon are small enough to stay in cache and
// few bytes are looked at. Bytes that are the same in every name (a shared prefix) take no
// level. Each level moves the names between a and b (room for n), whose roles then swap;
// the sorted names end in b when `to_b`, in a otherwise.
void sort_names(const char* store, Keyed* a, Keyed* b, std::size_t n, std::size_t depth,
                bool to_b) {
  constexpr std::size_t SMALL = 32;  // below this, comparisons cost less than a level
  constexpr std::size_t BUCKETS = 0x80;
  while (n >= SMALL) {
    if (depth % 8 == 0) {
      steps_taken += n;
      std::uint64_t differ = 0;  // the bits in which some key differs from the first
      for (std::size_t i = 0; i < n; ++i) {
        a[i].key_at(store, depth);
        differ |= a[i].key ^ a[0].key;
      }
      if (differ == 0) {
        if ((a[0].key & 0xFF) == 0) break;  // the names ended within the key: all equal
        depth += 8;
        continue;
      }
      depth += static_cast<std::size_t>(std::countl_zero(differ)) / 8;
    }
    steps_taken += n;
    const int shift = 56 - 8 * static_cast<int>(depth % 8);
    // The buckets in use, low to high, are usually few (digits, say): the loops over the
    // buckets skip the others.
    std::array<std::uint32_t, BUCKETS> count{}, start;
    std::size_t low = BUCKETS - 1, high = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = a[i].key >> shift & 0x7F;
      ++count[k];
      low = std::min(low, k);
      high = std::max(high, k);
    }
    std::uint32_t at = 0;
    std::size_t largest = low;
    for (std::size_t k = low; k <= high; ++k) {
      start[k] = at;
      at += count[k];
      largest = count[k] > count[largest] ? k : largest;
    }
    std::array<std::uint32_t, BUCKETS> next = start;
    for (std::size_t i = 0; i < n; ++i) b[next[a[i].key >> shift & 0x7F]++] = a[i];
    // Recursing into every bucket but the largest and looping on that one keeps the
    // recursion shallower than log2(n). Bucket 0 holds the names that have ended, which
    // are all the same.
    for (std::size_t k = low; k <= high; ++k) {
      if (k == largest || count[k] == 0) continue;
      if (count[k] > 1 && k != 0)
        sort_names(store, b + start[k], a + start[k], count[k], depth + 1, !to_b);
      else if (!to_b)
        std::copy(b + start[k], b + start[k] + count[k], a + start[k]);
    }
    Keyed* const from = b + start[largest];
    b = a + start[largest];
    a = from;
    to_b = !to_b;
    n = count[largest];
    ++depth;
    if (largest == 0) {
      if (to_b) std::copy(a, a + n, b);
      return;
    }
  }
  // Insertion sort: the keys decide, but for names that agree on all their bytes in them.
  steps_taken += n;
  if (depth % 8 == 0)
    for (std::size_t i = 0; i < n; ++i) a[i].key_at(store, depth);
  for (std::size_t i = 1; i < n; ++i) {
    const Keyed x = a[i];
    std::size_t j = i;
    for (; j > 0 && (x.key < a[j - 1].key ||
                     (x.key == a[j - 1].key && x.name(store) < a[j - 1].name(store)));
         --j)
      a[j] = a[j - 1];
    a[j] = x;
  }
  if (to_b) std::copy(a, a + n, b);
}

// ---- The requested names ----

// The distinct names of a host list, sorted, in one store, and a bit filter of their
// hashes for the conflict test. The names are copied into the store one after another,
// each at a multiple of eight bytes and followed by zero bytes up to the next: the tests,
// the sort and the section then read them from a few hundred kilobytes close together
// rather than from wherever the host list keeps them, and eight or sixteen bytes at a
// time without looking for their end. Repeats are dropped once the names are sorted, where
// they are neighbours. Throws Error("Invalid domain policy") for an item that is not text,
// a name that is not valid and more distinct names than MAX_HOSTS.
class Requests {
 public:
  explicit Requests(const json::Array& hosts) {
    // A zero byte before the first name, and READ_PAST bytes written after the last. Room
    // for the longest name is kept before each is copied, whatever the names before it took.
    const std::size_t ROOM_AHEAD = stored_size(MAX_NAME) + READ_PAST;
    std::size_t capacity = 8 + hosts.size() * 24 + ROOM_AHEAD;
    store_.reset(new char[capacity]);
    std::memset(store_.get(), 0, 8);
    std::size_t used = 8;
    // The sort's two arrays are left uninitialized: every element is written before it is
    // read, and zeroing them would cost a pass over 800 kB at the size limit.
    const std::size_t n = hosts.size();
    const std::unique_ptr<Keyed[]> all(new Keyed[n]), buffer(new Keyed[n]);
    for (std::size_t i = 0; i < n; ++i) {
      if (!hosts[i].is_string()) invalid();
      const std::string_view name = hosts[i].as_string();
      if (name.size() > MAX_NAME) invalid();
      if (capacity - used < ROOM_AHEAD) grow(capacity *= 2, used);
      copy_name(store_.get() + used, name);
      all[i] = {0, static_cast<std::uint32_t>(used), static_cast<std::uint32_t>(name.size())};
      used += stored_size(name.size());
    }
    std::memset(store_.get() + used, 0, READ_PAST);
    // The tests read the names back only now: reading bytes right after a copy wrote them
    // (in other sizes) stalls the processor until the copy is done.
    for (std::size_t i = 0; i < n; ++i)
      if (!valid_padded(store_.get() + all[i].at, all[i].size)) invalid();
    sort_names(store_.get(), all.get(), buffer.get(), n, 0, false);
    names_.reserve(std::min(n, MAX_HOSTS));
    for (std::size_t i = 0; i < n; ++i) {
      const Keyed& k = all[i];
      if (!names_.empty() && same_stored(k, names_.back())) continue;
      if (names_.size() == MAX_HOSTS) invalid();
      names_.push_back(k);
      max_len_ = std::max<std::size_t>(max_len_, k.size);
      min_len_ = std::min<std::size_t>(min_len_, k.size);
    }
    filter_.assign(std::size_t{1} << FILTER_WORD_BITS, 0);
    for (const Keyed& k : names_) {
      const char* const p = store_.get() + k.at;
      const std::uint64_t h = hash_lowered(p, k.size, load_first_low(p));
      add(h);
      if (k.size > 16) add(hash_whole(p, k.size, h));
    }
  }

  // The distinct names, sorted.
  const std::vector<Keyed>& names() const { return names_; }
  const char* store() const { return store_.get(); }
  bool empty() const { return names_.empty(); }

  // Whether the word, with the bytes that the comparison drops (0x80 and above) dropped
  // and A to Z lowered, is one of the names. For a word without bytes of 0x80 and above,
  // whose hash is hash_lowered of it.
  bool contains_plain(std::string_view word, std::uint64_t hash) const {
    if (!maybe(word.data(), word.size(), hash)) return false;
    char lowered[MAX_NAME];
    for (std::size_t i = 0; i < word.size(); ++i) {
      const char c = word[i];
      lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
    }
    return sorted_contains({lowered, word.size()});
  }

  // For any word. A word shorter than every name is none, whatever bytes it holds: folding
  // only makes it shorter. Only the eight bytes that the hash of a short word reads past
  // its end are zeroed: zeroing the whole buffer cost more than the rest of the call.
  bool contains_folded(std::string_view word) const {
    if (word.size() < min_len_) return false;
    char folded[MAX_NAME + 8];
    std::memset(folded, 0, 8);
    std::size_t length = 0;
    for (char c : word) {
      auto b = static_cast<unsigned char>(c);
      if (b >= 0x80) continue;
      if (length == max_len_) return false;  // longer than any requested name
      folded[length++] = b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b);
    }
    const std::string_view name(folded, length);
    return maybe(folded, length, hash_lowered(folded, length, load_first_low(folded))) &&
           sorted_contains(name);
  }

 private:
  // What valid_padded reads past the end of the last name, and more.
  static constexpr std::size_t READ_PAST = 32;
  // What a name of n bytes takes in the store: itself and at least one zero byte, up to a
  // multiple of eight (256 bytes for the longest).
  static constexpr std::size_t stored_size(std::size_t n) { return (n + 8) / 8 * 8; }
  // Two bits of one word: of 20,000 names' bits, twice that with their whole hashes, a word
  // that is no name finds both set about once in 200, and both come from one load.
  // The hash's high bits are its best mixed.
  static constexpr int FILTER_WORD_BITS = 14;
  static std::size_t filter_word(std::uint64_t h) { return h >> (64 - FILTER_WORD_BITS); }
  static std::uint64_t filter_bits(std::uint64_t h) {
    return std::uint64_t{1} << (h >> 38 & 63) | std::uint64_t{1} << (h >> 44 & 63);
  }
  void add(std::uint64_t h) { filter_[filter_word(h)] |= filter_bits(h); }
  bool in(std::uint64_t h) const {
    return (filter_[filter_word(h)] & filter_bits(h)) == filter_bits(h);
  }
  // Whether the `length` bytes at p, lowered, whose hash_lowered is `h`, may be a name: the
  // filter lets both their hashes through, and they are as long as some names are.
  bool maybe(const char* p, std::size_t length, std::uint64_t h) const {
    return in(h) && length <= max_len_ && length >= min_len_ &&
           (length <= 16 || in(hash_whole(p, length, h)));
  }

  bool sorted_contains(std::string_view name) const {
    const auto at = std::lower_bound(names_.begin(), names_.end(), name,
                                     [this](const Keyed& k, std::string_view n) {
                                       return k.name(store_.get()) < n;
                                     });
    return at != names_.end() && at->name(store_.get()) == name;
  }

  // Whether two names in the store are the same, compared eight bytes at a time with the
  // zero bytes that follow each (a call to memcmp for every name cost more than the test).
  bool same_stored(const Keyed& a, const Keyed& b) const {
    if (a.size != b.size) return false;
    const char* const store = store_.get();
    for (std::size_t i = 0; i < a.size; i += 8)
      if (load_first_low(store + a.at + i) != load_first_low(store + b.at + i)) return false;
    return true;
  }

  [[noreturn]] static void invalid() { throw Error(std::string(INVALID_POLICY)); }

  // Writes the name at `to` and eight zero bytes after it. Copies of fixed sizes, which the
  // compiler makes plain loads and stores, overlap to cover any length: the calls to memcpy
  // of 25,000 names took about 4% of a render of a small file.
  static void copy_name(char* to, std::string_view name) {
    const char* const from = name.data();
    const std::size_t n = name.size();
    if (n >= 8) {
      for (std::size_t i = 0; i + 8 <= n; i += 8) std::memcpy(to + i, from + i, 8);
      std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4) {
      std::memcpy(to, from, 4);
      std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n > 0) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    }
    std::memset(to + n, 0, 8);
  }

  void grow(std::size_t capacity, std::size_t used) {
    std::unique_ptr<char[]> bigger(new char[capacity]);
    std::memcpy(bigger.get(), store_.get(), used);
    store_ = std::move(bigger);
  }

  std::unique_ptr<char[]> store_;
  std::vector<Keyed> names_;
  std::vector<std::uint64_t> filter_;  // of hash_lowered and hash_whole
  std::size_t max_len_ = 0;
  std::size_t min_len_ = MAX_NAME;
};

// ---- The pass over the content ----

// A word of the content after the address, read once.
struct Word {
  const char* end;
  std::uint64_t hash;  // hash_lowered of the word, if it has no byte of 0x80 or above
  bool has_high;       // it holds a byte of 0x80 or above, which the comparison drops
};

// The word that starts at `start`, at a byte that is no blank, line end or "#".
Word read_word(const Bytes& text, const char* const start) {
  const char* p = start;
  std::uint64_t bytes_seen = 0;
  while (true) {
    const std::uint64_t w = text.load(p, ' ');
    // Whitespace is 0x20 and below; what else is below it (NUL, other controls) is part of
    // a word and only makes the loop look once more.
    const std::uint64_t found = first_below(w, ' ' + 1) | first_equal(w, '#');
    if (found == 0) {
      bytes_seen |= w;
      p += 8;
      continue;
    }
    const std::size_t k = first_found(found);
    bytes_seen |= w & bytes_before(k);
    p += k;
    if (p == text.end || (byte_class(*p) & WORD_END)) {
      const auto length = static_cast<std::size_t>(p - start);
      return {p, hash_lowered(start, length, text.load(start, ' ')), (bytes_seen & HIGHS) != 0};
    }
    ++p;
  }
}

// Whether the word names a request, as Requests decides.
bool names_request(const Requests& wanted, std::string_view text, const Word& word) {
  return word.has_high ? wanted.contains_folded(text) : wanted.contains_plain(text, word.hash);
}

// Past the line terminator at p (LF, CR LF or a lone CR); p itself at the end of content.
const char* past_terminator(const char* p, const char* end, bool& saw_crlf) {
  if (p == end) return p;
  if (*p == '\r' && p + 1 < end && p[1] == '\n') {
    saw_crlf = true;
    return p + 2;
  }
  return p + 1;
}

// What one pass over the content finds.
struct Scan {
  std::size_t begins = 0, ends = 0;
  std::size_t begin_start = 0;  // offset of the (last) begin marker line
  std::size_t end_start = 0;    // offset of the (last) end marker line
  std::size_t end_stop = 0;     // offset just past the (last) end marker line
  bool conflict = false;        // outside the markers, a word after the first names a request
  bool crlf = false;            // CR LF occurs anywhere
};

// Lines that start with "#" after leading blanks are comments and perhaps markers; on
// every other line outside the markers, each word after the first is looked up. Once a
// conflict is found only the markers are still sought: a malformed section outranks it.
// The reference for scan_blocks, which finds the same.
Scan scan(std::string_view content, const Requests& wanted) {
  Scan r;
  const Bytes bytes(content);
  const char* const data = content.data();
  const char* const end = data + content.size();
  const char* p = data;
  bool inside = false;
  while (p < end) {
    const char* line = p;
    while (p < end && (byte_class(*p) & BLANK)) ++p;
    if (p < end && *p == '#') {
      const char* stop = find_line_end(p, end);
      std::string_view text(p, static_cast<std::size_t>(stop - p));
      while (!text.empty() && (byte_class(text.back()) & BLANK)) text.remove_suffix(1);
      p = past_terminator(stop, end, r.crlf);
      if (text == BEGIN) {
        ++r.begins;
        r.begin_start = static_cast<std::size_t>(line - data);
        inside = true;
      } else if (text == END) {
        ++r.ends;
        r.end_start = static_cast<std::size_t>(line - data);
        r.end_stop = static_cast<std::size_t>(p - data);
        inside = false;
      }
      continue;
    }
    if (inside || r.conflict || wanted.empty()) {
      p = past_terminator(find_line_end(p, end), end, r.crlf);
      continue;
    }
    p = skip_word(bytes, p);  // the first word is the address, whatever it says
    while (true) {
      while (p < end && (byte_class(*p) & BLANK)) ++p;
      if (p == end || (byte_class(*p) & LINE_END)) break;
      if (*p == '#') {  // the rest of the line is a comment
        p = find_line_end(p, end);
        break;
      }
      const Word word = read_word(bytes, p);
      const std::string_view text(p, static_cast<std::size_t>(word.end - p));
      p = word.end;
      if (names_request(wanted, text, word)) {
        r.conflict = true;
        p = find_line_end(p, end);
        break;
      }
    }
    p = past_terminator(p, end, r.crlf);
  }
  return r;
}

// ---- The pass over the content, 64 bytes at a time ----
//
// The same findings as scan, from bit masks of 64 bytes each (bit i for the block's byte
// i): where the lines end, where the words end. Carries between the bits find every
// line's comment and first word for the whole block at once, so that only the words to
// look up (about one a line) and the rare "#" are visited one by one.

// Each half: from byte k holding in bit j the bit of byte 8j + k, to byte j holding in bit
// k the bit of byte 8j + k, a matrix of 8 by 8 bits turned over by three swaps of blocks.
[[gnu::always_inline]] inline Words2 transpose(Words2 x) {
  Words2 t = ((x >> 7) ^ x) & 0x00AA00AA00AA00AAull;
  x ^= t ^ (t << 7);
  t = ((x >> 14) ^ x) & 0x0000CCCC0000CCCCull;
  x ^= t ^ (t << 14);
  t = ((x >> 28) ^ x) & 0x00000000F0F0F0F0ull;
  return x ^ t ^ (t << 28);
}

// Bytes 0 to 7 and 8 to 15 interleaved: 0, 8, 1, 9, ... (in this form, one instruction
// after a swap of the halves on x86-64).
[[gnu::always_inline]] inline Bytes16 interleave_halves(Bytes16 x) {
  const Bytes16 swapped = (Bytes16)__builtin_shufflevector((Words2)x, (Words2)x, 1, 0);
  return __builtin_shufflevector(x, swapped, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
}

struct BlockMasks {
  std::uint64_t sep;   // whitespace and "#": what ends a word
  std::uint64_t eol;   // LF and CR
  std::uint64_t hash;  // "#"
  bool high;           // some byte is 0x80 or above
};

// The masks of the 64 bytes at p. The comparisons of bytes 16q to 16q + 15 give their
// bytes bit q (the separators) and bit 4 + q (the line ends). Then each eight-byte half of
// the vector holds in byte k, bit j the bit of its byte k of the 16 bytes j; turned over,
// byte j of the half holds the bits of those eight bytes, and the two halves interleaved
// are the separators of the 64 bytes, then their line ends. "#" is rare: its mask is made
// only when the block holds one.
[[gnu::always_inline]] inline BlockMasks block_masks(const char* p) {
  Bytes16 both = {}, hash = {}, seen = {};
  const auto add = [&](const Bytes16 v, unsigned char sep_bit, unsigned char eol_bit) {
    // TAB, LF, VT, FF, CR are 9 to 13.
    const Bytes16 white = (Bytes16)((Bytes16)(v - splat(9)) <= splat(4)) | (Bytes16)(v == splat(' '));
    const Bytes16 h = (Bytes16)(v == splat('#'));
    const Bytes16 eol = (Bytes16)(v == splat('\n')) | (Bytes16)(v == splat('\r'));
    both |= ((white | h) & splat(sep_bit)) | (eol & splat(eol_bit));
    hash |= h & splat(sep_bit);
    seen |= v;
  };
  add(load16(p), 0x01, 0x10);
  add(load16(p + 16), 0x02, 0x20);
  add(load16(p + 32), 0x04, 0x40);
  add(load16(p + 48), 0x08, 0x80);
  const Words2 x = (Words2)interleave_halves((Bytes16)transpose((Words2)both));
  const Words2 all = (Words2)seen;
  BlockMasks m{x[0], x[1], 0, ((all[0] | all[1]) & HIGHS) != 0};
  if (any(hash)) m.hash = ((Words2)interleave_halves((Bytes16)transpose((Words2)hash)))[0];
  return m;
}

// The LF bits of the 64 bytes at p, made as block_masks makes those of "#".
std::uint64_t lf_mask(const char* p) {
  Bytes16 lf = {};
  for (int q = 0; q < 4; ++q)
    lf |= (Bytes16)(load16(p + 16 * q) == splat('\n')) & splat(static_cast<unsigned char>(1 << q));
  return ((Words2)interleave_halves((Bytes16)transpose((Words2)lf)))[0];
}

// Whether the 64 bytes at p hold a "#", or a CR when `cr` is asked too.
bool holds_hash(const char* p, bool cr) {
  Bytes16 found = {};
  for (int q = 0; q < 4; ++q) {
    const Bytes16 v = load16(p + 16 * q);
    found |= (Bytes16)(v == splat('#')) | ((Bytes16)(v == splat('\r')) & splat(cr ? 0xFF : 0));
  }
  return any(found);
}

// The bits below the lowest set bit of m; all when there is none.
std::uint64_t below_lowest(std::uint64_t m) { return (m & (~m + 1)) - 1; }
// The bits above the highest set bit of m; all when there is none.
std::uint64_t above_highest(std::uint64_t m) {
  return m == 0 ? ~0ull : ~(~0ull >> std::countl_zero(m));
}

// Whether the word of the content at [p, p + length) names a request; `plain` when it is
// known to hold no byte of 0x80 or above, which spares folding it.
bool word_names_request(const Bytes& text, const Requests& wanted, const char* p,
                        std::size_t length, bool plain) {
  const std::string_view word(p, length);
  if (!plain) return wanted.contains_folded(word);
  return wanted.contains_plain(word, hash_lowered(p, length, text.load(p, ' ')));
}

Scan scan_blocks(std::string_view content, const Requests& wanted) {
  Scan r;
  const char* const data = content.data();
  const std::size_t size = content.size();
  const Bytes bytes(content);
  // The last block, when partial, is read from a copy padded with blanks, and the one
  // after the last is all blanks.
  const std::size_t full = size / 64 * 64;
  char tail[64];
  std::memset(tail, ' ', sizeof tail);
  std::memcpy(tail, data + full, size - full);
  const auto block = [&](std::size_t at) { return at < full ? data + at : tail; };
  const auto masks_at = [&](std::size_t at) -> BlockMasks {
    return at < size ? block_masks(block(at)) : BlockMasks{~0ull, 0, 0, false};
  };
  const auto line_start = [&](std::size_t at) {
    while (at > 0 && !(byte_class(data[at - 1]) & LINE_END)) --at;
    return at;
  };
  // The line of the "#" at `at` is a marker line when it holds nothing but blanks before
  // the "#", and the marker then blanks after it. Both markers start "# ", and a letter
  // that rules out most comments. Only the blanks on either side and the byte beyond them
  // are read, never the rest of the line: a line of many marker prefixes, each a "#" that
  // is tested, is read once.
  const auto marker_at = [&](std::size_t at, std::string_view marker) {
    if (size - at < marker.size() || data[at + 2] != marker[2] ||
        content.substr(at, marker.size()) != marker)
      return false;
    std::size_t after = at + marker.size();
    while (after < size && (byte_class(data[after]) & BLANK)) ++after;
    steps_taken += after - at;
    if (after < size && !(byte_class(data[after]) & LINE_END)) return false;
    std::size_t before = at;
    while (before > 0 && (byte_class(data[before - 1]) & BLANK)) --before;
    steps_taken += at - before;
    return before == 0 || (byte_class(data[before - 1]) & LINE_END) != 0;
  };

  bool inside = false;
  // What the block before leaves to this one: that it ended in a comment, in a line that
  // has had a word, in a word.
  bool in_comment = false, had_word = false;
  std::uint64_t word_before = 0;
  // The masks of the block at `at`, made ahead for the words that end in it.
  BlockMasks next{};
  bool have_next = false;
  for (std::size_t at = 0; at < size; at += 64) {
    if (inside || r.conflict || wanted.empty()) {
      // Only the markers are sought, and CR LF: most blocks need no masks. Lines that go on
      // from the block before are left to the tests of marker_at.
      if (!holds_hash(block(at), !r.crlf)) {
        have_next = false;
        continue;
      }
      if (!have_next) in_comment = had_word = false, word_before = 0;
    }
    const BlockMasks m = have_next ? next : masks_at(at);
    next = masks_at(at + 64);
    have_next = true;
    const std::uint64_t in_line = ~m.eol;
    // A line's comment: from its first "#" to its end. Adding a "#" bit to the line's run
    // of ones clears the run from that bit up and carries past its end.
    std::uint64_t comment = 0;
    const std::uint64_t comment_before = in_comment;
    if (m.hash != 0 || in_comment) {
      const std::uint64_t starts = (m.hash | comment_before) & in_line;
      comment = (((in_line + starts) ^ in_line) & in_line) | starts;
      in_comment = comment >> 63;
    }
    const std::uint64_t word = ~(m.sep | comment);
    const std::uint64_t word_start = word & ~(word << 1 | word_before);
    word_before = word >> 63;
    // Every word start of a line but its first: adding the starts to the line's run of ones
    // clears the lowest start and keeps the others.
    std::uint64_t lookups = word_start & (in_line + word_start);
    if (had_word) lookups |= word_start & below_lowest(m.eol);
    had_word = m.eol == 0 ? had_word || word_start != 0 : (word_start & above_highest(m.eol)) != 0;

    // CR LF: a line end that is no LF followed by an LF. Looked for only where two line
    // ends stand in a row, which a file of lone CRs or of empty lines has at every byte.
    if (!r.crlf && (m.eol & (m.eol >> 1 | next.eol << 63)) != 0) {
      const std::uint64_t lf = lf_mask(block(at));
      const std::uint64_t lf_next = at + 64 < size && data[at + 64] == '\n';
      r.crlf = (m.eol & ~lf & (lf >> 1 | lf_next << 63)) != 0;
    }

    // The lookups, in order with the markers that switch them on and off.
    std::uint64_t first_hash = m.hash & ~(comment << 1 | comment_before);
    while (true) {
      std::size_t until = 64;
      bool is_begin = false;
      for (; first_hash != 0; first_hash &= first_hash - 1) {
        const std::size_t i = static_cast<std::size_t>(std::countr_zero(first_hash));
        is_begin = marker_at(at + i, BEGIN);
        if (is_begin || marker_at(at + i, END)) {
          until = i;
          first_hash &= first_hash - 1;
          break;
        }
      }
      std::uint64_t now = until == 64 ? lookups : lookups & ((std::uint64_t{1} << until) - 1);
      lookups &= ~now;
      if (inside || r.conflict || wanted.empty()) now = 0;
      for (; now != 0; now &= now - 1) {
        const std::size_t i = static_cast<std::size_t>(std::countr_zero(now));
        // The word ends at the first separator after it, in this block or the next; one of
        // more than 64 bytes, which may end later still, is followed byte by byte and read
        // as a word that may hold any byte. The blanks after the content end every word
        // there.
        std::size_t length;
        bool plain = !m.high && !next.high;
        if (const std::uint64_t rest = m.sep >> i; rest != 0) {
          length = static_cast<std::size_t>(std::countr_zero(rest));
        } else if (next.sep != 0) {
          length = 64 - i + static_cast<std::size_t>(std::countr_zero(next.sep));
        } else {
          length = static_cast<std::size_t>(skip_word(bytes, data + at + i) - (data + at + i));
          plain = false;
        }
        if (word_names_request(bytes, wanted, data + at + i, length, plain)) {
          r.conflict = true;
          break;
        }
      }
      if (until == 64) break;
      const std::size_t start = line_start(at + until);
      if (is_begin) {
        ++r.begins;
        r.begin_start = start;
        inside = true;
      } else {
        const char* stop = find_line_end(data + at + until, data + size);
        bool crlf = false;  // already known if there
        ++r.ends;
        r.end_start = start;
        r.end_stop = static_cast<std::size_t>(past_terminator(stop, data + size, crlf) - data);
        inside = false;
      }
    }
  }
  return r;
}

// ---- Writing the section ----

char* put(char* out, std::string_view s) {
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

// Copies a name from the store of Requests eight bytes at a time, the usual name as three
// words without a loop, writing up to 23 bytes past it, which what follows overwrites.
char* put_stored(char* out, std::string_view stored) {
  if (stored.size() < 24) {
    std::memcpy(out, stored.data(), 8);
    std::memcpy(out + 8, stored.data() + 8, 8);
    std::memcpy(out + 16, stored.data() + 16, 8);
  } else {
    for (std::size_t i = 0; i < stored.size(); i += 8) std::memcpy(out + i, stored.data() + i, 8);
  }
  return out + stored.size();
}

// Writes the line ending, always two bytes of which the second is overwritten after LF.
char* put_eol(char* out, bool crlf) {
  std::memcpy(out, crlf ? "\r\n" : "\n\n", 2);
  return out + (crlf ? 2 : 1);
}

// A name's two lines of the section, with up to 23 bytes of slack written after them.
constexpr std::size_t LINES_SLACK = 23;
char* put_lines(char* out, std::string_view stored, bool crlf) {
  out = put_eol(put_stored(put(out, "0.0.0.0 "), stored), crlf);
  return put_eol(put_stored(put(out, ":: "), stored), crlf);
}

// What render returns; nothing instead when that is `content` itself and `copy_unchanged`
// is false, which spares apply a copy of the whole file on every refresh. `reference`
// chooses the byte-by-byte content pass.
std::optional<std::string> rendered(std::string_view content, const json::Array& hosts,
                                    bool copy_unchanged, bool reference = false) {
  steps_taken = 0;
  const Requests wanted(hosts);
  const std::vector<Keyed>& names = wanted.names();
  const char* const store = wanted.store();

  // The 64-byte masks take the first byte as the lowest bit, as the machine's byte order
  // does on all the systems this runs on.
  const bool by_blocks = std::endian::native == std::endian::little && !reference;
  const Scan s = by_blocks ? scan_blocks(content, wanted) : scan(content, wanted);
  const bool has_section = s.begins + s.ends > 0;
  if (has_section && !(s.begins == 1 && s.ends == 1 && s.begin_start < s.end_start))
    throw Error(std::string(MALFORMED));
  if (s.conflict) throw Error(std::string(CONFLICT));
  // Both pieces start at a line boundary: together they are exactly the user's lines.
  const std::string_view before = has_section ? content.substr(0, s.begin_start) : content;
  const std::string_view after = has_section ? content.substr(s.end_stop) : std::string_view();
  if (names.empty()) {
    if (!has_section && !copy_unchanged) return std::nullopt;
    // Built in place: a copy of what append returns would copy the whole file again.
    std::string out;
    out.reserve(before.size() + after.size());
    out.append(before).append(after);
    return out;
  }

  const std::string_view eol = s.crlf ? "\r\n" : "\n";
  const std::string_view last = !after.empty() ? after : before;
  const bool close_last = !last.empty() && last.back() != '\n';

  // The content is the result when its section, at its end, is the very section written
  // below; the lines are compared one name at a time.
  if (!copy_unchanged && has_section && after.empty() && !close_last) {
    std::string_view rest = content.substr(s.begin_start);
    const auto take = [&rest](std::string_view expected) {
      if (!rest.starts_with(expected)) return false;
      rest.remove_prefix(expected.size());
      return true;
    };
    bool same = take(BEGIN) && take(eol);
    char lines[2 * (8 + MAX_NAME + 2) + LINES_SLACK];
    for (std::size_t i = 0; same && i < names.size(); ++i) {
      const char* end = put_lines(lines, names[i].name(store), s.crlf);
      same = take(std::string_view(lines, static_cast<std::size_t>(end - lines)));
    }
    if (same && take(END) && take(eol) && rest.empty()) return std::nullopt;
  }

  std::size_t size = before.size() + after.size() + (close_last ? eol.size() : 0) + BEGIN.size() +
                     END.size() + 2 * eol.size();
  for (const Keyed& k : names) size += 2 * k.size + 11 + 2 * eol.size();
  std::string out;
  out.reserve(size);
  out.append(before).append(after);
  if (close_last) out.append(eol);
  // The section is written into a small buffer that stays in cache and appended to the
  // output in runs: growing the output to its size first would zero the megabyte that is
  // then written over.
  constexpr std::size_t ROOM = 2 * (8 + MAX_NAME + 2) + LINES_SLACK + END.size() + 2;
  char run[16384];
  char* w = put_eol(put(run, BEGIN), s.crlf);
  for (const Keyed& k : names) {
    if (static_cast<std::size_t>(run + sizeof run - w) < ROOM) {
      out.append(run, static_cast<std::size_t>(w - run));
      w = run;
    }
    w = put_lines(w, k.name(store), s.crlf);
  }
  w = put_eol(put(w, END), s.crlf);
  out.append(run, static_cast<std::size_t>(w - run));
  return out;
}

}  // namespace

bool valid_host(const json::Value& host) {
  return host.is_string() && valid_name(host.as_string());
}

std::string render(std::string_view content, const json::Array& hosts) {
  return *rendered(content, hosts, true);
}

std::optional<std::string> _render_if_changed(std::string_view content, const json::Array& hosts) {
  return rendered(content, hosts, false);
}

std::string _render_reference(std::string_view content, const json::Array& hosts) {
  return *rendered(content, hosts, true, true);
}

std::size_t _render_steps() { return steps_taken; }

}  // namespace domain_hosts
