#include "json/json.h"

#include <fast_float/fast_float.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <system_error>

namespace json {

Value::Value(std::int64_t i) : v_(Integer{std::to_string(i)}) {}

const Value* Object::find(std::string_view name) const {
  for (const Member& m : members_) {
    if (m.first == name) return &m.second;
  }
  return nullptr;
}

void Object::set(std::string name, Value value) {
  for (Member& m : members_) {
    if (m.first == name) {
      m.second = std::move(value);
      return;
    }
  }
  members_.emplace_back(std::move(name), std::move(value));
}

bool operator==(const Object& a, const Object& b) {
  if (a.members_.size() != b.members_.size()) return false;
  // Objects that were read or built alike usually share their order; only a differing
  // order pays for the lookups. Names are unique within an object, so equal sizes and
  // every name of `a` found in `b` with an equal value means equal maps.
  std::size_t i = 0;
  for (; i < a.members_.size(); ++i) {
    if (a.members_[i].first != b.members_[i].first) break;
    if (!(a.members_[i].second == b.members_[i].second)) return false;
  }
  for (; i < a.members_.size(); ++i) {
    const Value* other = b.find(a.members_[i].first);
    if (other == nullptr || !(*other == a.members_[i].second)) return false;
  }
  return true;
}

const Value* Value::find(std::string_view name) const {
  const Object* o = std::get_if<Object>(&v_);
  return o == nullptr ? nullptr : o->find(name);
}

bool truthy(const Value* v) {
  if (v == nullptr) return false;
  const Value::Storage& s = v->storage();
  if (const bool* b = std::get_if<bool>(&s)) return *b;
  if (const Integer* i = std::get_if<Integer>(&s)) return i->text != "0";
  // NaN compares unequal to zero and so is truthy, as in Python.
  if (const double* d = std::get_if<double>(&s)) return *d != 0.0;
  if (const std::string* t = std::get_if<std::string>(&s)) return !t->empty();
  if (const Array* a = std::get_if<Array>(&s)) return !a->empty();
  if (const Object* o = std::get_if<Object>(&s)) return !o->empty();
  return false;  // null
}

namespace {

// The hash of member names in the reader's index: SipHash-1-3 under a key drawn once per
// process. The names come from whoever wrote the document; with an unkeyed hash (such as
// std::hash, whose collisions can be computed) they could all be made to land in one
// slot and turn reading into a scan per name. Without the key, colliding names cannot be
// chosen, and SipHash is built to keep the key from being learned from its outputs.
struct HashKey {
  std::uint64_t k0;
  std::uint64_t k1;
};

HashKey draw_key() {
  try {
    std::random_device device;
    auto word = [&device] { return (std::uint64_t{device()} << 32) ^ std::uint64_t{device()}; };
    const std::uint64_t k0 = word();
    return HashKey{k0, word()};
  } catch (...) {
    // No source of randomness: a key from the clock and an address still differs from
    // run to run, which is the best left.
    const auto now = static_cast<std::uint64_t>(
        std::chrono::high_resolution_clock::now().time_since_epoch().count());
    return HashKey{now, reinterpret_cast<std::uintptr_t>(&now) * 0x9e3779b97f4a7c15ULL};
  }
}

std::uint64_t rotl(std::uint64_t x, int bits) { return (x << bits) | (x >> (64 - bits)); }

std::uint64_t name_hash(std::string_view name) {
  static const HashKey key = draw_key();
  std::uint64_t v0 = key.k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = key.k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = key.k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = key.k1 ^ 0x7465646279746573ULL;
  auto sip_round = [&] {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  };
  auto absorb = [&](std::uint64_t m) {
    v3 ^= m;
    sip_round();
    v0 ^= m;
  };
  auto byte = [&name](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(name[i])}; };
  const std::size_t whole = name.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (std::size_t b = 0; b < 8; ++b) m |= byte(i + b) << (8 * b);
    absorb(m);
  }
  std::uint64_t last = std::uint64_t{name.size()} << 56;
  for (std::size_t b = 0; whole + b < name.size(); ++b) last |= byte(whole + b) << (8 * b);
  absorb(last);
  v2 ^= 0xff;
  sip_round();
  sip_round();
  sip_round();
  return v0 ^ v1 ^ v2 ^ v3;
}

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Appends a code point in UTF-8. Surrogates (U+D800..U+DFFF) get the same three-byte
// pattern as their neighbours; only escaped lone surrogates from a document reach here,
// and the writer turns that form back into \uXXXX.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence at `p` (at most `n` bytes available), or 0
// when it is ill-formed: overlong forms, encoded surrogates, values above U+10FFFF and
// cut-off sequences are all refused. With `allow_surrogates` the three-byte surrogate
// form that the reader stores for escaped lone surrogates passes too.
std::size_t utf8_length(const unsigned char* p, std::size_t n, bool allow_surrogates) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, allow_surrogates ? 0xBF : 0x9F) && cont(2) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Offset of the first byte that is not part of well-formed UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: documents are mostly ASCII.
    if (i + 8 <= n) {
      std::uint64_t block;
      std::memcpy(&block, p + i, 8);
      if ((block & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t len = utf8_length(p + i, n - i, false);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Reads a document without recursion: open containers live on an explicit stack, so a
// hostile nesting depth costs one refusal, never the thread's stack.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::optional<Value> run(std::string* error) {
    Value result;
    if (read(result)) return result;
    if (error != nullptr) *error = error_ + " at byte " + std::to_string(error_at_);
    return std::nullopt;
  }

 private:
  // Large objects find duplicate names through this open-addressing table of member
  // indexes (plus one; zero marks a free slot), hashed by name_hash; small ones are
  // scanned.
  static constexpr std::size_t INDEX_FROM = 16;

  struct Frame {
    explicit Frame(bool is_object) : object(is_object) {}
    bool object;
    Array array;
    Object members;
    std::string key;  // the name whose value is being read
    std::vector<std::uint32_t> index;
  };

  bool fail(std::string what) { return fail_at(pos_, std::move(what)); }
  bool fail_at(std::size_t at, std::string what) {
    error_ = std::move(what);
    error_at_ = at;
    return false;
  }

  bool at_end() const { return pos_ >= text_.size(); }

  void skip_whitespace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool read(Value& result) {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") return fail_at(0, "byte-order mark");
    if (std::size_t bad = first_invalid_utf8(text_); bad != std::string_view::npos) {
      return fail_at(bad, "invalid UTF-8");
    }
    for (;;) {
      // A value is expected here.
      skip_whitespace();
      if (at_end()) return fail("unexpected end of input, expected a value");
      Value v;
      const char c = text_[pos_];
      if (c == '[' || c == '{') {
        if (stack_.size() >= static_cast<std::size_t>(MAX_DEPTH)) {
          return fail("nesting deeper than " + std::to_string(MAX_DEPTH));
        }
        ++pos_;
        stack_.emplace_back(c == '{');
        skip_whitespace();
        if (at_end() || text_[pos_] != (c == '{' ? '}' : ']')) {
          if (c == '{' && !read_name()) return false;
          continue;
        }
        ++pos_;
        v = close();
      } else if (!read_scalar(v)) {
        return false;
      }
      // A value is complete: hand it to its container, and close every container that
      // ends right after it.
      for (;;) {
        if (stack_.empty()) {
          skip_whitespace();
          if (!at_end()) return fail("unexpected text after the value");
          result = std::move(v);
          return true;
        }
        Frame& f = stack_.back();
        add(f, std::move(v));
        skip_whitespace();
        const char closer = f.object ? '}' : ']';
        if (!at_end() && text_[pos_] == ',') {
          ++pos_;
          if (f.object && !read_name()) return false;
          break;
        }
        if (!at_end() && text_[pos_] == closer) {
          ++pos_;
          v = close();
          continue;
        }
        if (at_end())
          return fail(std::string("unexpected end of input, expected ',' or '") + closer + "'");
        return fail(std::string("expected ',' or '") + closer + "'");
      }
    }
  }

  Value close() {
    Frame& f = stack_.back();
    Value v = f.object ? Value(std::move(f.members)) : Value(std::move(f.array));
    stack_.pop_back();
    return v;
  }

  // Reads `"name" :` into the top frame's key. Precondition: the top frame is an object.
  bool read_name() {
    skip_whitespace();
    if (at_end() || text_[pos_] != '"') {
      return fail(at_end() ? "unexpected end of input, expected a member name"
                           : "expected a member name in double quotes");
    }
    if (!read_string(stack_.back().key)) return false;
    skip_whitespace();
    if (at_end() || text_[pos_] != ':') {
      return fail(at_end() ? "unexpected end of input, expected ':'" : "expected ':'");
    }
    ++pos_;
    return true;
  }

  void add(Frame& f, Value v) {
    if (!f.object) {
      f.array.push_back(std::move(v));
      return;
    }
    std::vector<Object::Member>& members = f.members.members_;
    if (members.size() < INDEX_FROM) {
      for (Object::Member& m : members) {
        if (m.first == f.key) {
          m.second = std::move(v);
          return;
        }
      }
      members.emplace_back(std::move(f.key), std::move(v));
      return;
    }
    if (f.index.size() < 2 * (members.size() + 1)) rebuild_index(f);
    const std::size_t mask = f.index.size() - 1;
    for (std::size_t slot = name_hash(f.key) & mask;; slot = (slot + 1) & mask) {
      const std::uint32_t entry = f.index[slot];
      if (entry == 0) {
        f.index[slot] = static_cast<std::uint32_t>(members.size() + 1);
        members.emplace_back(std::move(f.key), std::move(v));
        return;
      }
      if (members[entry - 1].first == f.key) {
        members[entry - 1].second = std::move(v);
        return;
      }
    }
  }

  // Sizes the table to keep it at most half full, and enters every member.
  static void rebuild_index(Frame& f) {
    const std::vector<Object::Member>& members = f.members.members_;
    std::size_t size = 64;
    while (size < 4 * (members.size() + 1)) size *= 2;
    f.index.assign(size, 0);
    const std::size_t mask = size - 1;
    for (std::size_t i = 0; i < members.size(); ++i) {
      std::size_t slot = name_hash(members[i].first) & mask;
      while (f.index[slot] != 0) slot = (slot + 1) & mask;
      f.index[slot] = static_cast<std::uint32_t>(i + 1);
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return fail("invalid literal");
    pos_ += word.size();
    return true;
  }

  bool read_scalar(Value& v) {
    switch (text_[pos_]) {
      case '"': {
        std::string s;
        if (!read_string(s)) return false;
        v = Value(std::move(s));
        return true;
      }
      case 't':
        v = Value(true);
        return literal("true");
      case 'f':
        v = Value(false);
        return literal("false");
      case 'n':
        v = Value(nullptr);
        return literal("null");
      case 'N':
        v = Value(std::numeric_limits<double>::quiet_NaN());
        return literal("NaN");
      case 'I':
        v = Value(std::numeric_limits<double>::infinity());
        return literal("Infinity");
      default:
        if (text_[pos_] == '-' && text_.substr(pos_, 2) == "-I") {
          v = Value(-std::numeric_limits<double>::infinity());
          return literal("-Infinity");
        }
        if (text_[pos_] == '-' || is_digit(text_[pos_])) return read_number(v);
        return fail("expected a value");
    }
  }

  bool read_number(Value& v) {
    const std::size_t start = pos_;
    auto digits = [&] {
      while (!at_end() && is_digit(text_[pos_])) ++pos_;
    };
    if (text_[pos_] == '-') ++pos_;
    if (at_end() || !is_digit(text_[pos_])) return fail("expected a digit");
    if (text_[pos_] == '0') {
      ++pos_;
    } else {
      digits();
    }
    bool integral = true;
    if (!at_end() && text_[pos_] == '.') {
      ++pos_;
      if (at_end() || !is_digit(text_[pos_]))
        return fail("expected a digit after the decimal point");
      digits();
      integral = false;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (at_end() || !is_digit(text_[pos_])) return fail("expected a digit in the exponent");
      digits();
      integral = false;
    }
    const std::string_view number = text_.substr(start, pos_ - start);
    if (integral) {
      v = Value(Integer{number == "-0" ? std::string("0") : std::string(number)});
      return true;
    }
    // Correctly rounded, as Python's float() reads: what overflows is an infinity, what
    // underflows a zero, both with the number's sign. Releases of fast_float after
    // Debian 12's (3.9) also report those two as out of range, with the same value.
    double d = 0;
    const char* const last = number.data() + number.size();
    const auto [end, ec] = fast_float::from_chars(number.data(), last, d);
    if ((ec != std::errc() && ec != std::errc::result_out_of_range) || end != last) {
      return fail_at(start, "unreadable number");
    }
    v = Value(d);
    return true;
  }

  // Precondition: text_[pos_] is the opening quotation mark. The input is known to be
  // well-formed UTF-8, so bytes other than quotes, backslashes and controls are copied.
  bool read_string(std::string& out) {
    out.clear();
    ++pos_;
    for (;;) {
      const std::size_t run = pos_;
      while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      out.append(text_.data() + run, pos_ - run);
      if (at_end()) return fail("unexpected end of input in a string");
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return fail("control character in a string");
      if (!read_escape(out)) return false;
    }
  }

  // Precondition: text_[pos_] is a backslash inside a string.
  bool read_escape(std::string& out) {
    const std::size_t at = pos_;
    if (pos_ + 1 >= text_.size()) return fail_at(at, "unexpected end of input in an escape");
    const char e = text_[pos_ + 1];
    pos_ += 2;
    switch (e) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return fail_at(at, "invalid escape");
    }
    std::uint32_t cp = 0;
    if (!hex4(pos_, cp)) return fail_at(at, "invalid \\u escape");
    pos_ += 4;
    // A high surrogate directly followed by an escaped low one is one character; any
    // other surrogate stays alone, as Python keeps it.
    if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
      std::uint32_t low = 0;
      if (hex4(pos_ + 2, low) && low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        pos_ += 6;
      }
    }
    append_utf8(out, cp);
    return true;
  }

  bool hex4(std::size_t at, std::uint32_t& cp) const {
    if (at + 4 > text_.size()) return false;
    cp = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
      const int h = hex_value(text_[i]);
      if (h < 0) return false;
      cp = cp * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
  std::string error_;
  std::size_t error_at_ = 0;
};

std::optional<Value> parse(std::string_view text, std::string* error) {
  return Reader(text).run(error);
}

namespace {

void write_escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(HEX_DIGITS[(unit >> shift) & 0xF]);
}

// Strings hold UTF-8, possibly with the three-byte form of lone surrogates that the
// reader keeps. Bytes that are not UTF-8 at all (a path from the file system, say) are
// written as the lone surrogates U+DC80..U+DCFF, the way Python's "surrogateescape"
// shows undecodable bytes, so that the output stays valid ASCII JSON.
void write_string(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x80) {
      write_escape(out, c);
      ++i;
      continue;
    }
    const std::size_t len = utf8_length(p + i, n - i, true);
    if (len == 0) {
      write_escape(out, 0xDC00 | c);
      ++i;
      continue;
    }
    std::uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      write_escape(out, 0xD800 + (cp >> 10));
      write_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      write_escape(out, cp);
    }
    i += len;
  }
  out.push_back('"');
}

