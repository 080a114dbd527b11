// Any input: the reader must answer without crashing. An accepted document must come
// back unchanged through the writer: write, read again, and the value is the same
// (NaN included, the sign of zero included) and writes the same bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.h"

namespace {

// Equality that holds NaN equal to NaN and tells -0.0 from 0.0; members in order, since
// the writer keeps the order it was given.
bool same(const json::Value& a, const json::Value& b) {
  const json::Value::Storage& x = a.storage();
  const json::Value::Storage& y = b.storage();
  if (x.index() != y.index()) return false;
  if (const double* d = std::get_if<double>(&x)) {
    const double e = std::get<double>(y);
    if (std::isnan(*d) || std::isnan(e)) return std::isnan(*d) && std::isnan(e);
    return *d == e && std::signbit(*d) == std::signbit(e);
  }
  if (const json::Array* arr = std::get_if<json::Array>(&x)) {
    const json::Array& other = std::get<json::Array>(y);
    if (arr->size() != other.size()) return false;
    for (std::size_t i = 0; i < arr->size(); ++i) {
      if (!same((*arr)[i], other[i])) return false;
    }
    return true;
  }
  if (const json::Object* obj = std::get_if<json::Object>(&x)) {
    const json::Object& other = std::get<json::Object>(y);
    if (obj->size() != other.size()) return false;
    for (std::size_t i = 0; i < obj->size(); ++i) {
      if (obj->members()[i].first != other.members()[i].first) return false;
      if (!same(obj->members()[i].second, other.members()[i].second)) return false;
    }
    return true;
  }
  return x == y;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto first = json::parse(text, &error);
  if (!first) {
    if (error.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  const std::string written = json::write(*first);
  for (const char c : written) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) std::abort();
  }
  const auto second = json::parse(written, &error);
  if (!second) std::abort();
  if (!same(*first, *second)) std::abort();
  if (json::write(*second) != written) std::abort();
  return 0;
}
