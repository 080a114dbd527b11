// Whole-file reads and writes for the hosts-file tests, byte for byte on every system.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace domain_hosts_test {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void spit(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

}  // namespace domain_hosts_test
