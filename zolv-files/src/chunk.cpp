/*
 * Hashes a file held in memory, cuts it into pieces of kChunkSize with a BLAKE3 digest each, and
 * decodes the Base64 in which chunk data travels. BLAKE3 comes in two forms with equal results:
 * one call over a whole span, or an object fed piece by piece.
 */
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

struct Blake3::State {
  blake3_hasher hasher;
};

Blake3::Blake3() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
// The destructor and the moves are defined here, where State is complete, because unique_ptr needs
// the full type to delete it. A moved-from object holds no state and must be assigned again before
// update or finish.
Blake3::~Blake3() = default;
Blake3::Blake3(Blake3&&) noexcept = default;
Blake3& Blake3::operator=(Blake3&&) noexcept = default;

void Blake3::update(std::span<const uint8_t> data) { blake3_hasher_update(&state_->hasher, data.data(), data.size()); }

// Finalising does not alter the hasher, so more data may be added afterwards and finish called
// again.
std::array<uint8_t, 32> Blake3::finish() const {
  std::array<uint8_t, 32> out{};
  blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
  return out;
}

namespace {

// Alphabet values run from 0 to 63 and leave the top two bits clear, so a mask of 0xC0 on values
// ORed together reveals a single bad one.
constexpr uint8_t kBad = 0xff;

constexpr std::array<uint8_t, 256> base64_table() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return t;
}

constexpr std::array<uint8_t, 256> kBase64 = base64_table();

}  // namespace

std::optional<std::vector<uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  if (text.empty()) return out;
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t groups = text.size() / 4;
  std::size_t pad = 0;
  // At most two trailing "=" count as padding. One anywhere else is looked up in the table, gives
  // kBad and refuses the text.
  if (in[text.size() - 1] == '=') pad = in[text.size() - 2] == '=' ? 2 : 1;
  out.resize(groups * 3 - pad);
  uint8_t* o = out.data();
  // Every group but the last is four alphabet characters; one bad one anywhere refuses the text.
  uint32_t bad = 0;
  for (std::size_t g = 0; g + 1 < groups; ++g, in += 4, o += 3) {
    const uint32_t a = kBase64[in[0]], b = kBase64[in[1]], c = kBase64[in[2]], d = kBase64[in[3]];
    bad |= a | b | c | d;
    const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<uint8_t>(v >> 16);
    o[1] = static_cast<uint8_t>(v >> 8);
    o[2] = static_cast<uint8_t>(v);
  }
  if (bad & 0xC0) return std::nullopt;
  const uint32_t a = kBase64[in[0]], b = kBase64[in[1]];
  const uint32_t c = pad == 2 ? 0 : kBase64[in[2]], d = pad >= 1 ? 0 : kBase64[in[3]];
  if ((a | b | c | d) & 0xC0) return std::nullopt;
  const uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
  o[0] = static_cast<uint8_t>(v >> 16);
  if (pad == 2) {
    // "TQ==" gives v = 0x4D0000 and decodes to the byte 0x4D. "TR==" gives 0x4D1000, whose spare
    // bits are not zero, so it is refused and each byte string keeps a single encoding.
    if (v & 0xFFFF) return std::nullopt;  // bits beyond the last byte
  } else {
    o[1] = static_cast<uint8_t>(v >> 8);
    if (pad == 1) {
      if (v & 0xFF) return std::nullopt;
    } else {
      o[2] = static_cast<uint8_t>(v);
    }
  }
  return out;
}

ChunkResult chunk_file(std::span<const uint8_t> data) {
  ChunkResult result;
  result.sha256 = zolv_crypto::primitives::sha256(data);
  result.blake3 = blake3_digest(data);
  result.total_size = data.size();

  // 600000 bytes make 2 chunks, of 524288 and 75712 bytes. An empty file makes none but still gets
  // both whole-file hashes.
  const std::size_t count = chunk_count(data.size());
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
