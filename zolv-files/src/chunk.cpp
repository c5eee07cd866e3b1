#include "zolv_files/chunk.hpp"

#include <algorithm>

#include <blake3.h>
#include <zolv_crypto/primitives.hpp>

namespace zolv_files {

std::array<uint8_t, 32> blake3_digest(std::span<const uint8_t> data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  std::array<uint8_t, 32> out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

ChunkResult chunk_file(std::span<const uint8_t> data) {
  ChunkResult result;
  result.sha256 = zolv_crypto::primitives::sha256(data);
  result.blake3 = blake3_digest(data);
  result.total_size = data.size();

  const std::size_t count = (data.size() + kChunkSize - 1) / kChunkSize;
  result.chunks.reserve(count);
  result.chunk_data.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto piece = data.subspan(i * kChunkSize, std::min(kChunkSize, data.size() - i * kChunkSize));
    result.chunks.push_back({blake3_digest(piece), static_cast<uint32_t>(i), static_cast<uint32_t>(piece.size())});
    result.chunk_data.emplace_back(piece.begin(), piece.end());
  }
  return result;
}

}  // namespace zolv_files
