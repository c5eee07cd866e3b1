#pragma once
// Unsigned varints as multiformats uses them (multiaddr codes, multihash, length prefixes):
// little-endian base-128, minimal encoding, at most 9 bytes (63 bits).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace zolv_p2p {

inline constexpr std::size_t kMaxVarintBytes = 9;

enum class VarintError {
  Incomplete,  // input ended inside the varint: wait for more bytes
  Overflow,    // longer than 9 bytes
  NotMinimal,  // trailing zero group
};

struct VarintRead {
  uint64_t value = 0;
  std::size_t length = 0;  // bytes consumed
};

void append_uvarint(std::vector<uint8_t>& out, uint64_t value);
std::vector<uint8_t> encode_uvarint(uint64_t value);
std::size_t uvarint_size(uint64_t value);
std::expected<VarintRead, VarintError> decode_uvarint(std::span<const uint8_t> in);

}  // namespace zolv_p2p
