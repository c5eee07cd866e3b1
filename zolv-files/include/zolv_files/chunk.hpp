#pragma once
// Hashing a file and cutting it into fixed-size chunks for transfer.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace zolv_files {

inline constexpr std::size_t kChunkSize = 524288;
// Largest file sent or accepted (both sides): the whole file and its chunks sit in memory.
inline constexpr uint64_t kMaxFileSize = 100ull * 1024 * 1024;

struct ChunkDigest {
  std::array<uint8_t, 32> hash{};  // BLAKE3 of the chunk
  uint32_t index = 0;
  uint32_t size = 0;
  friend bool operator==(const ChunkDigest&, const ChunkDigest&) = default;
};

struct ChunkResult {
  std::vector<ChunkDigest> chunks;
  std::vector<std::vector<uint8_t>> chunk_data;
  std::array<uint8_t, 32> sha256{};
  std::array<uint8_t, 32> blake3{};
  uint64_t total_size = 0;
};

ChunkResult chunk_file(std::span<const uint8_t> data);

// BLAKE3 (32-byte output) of `data`.
std::array<uint8_t, 32> blake3_digest(std::span<const uint8_t> data);

}  // namespace zolv_files
