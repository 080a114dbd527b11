// The bundle the benchmarks of the bundle's copies and checks work on: 10,000 files and
// 200 MB (9,990 files of 10 KiB in 90 directories, ten of 10 MiB, a link), a large
// application's shape.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace bench {

inline void make_bundle(const std::filesystem::path& top) {
  namespace fs = std::filesystem;
  constexpr int DIRS = 90;
  constexpr int SMALL_PER_DIR = 111;  // 9,990 small files, and ten large ones
  constexpr std::size_t SMALL = 10 * 1024;
  constexpr std::size_t LARGE = 10 * 1024 * 1024;
  std::string small(SMALL, 's'), large(LARGE, 'L');
  for (int d = 0; d < DIRS; ++d) {
    fs::path sub = top / "Contents" / "Resources" / ("r" + std::to_string(d));
    fs::create_directories(sub);
    for (int f = 0; f < SMALL_PER_DIR; ++f) {
      small[0] = static_cast<char>('a' + f % 26);
      std::ofstream(sub / ("f" + std::to_string(f)), std::ios::binary) << small;
    }
  }
  fs::create_directories(top / "Contents" / "MacOS");
  for (int f = 0; f < 10; ++f) {
    std::ofstream(top / "Contents" / "MacOS" / ("big" + std::to_string(f)), std::ios::binary)
        << large;
  }
  fs::create_symlink("Contents/MacOS/big0", top / "Current");
}

}  // namespace bench