// Python's repr of a float (fixed notation for 1e-4 <= |x| < 1e16, else exponent form
// with at least two exponent digits), except that the exponent form keeps a decimal
// point too ("1.0e+16"), so every double reads back as a double.
void write_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-Infinity" : "Infinity";
    return;
  }
  if (std::signbit(d)) out.push_back('-');
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  // buf holds the shortest round-trip digits as D[.DDD]e(+|-)XX.
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_at = sci.find('e');
  std::string digits(sci.substr(0, e_at));
  if (digits.size() > 1) digits.erase(1, 1);  // drop the decimal point
  int exponent = 0;
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);
  const int n = static_cast<int>(digits.size());
  if (exponent >= 16 || exponent < -4) {
    out.push_back(digits[0]);
    out.push_back('.');
    if (n > 1) {
      out.append(digits, 1);
    } else {
      out.push_back('0');
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out.push_back('0');
    out += std::to_string(magnitude);
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (n <= exponent + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - n), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  }
}

void write_value(std::string& out, const Value& v) {
  const Value::Storage& s = v.storage();
  if (std::holds_alternative<std::nullptr_t>(s)) {
    out += "null";
  } else if (const bool* b = std::get_if<bool>(&s)) {
    out += *b ? "true" : "false";
  } else if (const Integer* i = std::get_if<Integer>(&s)) {
    out += i->text;
  } else if (const double* d = std::get_if<double>(&s)) {
    write_double(out, *d);
  } else if (const std::string* t = std::get_if<std::string>(&s)) {
    write_string(out, *t);
  } else if (const Array* a = std::get_if<Array>(&s)) {
    out.push_back('[');
    for (std::size_t k = 0; k < a->size(); ++k) {
      if (k > 0) out += ", ";
      write_value(out, (*a)[k]);
    }
    out.push_back(']');
  } else {
    const Object& o = std::get<Object>(s);
    out.push_back('{');
    bool first = true;
    for (const Object::Member& m : o) {
      if (!first) out += ", ";
      first = false;
      write_string(out, m.first);
      out += ": ";
      write_value(out, m.second);
    }
    out.push_back('}');
  }
}

}  // namespace

std::string write(const Value& v) {
  std::string out;
  write_value(out, v);
  return out;
}

}  // namespace json
