/*
 * Encodes and decodes unsigned integers in groups of seven bits, lowest group first, with the top
 * bit of a byte saying that another follows. The decoder accepts only the shortest encoding.
 */
#include "zolv_p2p/varint.hpp"

namespace zolv_p2p {

// For 300 the first byte is 0xac (low seven bits 0x2c plus the continuation bit), and the
// remaining 2 is the last byte.
void append_uvarint(std::vector<uint8_t>& out, uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

std::vector<uint8_t> encode_uvarint(uint64_t value) {
  std::vector<uint8_t> out;
  append_uvarint(out, value);
  return out;
}

std::size_t uvarint_size(uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

std::expected<VarintRead, VarintError> decode_uvarint(std::span<const uint8_t> in) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i == kMaxVarintBytes) return std::unexpected(VarintError::Overflow);
    const uint8_t b = in[i];
    value |= uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) {
      // A final zero byte adds nothing: 0x80 0x00 would be a second spelling of 0. A lone 0x00 is
      // valid.
      if (b == 0 && i > 0) return std::unexpected(VarintError::NotMinimal);
      return VarintRead{value, i + 1};
    }
  }
  // No final byte was found. At full length more input cannot help; below it, the caller may retry
  // with more bytes.
  if (in.size() >= kMaxVarintBytes) return std::unexpected(VarintError::Overflow);
  return std::unexpected(VarintError::Incomplete);
}

}  // namespace zolv_p2p
