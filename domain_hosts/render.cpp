// Host validation and the managed hosts section. No I/O: bytes in, bytes out. The user's
// bytes are never decoded, so a hosts file in any encoding passes through unchanged.
//
// render reads the content in one forward pass, every byte looked at a bounded number of
// times whatever the mix of line endings, and looks the user's words up in a small
// open-addressing table of the requested names behind a bit filter that turns most words
// away without touching the table.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "domain_hosts/domain_hosts.h"

namespace domain_hosts {
namespace {

constexpr std::string_view INVALID_POLICY = "Invalid domain policy";
constexpr std::string_view MALFORMED = "Malformed Morrowfen hosts section; leaving file unchanged";
constexpr std::string_view CONFLICT = "A requested hostname has an existing user-owned hosts entry";

// Byte classes. Whitespace is BLANK (space, TAB, VT, FF) or LINE_END (LF, CR); only LF and
// CR end a line. FOLDS marks the bytes that the conflict comparison drops or lowers.
enum : unsigned char { BLANK = 1, LINE_END = 2, HASH = 4, FOLDS = 8 };
constexpr std::array<unsigned char, 256> BYTE_CLASS = [] {
  std::array<unsigned char, 256> t{};
  for (int b = 0; b < 256; ++b) {
    if (b == ' ' || b == '\t' || b == '\v' || b == '\f') t[b] |= BLANK;
    if (b == '\n' || b == '\r') t[b] |= LINE_END;
    if (b == '#') t[b] |= HASH;
    if (b >= 0x80 || (b >= 'A' && b <= 'Z')) t[b] |= FOLDS;
  }
  return t;
}();
unsigned char byte_class(char c) { return BYTE_CLASS[static_cast<unsigned char>(c)]; }

// One pass over the name; every test of valid_host must hold, so their order is moot.
bool valid_name(std::string_view host) {
  // Byte length is enough: a name whose characters are fewer than its bytes holds a
  // non-ASCII character and fails the label test anyway.
  const std::size_t n = host.size();
  if (n == 0 || n > 253) return false;
  bool dot = false, not_only_digits = false;
  std::size_t label = 0;  // start of the current label
  for (std::size_t i = 0; i <= n; ++i) {
    if (i == n || host[i] == '.') {
      // [a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?
      if (i == label || i - label > 63 || host[label] == '-' || host[i - 1] == '-') return false;
      dot = dot || i < n;
      label = i + 1;
      continue;
    }
    char c = host[i];
    if ((c >= 'a' && c <= 'z') || c == '-')
      not_only_digits = true;
    else if (c < '0' || c > '9')
      return false;
  }
  if (!dot || !not_only_digits) return false;
  if (host == SERVICE_DOMAIN) return false;
  if (n > SERVICE_DOMAIN.size() && host.ends_with(SERVICE_DOMAIN) &&
      host[n - SERVICE_DOMAIN.size() - 1] == '.')
    return false;
  return true;
}

std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// std::string_view's order (bytes as unsigned values, a prefix first), with the common
// start skipped eight bytes at a time: requested names often share long prefixes.
bool name_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i + 8 <= n && load8(a.data() + i) == load8(b.data() + i)) i += 8;
  for (; i < n; ++i)
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  return a.size() < b.size();
}

// The first 16 bytes of a name as two big-endian numbers, zero-padded: comparing them
// orders most names without touching their bytes again, which keeps the sort in cache.
struct SortKey {
  std::uint64_t hi, lo;
  std::string_view name;
};

std::uint64_t big_endian_at(std::string_view s, std::size_t at) {
  std::uint64_t k = 0;
  for (std::size_t i = at; i < at + 8; ++i)
    k = (k << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0u);
  return k;
}

bool key_less(const SortKey& a, const SortKey& b) {
  if (a.hi != b.hi) return a.hi < b.hi;
  if (a.lo != b.lo) return a.lo < b.lo;
  return name_less(a.name, b.name);  // equal to 16 bytes, or padding against NUL bytes
}

