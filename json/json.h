// JSON values, the reader and the writer shared by the daemon and the hosts library.
//
// Reading rules: RFC 8259 plus the number literals NaN, Infinity and -Infinity; the text
// must be UTF-8 without a byte-order mark; white space (space, tab, LF, CR) may surround
// the one value and nothing else may. A number without fraction or exponent is an Integer,
// kept exactly whatever its size; any other number is a double, rounded correctly, and
// one beyond the double range becomes an infinity or a signed zero (as Python's float()).
// A key that occurs twice takes its last value. Documents nested deeper than MAX_DEPTH
// are refused. An escaped surrogate that is not part of a pair (\ud800 alone) is kept,
// as Python keeps it, in the three-byte UTF-8 pattern, which the writer turns back into
// the same escape; such strings are the only ones that are not strict UTF-8.
//
// Writing rules: members in insertion order, ", " between items and ": " after names,
// ASCII only (\uXXXX in lowercase hex, surrogate pairs above U+FFFF), no trailing newline.
// Bytes of a string that are not UTF-8 are written as the lone surrogates \udc80..\udcff
// (Python's "surrogateescape"), so any string gives valid JSON and writing never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

inline constexpr int MAX_DEPTH = 512;

class Value;

// An integer kept as its canonical decimal text ("-" only before a non-zero value, no
// leading zeros), so that values beyond 64 bits survive reading and writing unchanged.
struct Integer {
  std::string text;
  friend bool operator==(const Integer&, const Integer&) = default;
};

using Array = std::vector<Value>;

// Members in insertion order. Setting a name that is already there replaces its value
// in place, which gives "last duplicate wins" with the first occurrence's position.
// find and set scan the members, which suits the small objects the daemon builds; the
// reader indexes large objects itself, so reading stays linear in the number of names.
class Object {
 public:
  using Member = std::pair<std::string, Value>;

  const Value* find(std::string_view name) const;
  void set(std::string name, Value value);

  const std::vector<Member>& members() const { return members_; }
  // Defined below Value: clang needs Value complete before these are instantiated.
  std::size_t size() const;
  bool empty() const;
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;

  // Equal as maps, like the reader sees them: the same names with equal values, in any
  // order. Doubles compare as doubles, so an object holding NaN equals no object.
  friend bool operator==(const Object&, const Object&);

 private:
  friend class Reader;
  std::vector<Member> members_;
};

class Value {
 public:
  using Storage = std::variant<std::nullptr_t, bool, Integer, double, std::string, Array, Object>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(int i) : Value(static_cast<std::int64_t>(i)) {}
  Value(std::int64_t i);
  Value(Integer i) : v_(std::move(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_integer() const { return std::holds_alternative<Integer>(v_); }
  bool is_double() const { return std::holds_alternative<double>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }

  // Preconditions: the matching is_...() is true.
  bool as_bool() const { return std::get<bool>(v_); }
  const Integer& as_integer() const { return std::get<Integer>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }

  // Member of an object, or nullptr when this is no object or has no such member.
  const Value* find(std::string_view name) const;

  const Storage& storage() const { return v_; }
  friend bool operator==(const Value&, const Value&) = default;

 private:
  Storage v_;
};

inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline std::vector<Object::Member>::const_iterator Object::begin() const {
  return members_.begin();
}
inline std::vector<Object::Member>::const_iterator Object::end() const { return members_.end(); }

// Present and none of: false, null, a number equal to zero, "", [], {}.
// nullptr stands for an absent value.
bool truthy(const Value* v);

// Parses one whole document. On failure gives nullopt and, when `error` is given, a
// description of the first error, "{what} at byte {offset}". Works without recursion, so
// any input is safe; the caller bounds its size.
std::optional<Value> parse(std::string_view text, std::string* error = nullptr);

// The daemon's notation of `v` (see the writing rules above). Doubles take the shortest
// form that reads back the same, always with a decimal point; NaN and the infinities are
// written as the literals the reader accepts.
std::string write(const Value& v);

}  // namespace json
