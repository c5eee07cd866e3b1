#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <zolv_crypto/hex.hpp>

#include "zolv_files/chunk.hpp"

namespace {

using zolv_crypto::hex_encode;
using zolv_files::chunk_file;
using zolv_files::kChunkSize;

// BLAKE3 of a file as the b3sum program computes it.
std::string b3sum(const std::vector<uint8_t>& data) {
  auto path = std::filesystem::temp_directory_path() / ("zolv-chunk-" + std::to_string(::getpid()));
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
  std::string cmd = "b3sum --no-names " + path.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  std::string out = p && std::fgets(buf, sizeof buf, p) ? std::string(buf, 64) : "";
  if (p) ::pclose(p);
  std::filesystem::remove(path);
  return out;
}

TEST(ChunkFile, EmptyInput) {
  const auto r = chunk_file({});
  EXPECT_TRUE(r.chunks.empty());
  EXPECT_TRUE(r.chunk_data.empty());
  EXPECT_EQ(r.total_size, 0u);
  EXPECT_EQ(hex_encode(r.sha256), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(r.blake3), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(ChunkFile, SplitsAtChunkSizeAndHashesEachPiece) {
  std::vector<uint8_t> data(2 * kChunkSize + 1);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
  const auto r = chunk_file(data);
  ASSERT_EQ(r.chunks.size(), 3u);
  ASSERT_EQ(r.chunk_data.size(), 3u);
  EXPECT_EQ(r.total_size, data.size());
  const uint32_t sizes[] = {524288, 524288, 1};
  std::vector<uint8_t> joined;
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.chunks[i].index, i);
    EXPECT_EQ(r.chunks[i].size, sizes[i]);
    EXPECT_EQ(r.chunk_data[i].size(), sizes[i]);
    EXPECT_EQ(r.chunks[i].hash, zolv_files::blake3_digest(r.chunk_data[i]));
    joined.insert(joined.end(), r.chunk_data[i].begin(), r.chunk_data[i].end());
  }
  EXPECT_EQ(joined, data);
  EXPECT_EQ(hex_encode(r.blake3), b3sum(data));
  EXPECT_EQ(hex_encode(r.chunks[2].hash), b3sum(r.chunk_data[2]));
}

TEST(ChunkFile, ExactMultipleHasNoEmptyTail) {
  const auto r = chunk_file(std::vector<uint8_t>(kChunkSize, 0x5A));
  ASSERT_EQ(r.chunks.size(), 1u);
  EXPECT_EQ(r.chunks[0].size, kChunkSize);
}

}  // namespace
