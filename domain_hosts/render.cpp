// Host validation and the managed hosts section. No I/O: bytes in, bytes out. The user's
// bytes are never decoded, so a hosts file in any encoding passes through unchanged.
//
// render runs on every apply, over files of megabytes and policies of 20,000 names, so
// each step is linear or close to it and touches memory as little as it can:
//   - the host list is reduced to its distinct names in a hash table that later serves the
//     conflict test, and only the distinct names are validated, copied together and sorted;
//   - the sort is a radix sort on eight bytes of the names at a time, which makes no
//     comparisons to mispredict (a comparison sort spent most of render's time there);
//   - the content is read in one forward pass, eight bytes at a time where it looks for a
//     word's or a line's end, and every byte is looked at a bounded number of times
//     whatever the mix of line endings;
//   - the user's words are hashed from the loads that find their ends and looked up
//     behind a bit filter that turns most of them away without touching the table;
//   - when the file already ends in the wanted section, apply learns it without a copy.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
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

// For every byte, its high bit set where the byte, without its own high bit, is at least
// c (c from 1 to 0x80); the other bits mean nothing. With the high bits cleared, adding
// 0x80 - c to every byte never carries into the next.
std::uint64_t at_least(std::uint64_t w, unsigned c) { return (w & ~HIGHS) + ONES * (0x80 - c); }

// The searches need only the first byte found, which a cheaper test gives: subtracting n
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
  // which spares a copy of variable length (a call) at the end of every name.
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

// ---- Hashing names and words ----
//
// A name's hash mixes its bytes in as eight-byte words from its start, the last one (of
// no to seven bytes) padded with zero bytes, so that a word of the content can be hashed
// from the very loads that find its end. Its value only has to agree with itself within
// one call of render.
//
// A word is hashed with the 0x20 bit of every byte set. That lowers A to Z and leaves
// every byte of a name as it is, so that a word that equals a name once lowered has that
// name's hash without a pass to lower it; other bytes that the bit changes are never in a
// name, and a match is confirmed byte for byte.

constexpr std::uint64_t HASH_SEED = 0x243F6A8885A308D3ull;
constexpr std::uint64_t CASE_BITS = ONES * 0x20;

