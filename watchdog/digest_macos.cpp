#include <CommonCrypto/CommonDigest.h>

#include <limits>

#include "watchdog/digest.h"

namespace watchdog {

struct Sha256::State {
  CC_SHA256_CTX ctx;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { CC_SHA256_Init(&state_->ctx); }

Sha256::~Sha256() = default;

// CommonCrypto takes lengths as 32-bit numbers.
void Sha256::add(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const auto part = static_cast<CC_LONG>(
        size < std::numeric_limits<CC_LONG>::max() ? size : std::numeric_limits<CC_LONG>::max());
    CC_SHA256_Update(&state_->ctx, bytes, part);
    bytes += part;
    size -= part;
  }
}

Digest Sha256::finish() {
  Digest out{};
  CC_SHA256_Final(out.data(), &state_->ctx);
  return out;
}

}  // namespace watchdog
