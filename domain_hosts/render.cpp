// Host validation and the managed hosts section. No I/O: bytes in, bytes out. The user's
// bytes are never decoded, so a hosts file in any encoding passes through unchanged.
#include <algorithm>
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

// Lines keep their terminators: LF, CR LF, or a CR not followed by LF.
std::vector<std::string_view> _split_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < content.size(); ++i) {
    char c = content[i];
    if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < content.size() && content[i + 1] == '\n') ++i;
      lines.push_back(content.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < content.size()) lines.push_back(content.substr(start));
  return lines;
}

// True when a word after the address names one of `names`, compared with high bytes
// dropped and ASCII folded to lower case. Text after the first "#" is a comment.
bool _names_requested(std::string_view line, const std::unordered_set<std::string_view>& names,
                      std::string& word) {
  line = line.substr(0, line.find('#'));
  bool first = true;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && _is_space(line[i])) ++i;
    if (i == line.size()) break;
    std::size_t start = i;
    while (i < line.size() && !_is_space(line[i])) ++i;
    if (first) {
      first = false;
      continue;
    }
    word.clear();
    for (char c : line.substr(start, i - start)) {
      auto b = static_cast<unsigned char>(c);
      if (b >= 0x80) continue;
      word.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : c);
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

  std::vector<std::string_view> lines = _split_lines(content);
  std::size_t begins = 0, ends = 0, begin_at = 0, end_at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view s = _strip(lines[i]);
    if (s == BEGIN) ++begins, begin_at = i;
    if (s == END) ++ends, end_at = i;
  }
  bool has_section = begins + ends > 0;
  if (has_section && !(begins == 1 && ends == 1 && begin_at < end_at))
    throw Error(std::string(_MALFORMED));

  auto is_user_line = [&](std::size_t i) { return !has_section || i < begin_at || i > end_at; };

  if (!names.empty()) {
    std::unordered_set<std::string_view> wanted(names.begin(), names.end());
    std::string word;
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (is_user_line(i) && _names_requested(lines[i], wanted, word))
        throw Error(std::string(_CONFLICT));
  }

  std::string out;
  std::size_t section = 0;
  for (std::string_view name : names) section += 2 * name.size() + 11 + 4;
  out.reserve(content.size() + section + BEGIN.size() + END.size() + 6);
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (is_user_line(i)) out.append(lines[i]);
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
