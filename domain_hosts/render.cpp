// Host validation and the managed hosts section. No I/O: bytes in, bytes out. The user's
// bytes are never decoded, so a hosts file in any encoding passes through unchanged.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "domain_hosts/domain_hosts.h"

namespace domain_hosts {
namespace {

constexpr std::string_view _INVALID_POLICY = "Invalid domain policy";
constexpr std::string_view _MALFORMED = "Malformed Morrowfen hosts section; leaving file unchanged";
constexpr std::string_view _CONFLICT = "A requested hostname has an existing user-owned hosts entry";

bool _is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Byte classes for the per-byte scans of the user's lines, which dominate render's cost.
enum : unsigned char { _BYTE_SPACE = 1, _BYTE_FOLDS = 2 };
constexpr std::array<unsigned char, 256> _CLASS = [] {
  std::array<unsigned char, 256> t{};
  for (int b = 0; b < 256; ++b) {
    if (b == ' ' || (b >= '\t' && b <= '\r')) t[b] |= _BYTE_SPACE;
    if (b >= 0x80 || (b >= 'A' && b <= 'Z')) t[b] |= _BYTE_FOLDS;
  }
  return t;
}();
unsigned char _class(char c) { return _CLASS[static_cast<unsigned char>(c)]; }
bool _is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// [a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?
bool _valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (!_is_lower_alnum(label.front()) || !_is_lower_alnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return _is_lower_alnum(c) || c == '-'; });
}

bool _valid_name(std::string_view host) {
  // Byte length is enough: a name whose characters are fewer than its bytes holds a
  // non-ASCII character and fails the label test anyway.
  if (host.size() > 253) return false;
  if (host.find('.') == std::string_view::npos) return false;
  if (std::any_of(host.begin(), host.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
    return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    if (!_valid_label(host.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); }))
    return false;
  if (host == SERVICE_DOMAIN) return false;
  if (host.size() > SERVICE_DOMAIN.size() && host.ends_with(SERVICE_DOMAIN) &&
      host[host.size() - SERVICE_DOMAIN.size() - 1] == '.')
    return false;
  return true;
}

std::string_view _strip(std::string_view s) {
  while (!s.empty() && _is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && _is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Calls f(line) for each line of `text`, terminator included: LF, CR LF, or a CR that no
// LF follows; a last piece without terminator is a line too.
template <typename F>
void _for_each_line(std::string_view text, F f) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    // Lines mostly end in LF: find it, then look for a CR before it (CR LF or a lone CR).
    auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const char* stop = lf ? lf : end;
    auto* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(stop - p)));
    const char* next;
    if (cr != nullptr && cr + 1 != lf) next = cr + 1;  // a lone CR ends the line
    else if (lf != nullptr) next = lf + 1;             // LF or CR LF
    else next = end;                                   // last line without terminator
    f(std::string_view(p, static_cast<std::size_t>(next - p)));
    p = next;
  }
}

// True when a word after the address names one of `names`, compared with high bytes
// dropped and ASCII folded to lower case. Text after the first "#" is a comment.
bool _names_requested(std::string_view line, const std::unordered_set<std::string_view>& names,
                      std::string& folded) {
  line = line.substr(0, line.find('#'));
  bool first = true;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (_class(line[i]) & _BYTE_SPACE)) ++i;
    if (i == line.size()) break;
    std::size_t start = i;
    unsigned char classes = 0;
    for (; i < line.size() && !((classes |= _class(line[i])) & _BYTE_SPACE); ++i) {
    }
    bool plain = !(classes & _BYTE_FOLDS);  // no byte that folding would change or drop
    if (first) {
      first = false;
      continue;
    }
    std::string_view word = line.substr(start, i - start);
    if (!plain) {
      folded.clear();
      for (char c : word) {
        auto b = static_cast<unsigned char>(c);
        if (b >= 0x80) continue;
        folded.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : c);
      }
      word = folded;
    }
    if (names.contains(word)) return true;
  }
  return false;
}

}  // namespace

bool valid_host(const json::Value& host) { return host.is_string() && _valid_name(host.as_string()); }

std::string render(std::string_view content, const json::Array& hosts) {
  std::vector<std::string_view> names;
  names.reserve(hosts.size());
  for (const json::Value& h : hosts) {
    if (!h.is_string()) throw Error(std::string(_INVALID_POLICY));
    names.push_back(h.as_string());
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.size() > MAX_HOSTS || !std::all_of(names.begin(), names.end(), _valid_name))
    throw Error(std::string(_INVALID_POLICY));

  // One pass finds the markers and, outside the section, conflicts. A conflict noticed
  // before the section turns out malformed is not reported: malformed comes first. In a
  // well-formed file `inside` is true exactly on the lines between the two markers.
  std::unordered_set<std::string_view> wanted(names.begin(), names.end());
  std::string folded;
  std::size_t begins = 0, ends = 0, pos = 0, begin_start = 0, end_stop = 0, begin_line = 0,
              end_line = 0, line_no = 0;
  bool inside = false, conflict = false;
  _for_each_line(content, [&](std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && (_class(line[i]) & _BYTE_SPACE)) ++i;
    if (i < line.size() && line[i] == '#') {
      // A comment line: never a conflict, perhaps a marker.
      std::string_view s = _strip(line);
      if (s == BEGIN) ++begins, begin_start = pos, begin_line = line_no, inside = true;
      if (s == END) ++ends, end_stop = pos + line.size(), end_line = line_no, inside = false;
    } else if (!inside && !conflict && !wanted.empty()) {
      conflict = _names_requested(line.substr(i), wanted, folded);
    }
    pos += line.size();
    ++line_no;
  });
  bool has_section = begins + ends > 0;
  if (has_section && !(begins == 1 && ends == 1 && begin_line < end_line))
    throw Error(std::string(_MALFORMED));
  if (conflict) throw Error(std::string(_CONFLICT));
  // Both pieces start at a line boundary: together they are exactly the user's lines.
  std::string_view before = has_section ? content.substr(0, begin_start) : content;
  std::string_view after = has_section ? content.substr(end_stop) : std::string_view();

  std::string out;
  std::size_t section = 0;
  for (std::string_view name : names) section += 2 * name.size() + 11 + 4;
  out.reserve(content.size() + section + BEGIN.size() + END.size() + 6);
  out.append(before).append(after);
  if (names.empty()) return out;

  std::string_view eol = content.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  if (!out.empty() && out.back() != '\n') out.append(eol);
  out.append(BEGIN).append(eol);
  for (std::string_view name : names) {
    out.append("0.0.0.0 ").append(name).append(eol);
    out.append(":: ").append(name).append(eol);
  }
  out.append(END).append(eol);
  return out;
}

}  // namespace domain_hosts
