#pragma once
// Hashing a file and cutting it into fixed-size chunks for transfer.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zolv_files {

inline constexpr std::size_t kChunkSize = 524288;
// Largest file sent or accepted (both sides): the whole file and its chunks sit in memory.
inline constexpr uint64_t kMaxFileSize = 100ull * 1024 * 1024;
// Chunks a file of `size` bytes makes: the last one may be short.
inline constexpr uint64_t chunk_count(uint64_t size) { return (size + kChunkSize - 1) / kChunkSize; }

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

// BLAKE3 fed in pieces; the digest equals blake3_digest of the pieces joined.
class Blake3 {
 public:
  Blake3();
  ~Blake3();
  Blake3(Blake3&&) noexcept;
  Blake3& operator=(Blake3&&) noexcept;

  void update(std::span<const uint8_t> data);
  std::array<uint8_t, 32> finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Standard Base64 (RFC 4648, "+" and "/") with its padding and nothing else: no white space, no
// bits left over in the last character. A chunk's data travels so; table-driven, as a chunk is
// 700 KB of it and the data is not secret.
std::optional<std::vector<uint8_t>> decode_base64(std::string_view text);

}  // namespace zolv_files
