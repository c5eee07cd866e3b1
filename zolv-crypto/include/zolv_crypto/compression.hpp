#pragma once
// zstd framing of message bodies. Decompression is bounded: output beyond the cap is refused
// without ever being held in memory.
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zolv_crypto/error.hpp"
#include "zolv_crypto/secret.hpp"

namespace zolv_crypto::compression {

inline constexpr int kLevel = 3;
inline constexpr std::size_t kMaxDecompressedSize = 16u * 1024 * 1024;

// One zstd frame at level 3.
std::expected<std::vector<uint8_t>, CryptoError> compress(std::span<const uint8_t> input, int level = kLevel);

// All frames of the input; DecompressionFailed on bad data or output above `max_output` bytes.
std::expected<SecretBytes, CryptoError> decompress(std::span<const uint8_t> input,
                                                   std::size_t max_output = kMaxDecompressedSize);

}  // namespace zolv_crypto::compression
