#include <algorithm>
#include <climits>

#include <openssl/rand.h>

#include "common/crypto/crypto.h"
#include "common/errors/internal_failure.h"

namespace brackmoor::common::crypto {

void random_bytes(std::span<std::uint8_t> out) {
  // RAND_bytes takes an int length.
  while (!out.empty()) {
    const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1) {
      // Nothing sensible can go on without a working random source.
      fail_internal("the secure random source failed");
    }
    out = out.subspan(chunk);
  }
}

}  // namespace brackmoor::common::crypto
