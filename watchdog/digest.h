// SHA-256, from the system (CommonCrypto on macOS, OpenSSL's libcrypto elsewhere), for the
// record of the bundle's status and the stand-in of the code signature check.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace watchdog {

using Digest = std::array<unsigned char, 32>;

// One SHA-256 in the making; one file per system (digest_linux.cpp, digest_macos.cpp).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(const void* data, std::size_t size);
  void add(std::string_view text) { add(text.data(), text.size()); }
  // The digest of everything added; the object is used up.
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest sha256(std::string_view data);

// HMAC-SHA-256 of `message` under `key` (RFC 2104).
Digest hmac_sha256(std::string_view key, std::string_view message);

// Lower-case hexadecimal, two digits a byte.
std::string hex(std::string_view bytes);
std::string hex(const Digest& digest);

}  // namespace watchdog
