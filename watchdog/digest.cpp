#include "watchdog/digest.h"

namespace watchdog {

Digest sha256(std::string_view data) {
  Sha256 h;
  h.add(data);
  return h.finish();
}

Digest hmac_sha256(std::string_view key, std::string_view message) {
  constexpr std::size_t BLOCK = 64;  // SHA-256's block
  std::string k(key);
  if (k.size() > BLOCK) {
    const Digest d = sha256(k);
    k.assign(d.begin(), d.end());
  }
  k.resize(BLOCK, '\0');
  std::string inner_pad(k), outer_pad(k);
  for (std::size_t i = 0; i < BLOCK; ++i) {
    inner_pad[i] = static_cast<char>(inner_pad[i] ^ 0x36);
    outer_pad[i] = static_cast<char>(outer_pad[i] ^ 0x5c);
  }
  Sha256 inner;
  inner.add(inner_pad);
  inner.add(message);
  const Digest d = inner.finish();
  Sha256 outer;
  outer.add(outer_pad);
  outer.add(d.data(), d.size());
  return outer.finish();
}

std::string hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

std::string hex(const Digest& digest) {
  return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace watchdog