// A fast non-cryptographic hash of a short byte string: two independent multiply lanes over
// 16-byte blocks, the last (possibly overlapping) block covering the tail. Its value only
// has to agree with itself within one call of render; low and high bits are both used.
std::uint64_t hash_bytes(const char* p, std::size_t n) {
  constexpr std::uint64_t K1 = 0x9E3779B97F4A7C15ull, K2 = 0xC2B2AE3D27D4EB4Full;
  std::uint64_t a, b;
  if (n >= 8) {
    const char* const end = p + n;
    const bool long_string = n > 16;
    std::uint64_t x = n, y = 0;
    for (; n > 16; p += 16, n -= 16) {
      x = ((x ^ load8(p)) * K1);
      y = ((y ^ load8(p + 8)) * K2);
      x ^= x >> 31;
      y ^= y >> 29;
    }
    // The last block ends at the string's end and may overlap what the loop took; a string
    // of 8 to 16 bytes is its own last block.
    a = x ^ load8(long_string ? end - 16 : p);
    b = y ^ load8(end - 8);
  } else {
    a = n;
    b = 0;
    if (n >= 4) {
      std::uint32_t lo, hi;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      b = (std::uint64_t{hi} << 32) | lo;
    } else if (n > 0) {
      b = (std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
          (std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) |
          static_cast<unsigned char>(p[n - 1]);
    }
  }
  std::uint64_t h = (a * K1) ^ (b * K2);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

// The requested names, for whole-word lookups. Names are distinct and valid.
class NameSet {
 public:
  explicit NameSet(const std::vector<std::string_view>& names) : names_(names) {
    if (names.empty()) return;
    std::size_t size = 16;
    while (size < 2 * names.size()) size *= 2;
    slots_.assign(size, 0);
    slot_mask_ = size - 1;
    min_len_ = names.front().size();
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::uint64_t h = hash_bytes(names[i].data(), names[i].size());
      filter_[(h >> 40) % FILTER_BITS / 64] |= std::uint64_t{1} << (h >> 40) % 64;
      std::size_t s = h & slot_mask_;
      while (slots_[s] != 0) s = (s + 1) & slot_mask_;
      slots_[s] = static_cast<std::uint32_t>(i + 1);
      min_len_ = std::min(min_len_, names[i].size());
      max_len_ = std::max(max_len_, names[i].size());
    }
  }

  bool empty() const { return names_.empty(); }

  // `folds`: the word holds bytes that the comparison drops (0x80 and above) or lowers
  // (A to Z); otherwise it is compared as it stands.
  bool contains(const char* word, std::size_t n, bool folds) const {
    if (!folds) return contains_plain(word, n);
    char buf[256];
    std::size_t len = 0;
    for (std::size_t i = 0; i < n; ++i) {
      auto b = static_cast<unsigned char>(word[i]);
      if (b >= 0x80) continue;
      if (len == max_len_) return false;  // longer than any requested name
      buf[len++] = b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : static_cast<char>(b);
    }
    return contains_plain(buf, len);
  }

 private:
  static constexpr std::size_t FILTER_BITS = 1 << 17;

  bool contains_plain(const char* word, std::size_t n) const {
    if (n < min_len_ || n > max_len_) return false;
    std::uint64_t h = hash_bytes(word, n);
    if (!(filter_[(h >> 40) % FILTER_BITS / 64] >> (h >> 40) % 64 & 1)) return false;
    for (std::size_t s = h & slot_mask_; slots_[s] != 0; s = (s + 1) & slot_mask_)
      if (names_[slots_[s] - 1] == std::string_view(word, n)) return true;
    return false;
  }

  const std::vector<std::string_view>& names_;
  std::vector<std::uint32_t> slots_;  // index + 1 into names_; 0 is a free slot
  std::size_t slot_mask_ = 0, min_len_ = 0, max_len_ = 0;
  std::array<std::uint64_t, FILTER_BITS / 64> filter_{};
};

// The first LF or CR at or after p, or end.
const char* find_line_end(const char* p, const char* end) {
  while (p < end && !(byte_class(*p) & LINE_END)) ++p;
  return p;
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
Scan scan(std::string_view content, const NameSet& wanted) {
  Scan r;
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
    // The first word is the address, whatever it says.
    while (p < end && !(byte_class(*p) & (BLANK | LINE_END | HASH))) ++p;
    while (true) {
      while (p < end && (byte_class(*p) & BLANK)) ++p;
      if (p == end || (byte_class(*p) & LINE_END)) break;
      if (*p == '#') {  // the rest of the line is a comment
        p = find_line_end(p, end);
        break;
      }
      const char* word = p;
      unsigned char seen = 0;
      for (; p < end; ++p) {
        unsigned char c = byte_class(*p);
        if (c & (BLANK | LINE_END | HASH)) break;
        seen |= c;
      }
      if (wanted.contains(word, static_cast<std::size_t>(p - word), seen & FOLDS)) {
        r.conflict = true;
        p = find_line_end(p, end);
        break;
      }
    }
    p = past_terminator(p, end, r.crlf);
  }
  return r;
}

char* put(char* out, std::string_view s) {
  if (!s.empty()) std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

}  // namespace

bool valid_host(const json::Value& host) {
  return host.is_string() && valid_name(host.as_string());
}

std::string render(std::string_view content, const json::Array& hosts) {
  std::vector<SortKey> keys;
  keys.reserve(hosts.size());
  for (const json::Value& h : hosts) {
    if (!h.is_string()) throw Error(std::string(INVALID_POLICY));
    std::string_view name = h.as_string();
    keys.push_back({big_endian_at(name, 0), big_endian_at(name, 8), name});
  }
  std::sort(keys.begin(), keys.end(),
            [](const SortKey& a, const SortKey& b) { return key_less(a, b); });
  std::vector<std::string_view> names;
  names.reserve(keys.size());
  for (const SortKey& k : keys)
    if (names.empty() || names.back() != k.name) names.push_back(k.name);
  if (names.size() > MAX_HOSTS || !std::all_of(names.begin(), names.end(), valid_name))
    throw Error(std::string(INVALID_POLICY));

  const Scan s = scan(content, NameSet(names));
  bool has_section = s.begins + s.ends > 0;
  if (has_section && !(s.begins == 1 && s.ends == 1 && s.begin_start < s.end_start))
    throw Error(std::string(MALFORMED));
  if (s.conflict) throw Error(std::string(CONFLICT));
  // Both pieces start at a line boundary: together they are exactly the user's lines.
  std::string_view before = has_section ? content.substr(0, s.begin_start) : content;
  std::string_view after = has_section ? content.substr(s.end_stop) : std::string_view();
  if (names.empty()) return std::string(before).append(after);

  const std::string_view eol = s.crlf ? "\r\n" : "\n";
  std::string_view last = !after.empty() ? after : before;
  bool close_last = !last.empty() && last.back() != '\n';
  std::size_t size = before.size() + after.size() + (close_last ? eol.size() : 0) + BEGIN.size() +
                     END.size() + 2 * eol.size();
  for (std::string_view name : names) size += 2 * name.size() + 11 + 2 * eol.size();
  std::string out;
  out.reserve(size);
  out.append(before).append(after);
  if (close_last) out.append(eol);
  std::size_t written = out.size();
  out.resize(size);  // zeroes only the section, which is written next
  char* w = out.data() + written;
  w = put(put(w, BEGIN), eol);
  for (std::string_view name : names) {
    w = put(put(put(w, "0.0.0.0 "), name), eol);
    w = put(put(put(w, ":: "), name), eol);
  }
  put(put(w, END), eol);
  return out;
}

}  // namespace domain_hosts
