/*
 * Checks how chunk_file splits and hashes, the incremental hashers and the Base64 decoder against
 * references computed elsewhere: fixed digests, the b3sum program and libsodium. The b3sum helper
 * goes through a temporary file and a shell, so the tests that use it need that program on the
 * path and a writable temporary directory.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sodium.h>

#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/primitives.hpp>

#include "zolv_files/chunk.hpp"

namespace {

using zolv_crypto::hex_encode;
using zolv_files::chunk_file;
using zolv_files::kChunkSize;

// BLAKE3 of a file as the b3sum program computes it.
std::string b3sum(const std::vector<uint8_t>& data) {
  // The process id keeps test processes running side by side apart; calls within one process reuse
  // the same path.
  auto path = std::filesystem::temp_directory_path() / ("zolv-chunk-" + std::to_string(::getpid()));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before b3sum opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                              static_cast<std::streamsize>(data.size()));
  std::string cmd = "b3sum --no-names " + path.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  // The digest is 32 bytes, so 64 hex characters; the newline after them is cut off. If the
  // program gives no output the result is empty, and the caller's comparison fails instead of
  // passing by accident.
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
  // Two full chunks and one byte more, 1,048,577 bytes, so the last piece is as short as a piece
  // can be.
  std::vector<uint8_t> data(2 * kChunkSize + 1);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
  const auto r = chunk_file(data);
  ASSERT_EQ(r.chunks.size(), 3u);
  ASSERT_EQ(r.chunk_data.size(), 3u);
  EXPECT_EQ(r.total_size, data.size());
  // Written as literals rather than through kChunkSize, so changing the constant fails here.
  const uint32_t sizes[] = {524288, 524288, 1};
  std::vector<uint8_t> joined;
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.chunks[i].index, i);
    EXPECT_EQ(r.chunks[i].size, sizes[i]);
    EXPECT_EQ(r.chunk_data[i].size(), sizes[i]);
    EXPECT_EQ(r.chunks[i].hash, zolv_files::blake3_digest(r.chunk_data[i]));
    joined.insert(joined.end(), r.chunk_data[i].begin(), r.chunk_data[i].end());
  }
  // Joining the pieces must give the input back, which catches lost or repeated bytes that the
  // per-piece hashes would not show.
  EXPECT_EQ(joined, data);
  EXPECT_EQ(hex_encode(r.blake3), b3sum(data));
  EXPECT_EQ(hex_encode(r.chunks[2].hash), b3sum(r.chunk_data[2]));
}

// Hashes fed in pieces, however cut, equal the hashes of the whole (SHA-256 against OpenSSL's
// one-shot digest through chunk_file); a hasher starts over after giving its digest.
TEST(ChunkFile, HashesInPiecesEqualHashesOfTheWhole) {
  std::vector<uint8_t> data(2 * kChunkSize + 333);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
  const auto whole = chunk_file(data);
  // 63 stays one byte short of the 64-byte block of both hashes, so updates keep straddling block
  // edges; 1024 is BLAKE3's own chunk length.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{1024}, kChunkSize, data.size()}) {
    SCOPED_TRACE(piece);
    zolv_files::Blake3 blake3;
    zolv_crypto::primitives::Sha256 sha256;
    for (std::size_t at = 0; at < data.size(); at += piece) {
      // The last part is shorter when the piece does not divide the input: 1,048,909 bytes in
      // pieces of 1024 leave 333.
      const auto part = std::span<const uint8_t>(data).subspan(at, std::min(piece, data.size() - at));
      blake3.update(part);
      sha256.update(part);
    }
    EXPECT_EQ(blake3.finish(), whole.blake3);
    EXPECT_EQ(sha256.finish(), whole.sha256);
    // A second finish with no update in between must give the digest of empty input, which shows
    // that the first one reset the state.
    EXPECT_EQ(hex_encode(sha256.finish()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }
}

// The chunk decoder takes exactly what libsodium's strict decoder takes from ASCII text, and gives
// the same bytes; bytes beyond ASCII are never Base64 (libsodium reads some of them as letters).
TEST(ChunkFile, Base64DecoderAgreesWithLibsodium) {
  auto sodium = [](const std::string& text) -> std::optional<std::vector<uint8_t>> {
    std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium reports success even when it stops early at a foreign
    // character, so the text counts as valid only if the end was reached.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
      return std::nullopt;
    }
    out.resize(len);
    return out;
  };
  std::vector<std::string> texts = {"", "QQ==", "QUI=", "QUJD", "QUJDRA==", "+/+/", "////", "AAAA",
                                    // missing or misplaced padding, leftover bits, foreign characters
                                    "QQ", "QQ=", "QUI", "Q===", "====", "QQ=A", "Q=Q=", "QR==", "QUJ=", "QUI=QUJD",
                                    "QUJD\n", "QU JD", "QUJ-", "QUJ_", "QUJDRA", "QUJD=", "QUJD===="};
  std::vector<uint8_t> random(3000);
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i * 151 + (i >> 3));
  // The lengths leave remainders 1, 2 and 0 when divided by 3, giving two, one and no padding
  // characters, for short and long texts.
  for (const std::size_t n : {1u, 2u, 3u, 100u, 2999u, 3000u}) {
    std::string text(sodium_base64_encoded_len(n, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), random.data(), n, sodium_base64_VARIANT_ORIGINAL);
    // The encoded length includes the terminating zero, which is not part of the text.
    text.pop_back();
    texts.push_back(text);
    for (const std::size_t at : {std::size_t{0}, text.size() / 2, text.size() - 1}) {
      for (const char c : {'*', '=', '\0', 'A'}) {
        std::string damaged = text;
        // A replacement can leave the text valid, for instance 'A' in the middle, so the expected
        // result comes from libsodium and is not assumed to be a failure.
        damaged[at] = c;
        texts.push_back(damaged);
      }
    }
  }
  for (const auto& t : texts) {
    SCOPED_TRACE(t.substr(0, 40));
    EXPECT_EQ(zolv_files::decode_base64(t), sodium(t));
  }
  for (const std::string t : {"\x80UJD", "QUJ\xff", "\xc3\xa9UJD"}) EXPECT_FALSE(zolv_files::decode_base64(t));
}

// Input that ends exactly on a chunk boundary must not yield a further chunk of size 0.
TEST(ChunkFile, ExactMultipleHasNoEmptyTail) {
  const auto r = chunk_file(std::vector<uint8_t>(kChunkSize, 0x5A));
  ASSERT_EQ(r.chunks.size(), 1u);
  EXPECT_EQ(r.chunks[0].size, kChunkSize);
}

}  // namespace
