// The reassembly bookkeeping on its own, fed the records an attacker would send: what it holds
// stays within its bounds however many records come.
#include <gtest/gtest.h>

#include <zolv_crypto/hex.hpp>
#include <zolv_files/chunk.hpp>

#include "zolv_desktop_lib/file_transfers.hpp"

namespace zolv_desktop_lib::network {
namespace {

using namespace std::chrono_literals;
using Instant = FileTransfers::Instant;

protocol::FileChunk chunk_of(const std::string& id, uint32_t index, const std::vector<uint8_t>& data) {
  return {id, index, zolv_crypto::hex_encode(zolv_files::blake3_digest(data)), ""};
}

// Chunks before any metadata, each under a new index: empty ones, and one-byte ones (too small to
// reach the byte bounds).
TEST(FileTransfers, ChunksBeforeMetadataAreBoundedInNumber) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    std::size_t most_held;
  };
  const std::vector<Case> cases = {
      {"empty chunks", {}, 0},
      {"one-byte chunks", {0x41}, kMaxTransfers * std::size_t{kMaxChunksPerTransfer}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileTransfers t;
    const Instant now{};
    // Strangers' ids, several transfers each, a million chunks in all.
    const std::size_t kChunks = 1'000'000;
    const std::size_t kIds = 64;
    std::vector<protocol::FileChunk> records;
    for (std::size_t i = 0; i < kIds; ++i) records.push_back(chunk_of("t" + std::to_string(i % 8), 0, c.data));
    std::size_t most = 0;
    for (std::size_t n = 0; n < kChunks; ++n) {
      auto& r = records[n % kIds];
      r.chunk_index = static_cast<uint32_t>(n / kIds);
      (void)t.on_chunk("peer" + std::to_string(n % kIds / 8), r, c.data, now, FileTransfers::Sender::Contact);
      most = std::max(most, t.held_chunks());
    }
    EXPECT_LE(most, c.most_held);
    EXPECT_LE(t.transfers(), kMaxTransfers);
  }
}

TEST(FileTransfers, StrangersShareTheirSlotsAndContactsKeepTheRest) {
  FileTransfers t;
  const Instant now{};
  const std::vector<uint8_t> data(zolv_files::kChunkSize, 7);
  const auto c = zolv_files::chunk_file(data);
  auto metadata = [&](const std::string& id) {
    return protocol::FileMetadata{id, "a.bin", "application/octet-stream", c.total_size + 1, 2,
                                  zolv_crypto::hex_encode(c.sha256)};
  };
  // Four generated ids try four transfers each.
  std::size_t taken = 0;
  for (int s = 0; s < 4; ++s)
    for (int i = 0; i < 4; ++i)
      taken += !t.on_metadata("stranger" + std::to_string(s), metadata("s" + std::to_string(i)), now,
                              FileTransfers::Sender::Stranger)
                    .refused;
  EXPECT_EQ(taken, kMaxStrangerTransfers);
  // Three contacts get four each; beyond that the overall bound holds.
  for (int p = 0; p < 3; ++p)
    for (int i = 0; i < 4; ++i)
      EXPECT_FALSE(t.on_metadata("contact" + std::to_string(p), metadata("c" + std::to_string(i)), now).refused)
          << p << " " << i;
  EXPECT_EQ(t.transfers(), kMaxTransfers);
  EXPECT_TRUE(t.on_metadata("contact9", metadata("c"), now).refused);
}

}  // namespace
}  // namespace zolv_desktop_lib::network