std::uint64_t hash_step(std::uint64_t h, std::uint64_t eight_bytes) {
  h = (h ^ eight_bytes) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

std::uint64_t hash_finish(std::uint64_t h, std::size_t length) {
  h = (h ^ length) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

std::uint64_t hash_name(std::string_view s) {
  const Bytes name(s);
  const char* p = name.begin;
  std::uint64_t h = HASH_SEED;
  for (; name.end - p >= 8; p += 8) h = hash_step(h, load_first_low(p));
  return hash_finish(hash_step(h, name.load(p, '\0')), s.size());
}

// A word of the content after the address, read once.
struct Word {
  const char* end;
  std::uint64_t hash;  // hash_name of the word lowered, if it has no byte of 0x80 or above
  bool has_high;       // it holds a byte of 0x80 or above, which the comparison drops
  bool has_control;    // it holds a byte below 0x20 that is no whitespace: it names nothing
};

// The word that starts at `start`, at a byte that is no blank, line end or "#".
Word read_word(const Bytes& text, const char* const start) {
  const char* p = start;
  std::uint64_t h = HASH_SEED, bytes_seen = 0;
  bool has_control = false;
  while (true) {
    const std::uint64_t w = text.load(p, ' ');
    // Whitespace is 0x20 and below; what else is below it (NUL, other controls) is part of
    // a word and only makes the loop look once more.
    const std::uint64_t found = first_below(w, ' ' + 1) | first_equal(w, '#');
    if (found == 0) {
      bytes_seen |= w;
      h = hash_step(h, w | CASE_BITS);
      p += 8;
      continue;
    }
    const std::size_t k = first_found(found);
    bytes_seen |= w & bytes_before(k);
    h = hash_step(h, (w | CASE_BITS) & bytes_before(k));
    p += k;
    if (p == text.end || (byte_class(*p) & WORD_END)) {
      const auto length = static_cast<std::size_t>(p - start);
      return {p, hash_finish(h, length), (bytes_seen & HIGHS) != 0, has_control};
    }
    // The words after this one start at other offsets, so the hash goes wrong from here
    // on; it no longer matters.
    has_control = true;
    ++p;
  }
}

// Whether the word, lowered, is the name; for a word without control bytes or bytes of
// 0x80 and above, which is then what the conflict comparison makes of it.
bool lowered_equals(std::string_view word, std::string_view name) {
  if (word.size() != name.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if ((word[i] | 0x20) != name[i]) return false;
  return true;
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
// Those are tests of neighbouring bytes, made here eight bytes at a time without a branch,
// which costs a third of a loop over the bytes (names are many and mostly valid).
bool valid_name(std::string_view host) {
  // Byte length is enough: a name whose characters are fewer than its bytes holds a
  // non-ASCII character and fails the label test anyway.
  const std::size_t n = host.size();
  if (n == 0 || n > 253) return false;
  if (host.front() == '.' || host.front() == '-' || host.back() == '.' || host.back() == '-')
    return false;
  std::uint64_t wrong = 0, dots = 0, not_digits = 0, dot_before = 0, hyphen_before = 0;
  const Bytes name(host);
  for (const char* p = name.begin; p < name.end; p += 8) {
    // Padding digits pass every test and make no name valid that is not.
    const std::uint64_t w = name.load(p, '0');
    const std::uint64_t from_hyphen = at_least(w, '-'), from_dot = at_least(w, '.');
    const std::uint64_t hyphen = from_hyphen & ~from_dot & HIGHS;
    const std::uint64_t dot = from_dot & ~at_least(w, '/') & HIGHS;
    const std::uint64_t digit = at_least(w, '0') & ~at_least(w, '9' + 1);
    const std::uint64_t letter = at_least(w, 'a') & ~at_least(w, 'z' + 1);
    wrong |= (w | ~(hyphen | dot | digit | letter)) & HIGHS;
    // The bytes after a dot, after a hyphen: shifted up one byte, the last byte of the
    // eight before coming in first.
    const std::uint64_t after_dot = dot << 8 | dot_before, after_hyphen = hyphen << 8 | hyphen_before;
    wrong |= (after_dot & (dot | hyphen)) | (after_hyphen & dot);
    dot_before = dot >> 56;
    hyphen_before = hyphen >> 56;
    dots |= dot;
    not_digits |= (letter | hyphen) & HIGHS;
  }
  if (wrong != 0 || dots == 0 || not_digits == 0) return false;
  if (n > 63 && !labels_short(host)) return false;
  if (host == SERVICE_DOMAIN) return false;
  if (n > SERVICE_DOMAIN.size() && host.ends_with(SERVICE_DOMAIN) &&
      host[n - SERVICE_DOMAIN.size() - 1] == '.')
    return false;
  return true;
}

// Room for a name in NameSet's store: its bytes and at least one zero byte after them, up
// to a multiple of eight.
constexpr std::size_t stored_size(std::size_t length) { return (length + 8) / 8 * 8; }

// The distinct requested names, in the order first given, for whole-word lookups: an
// open-addressing table of four-byte slots (small enough to stay in cache) behind a bit
// filter that turns most words away without touching the table. The hash's low bits choose
// the slot, bits 20 to 43 two bits of one word of the filter, and its top 16 bits are kept
// in the slot, so that a probe compares names only when those agree too.
//
// The names are copied one after another into one store, each at a multiple of eight bytes
// and followed by zero bytes up to the next: the sort, the lookups and the section then
// read them from a few hundred kilobytes close together rather than from wherever the host
// list keeps them, and eight bytes at a time without looking for their end.
class NameSet {
 public:
  static constexpr std::size_t MAX_INDEX = 0xFFFF;

  // A name in the store.
  struct Stored {
    std::uint32_t at, size;
  };

  // Room for `capacity` distinct names, at most MAX_INDEX.
  explicit NameSet(std::size_t capacity) {
    std::size_t size = 16;
    while (size < capacity + capacity / 2) size *= 2;  // at most two thirds full
    slots_.assign(size, 0);
    slot_mask_ = size - 1;
    names_.reserve(capacity);
    store_.reserve(capacity * 32);  // most names are shorter
  }

  // Where a name is in the table, or the free slot where it goes.
  struct Place {
    std::uint64_t hash;
    std::size_t slot;
    bool found;
  };

  Place find(std::string_view name) const {
    const std::uint64_t h = hash_name(name);
    std::size_t s = h & slot_mask_;
    for (; slots_[s] != 0; s = (s + 1) & slot_mask_)
      if (slot_tag(slots_[s]) == hash_tag(h) && slot_name(slots_[s]) == name) return {h, s, true};
    return {h, s, false};
  }

  // Adds a name that find did not find, at the place find gave.
  void insert(const Place& place, std::string_view name) {
    const std::size_t at = store_.size();
    store_.resize(at + stored_size(name.size()));  // zero bytes
    std::memcpy(store_.data() + at, name.data(), name.size());
    names_.push_back({static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(name.size())});
    slots_[place.slot] = hash_tag(place.hash) << 16 | static_cast<std::uint32_t>(names_.size());
    filter_[filter_word(place.hash)] |= filter_bits(place.hash);
    max_len_ = std::max(max_len_, name.size());
  }

  const std::vector<Stored>& names() const { return names_; }
  const char* store() const { return store_.data(); }
  bool empty() const { return names_.empty(); }

  // Whether the word, with the bytes that the comparison drops (0x80 and above) dropped
  // and A to Z lowered, is one of the names.
  bool contains(std::string_view text, const Word& word) const {
    if (word.has_control) return false;
    if (!word.has_high) return contains(word.hash, [text](std::string_view name) {
      return lowered_equals(text, name);
    });
    char buf[256];
    std::size_t len = 0;
    for (char c : text) {
      auto b = static_cast<unsigned char>(c);
      if (b >= 0x80) continue;
      if (len == max_len_) return false;  // longer than any requested name
      buf[len++] = b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b);
    }
    const std::string_view folded(buf, len);
    return contains(hash_name(folded), [folded](std::string_view name) { return name == folded; });
  }

 private:
  static constexpr std::size_t FILTER_BITS = 1 << 18;
  // A slot holds the tag in its high 16 bits and the index into names_ plus one in its low
  // 16 bits; 0 is a free slot.
  static std::uint32_t hash_tag(std::uint64_t h) { return static_cast<std::uint32_t>(h >> 48); }
  static std::uint32_t slot_tag(std::uint32_t slot) { return slot >> 16; }
  std::string_view slot_name(std::uint32_t slot) const {
    const Stored& name = names_[(slot & 0xFFFF) - 1];
    return {store_.data() + name.at, name.size};
  }
  // Two bits of one word: of 20,000 names' bits a word that is no name finds both set about
  // once in fifty (one bit, once in fourteen), and both come from one load.
  static std::size_t filter_word(std::uint64_t h) { return (h >> 32) % (FILTER_BITS / 64); }
  static std::uint64_t filter_bits(std::uint64_t h) {
    return std::uint64_t{1} << (h >> 20 & 63) | std::uint64_t{1} << (h >> 26 & 63);
  }

  // Whether a name with hash h is `is_word`.
  template <class IsWord>
  bool contains(std::uint64_t h, IsWord is_word) const {
    if ((filter_[filter_word(h)] & filter_bits(h)) != filter_bits(h)) return false;
    for (std::size_t s = h & slot_mask_; slots_[s] != 0; s = (s + 1) & slot_mask_)
      if (slot_tag(slots_[s]) == hash_tag(h) && is_word(slot_name(slots_[s]))) return true;
    return false;
  }

  std::string store_;
  std::vector<Stored> names_;
  std::vector<std::uint32_t> slots_;
  std::size_t slot_mask_ = 0, max_len_ = 0;
  std::array<std::uint64_t, FILTER_BITS / 64> filter_{};
};
static_assert(MAX_HOSTS <= NameSet::MAX_INDEX);

// ---- Sorting the names ----

// The first byte of the eight in the highest bits (a compiler makes this one instruction).
std::uint64_t first_high(std::uint64_t first_low) {
  std::uint64_t x = first_low;
  x = (x >> 32) | (x << 32);
  x = ((x & 0xFFFF0000FFFF0000ull) >> 16) | ((x & 0x0000FFFF0000FFFFull) << 16);
  return ((x & 0xFF00FF00FF00FF00ull) >> 8) | ((x & 0x00FF00FF00FF00FFull) << 8);
}

// A name in NameSet's store, with eight of its bytes from some depth on as a big-endian
// number padded with zero bytes: numbers compare as the bytes do, and a name that ends
// sooner comes first. Sixteen bytes, so that the sort moves little.
struct Keyed {
  std::uint64_t key;
  std::uint32_t at, size;  // where the name is in the store, and its length

  std::string_view name(const char* store) const { return {store + at, size}; }
  // Depth is a multiple of eight and at most the name's length; the store holds zero
  // bytes after every name up to a multiple of eight.
  void key_at(const char* store, std::size_t depth) {
    key = first_high(load_first_low(store + at + depth));
  }
};

// Sorts a[0, n) in std::string_view's order (bytes as unsigned values, a prefix first):
// distinct valid names in the store (bytes below 0x80, no NUL) that agree on their first
// `depth` bytes, their keys holding bytes from depth - depth % 8 on. A most-significant-
// digit radix sort, one byte a level: each level spreads the names over 128 buckets by one
// byte, so that the buckets soon are small enough to stay in cache and few bytes are
// looked at. Bytes that are the same in every name (a shared prefix) take no level.
// `buffer` has room for n.
void sort_names(const char* store, Keyed* a, Keyed* buffer, std::size_t n, std::size_t depth) {
  constexpr std::size_t SMALL = 32;  // below this, comparisons cost less than a level
  constexpr std::size_t BUCKETS = 0x80;
  while (n >= SMALL) {
    if (depth % 8 == 0) {
      std::uint64_t differ = 0;  // the bits in which some key differs from the first
      for (std::size_t i = 0; i < n; ++i) {
        a[i].key_at(store, depth);
        differ |= a[i].key ^ a[0].key;
      }
      if (differ == 0) {
        if ((a[0].key & 0xFF) == 0) return;  // the names ended within the key: all equal
        depth += 8;
        continue;
      }
      depth += static_cast<std::size_t>(std::countl_zero(differ)) / 8;
    }
    const int shift = 56 - 8 * static_cast<int>(depth % 8);
    std::array<std::uint32_t, BUCKETS> count{}, start;
    for (std::size_t i = 0; i < n; ++i) ++count[a[i].key >> shift & 0x7F];
    std::uint32_t at = 0;
    std::size_t largest = 0;
    for (std::size_t b = 0; b < BUCKETS; ++b) {
      start[b] = at;
      at += count[b];
      largest = count[b] > count[largest] ? b : largest;
    }
    std::array<std::uint32_t, BUCKETS> next = start;
    for (std::size_t i = 0; i < n; ++i) buffer[next[a[i].key >> shift & 0x7F]++] = a[i];
    std::copy(buffer, buffer + n, a);
    // Bucket 0 holds the name that has ended, if any. Recursing into every bucket but the
    // largest and looping on that one keeps the recursion shallower than log2(n).
    for (std::size_t b = 1; b < BUCKETS; ++b)
      if (b != largest && count[b] > 1)
        sort_names(store, a + start[b], buffer + start[b], count[b], depth + 1);
    if (largest == 0) return;
    a += start[largest];
    buffer += start[largest];
    n = count[largest];
    ++depth;
  }
  // Insertion sort: the keys decide, but for names that agree on all their bytes in them.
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
}

// ---- The pass over the content ----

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
Scan scan(std::string_view content, const NameSet& wanted) {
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
      if (wanted.contains(text, word)) {
        r.conflict = true;
        p = find_line_end(p, end);
        break;
      }
    }
    p = past_terminator(p, end, r.crlf);
  }
  return r;
}

// ---- Writing the section ----

char* put(char* out, std::string_view s) {
  std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

// Copies a name from NameSet's store eight bytes at a time, writing up to seven bytes past
// it, which what follows overwrites.
char* put_stored(char* out, std::string_view stored) {
  for (std::size_t i = 0; i < stored.size(); i += 8) std::memcpy(out + i, stored.data() + i, 8);
  return out + stored.size();
}

// Writes the line ending, always two bytes of which the second is overwritten after LF.
char* put_eol(char* out, bool crlf) {
  std::memcpy(out, crlf ? "\r\n" : "\n\n", 2);
  return out + (crlf ? 2 : 1);
}

// A name's two lines of the section, with up to seven bytes of slack written after them.
constexpr std::size_t LINES_SLACK = 7;
char* put_lines(char* out, std::string_view stored, bool crlf) {
  out = put_eol(put_stored(put(out, "0.0.0.0 "), stored), crlf);
  return put_eol(put_stored(put(out, ":: "), stored), crlf);
}

// What render returns; nothing instead when that is `content` itself and `copy_unchanged`
// is false, which spares apply a copy of the whole file on every refresh.
std::optional<std::string> rendered(std::string_view content, const json::Array& hosts,
                                    bool copy_unchanged) {
  // Every failure here is the same one, so the names are checked as they are first met:
  // items that are not text, a name that is not valid, more distinct names than allowed.
  NameSet wanted(std::min(hosts.size(), MAX_HOSTS));
  for (const json::Value& h : hosts) {
    if (!h.is_string()) throw Error(std::string(INVALID_POLICY));
    const std::string_view name = h.as_string();
    const NameSet::Place place = wanted.find(name);
    if (place.found) continue;
    if (wanted.names().size() == MAX_HOSTS || !valid_name(name))
      throw Error(std::string(INVALID_POLICY));
    wanted.insert(place, name);
  }
  const char* const store = wanted.store();
  std::vector<Keyed> names, buffer(wanted.names().size());
  names.reserve(buffer.size());
  for (const NameSet::Stored& name : wanted.names()) names.push_back({0, name.at, name.size});
  sort_names(store, names.data(), buffer.data(), names.size(), 0);

  const Scan s = scan(content, wanted);
  const bool has_section = s.begins + s.ends > 0;
  if (has_section && !(s.begins == 1 && s.ends == 1 && s.begin_start < s.end_start))
    throw Error(std::string(MALFORMED));
  if (s.conflict) throw Error(std::string(CONFLICT));
  // Both pieces start at a line boundary: together they are exactly the user's lines.
  const std::string_view before = has_section ? content.substr(0, s.begin_start) : content;
  const std::string_view after = has_section ? content.substr(s.end_stop) : std::string_view();
  if (names.empty()) {
    if (!has_section && !copy_unchanged) return std::nullopt;
    return std::string(before).append(after);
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
    char lines[2 * (8 + 253 + 2) + LINES_SLACK];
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
  const std::size_t written = out.size();
  out.resize(size);  // zeroes only the section, which is written next
  char* w = put_eol(put(out.data() + written, BEGIN), s.crlf);
  // The end marker's line comes last and covers the slack of the last name's lines.
  static_assert(END.size() >= LINES_SLACK);
  for (const Keyed& k : names) w = put_lines(w, k.name(store), s.crlf);
  put(w, END);
  std::memcpy(out.data() + size - eol.size(), eol.data(), eol.size());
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

}  // namespace domain_hosts
