#include "process/describe.h"

namespace process {

std::string timeout_text(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  std::string out;
  for (const std::string& arg : argv) {
    if (!out.empty()) out.push_back(' ');
    out += arg;
  }
  const long long ms = timeout.count();
  out += " timed out after " + std::to_string(ms / 1000);
  if (long long frac = ms % 1000; frac != 0) {
    std::string digits = std::to_string(frac);
    digits.insert(0, 3 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + (ms == 1000 ? " second" : " seconds");
}

}  // namespace process
