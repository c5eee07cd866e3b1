#pragma once
// Small draws from the injectable random source (query identifiers, peer names, jitter).
#include <array>
#include <cstdint>

#include <zolv_crypto/random.hpp>

namespace zolv_mdns {

inline uint32_t random_u32() {
  std::array<uint8_t, 4> b{};
  zolv_crypto::random_bytes(b);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// Uniform in [0, n): values past the last whole multiple of n are drawn again.
inline uint32_t random_below(uint32_t n) {
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % n);
  for (;;) {
    const uint32_t v = random_u32();
    if (v < limit) return v % n;
  }
}

}  // namespace zolv_mdns
