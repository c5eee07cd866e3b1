/*
 * Converts bytes to hexadecimal text and back, with one shared encoder taking the digit table and
 * a strict decoder that accepts either letter case.
 */
#include "zolv_crypto/hex.hpp"

namespace zolv_crypto {
namespace {

std::string encode(std::span<const uint8_t> bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string hex_encode(std::span<const uint8_t> bytes) { return encode(bytes, "0123456789abcdef"); }
std::string hex_encode_upper(std::span<const uint8_t> bytes) { return encode(bytes, "0123456789ABCDEF"); }

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
  // Odd lengths are refused, while empty text decodes to an empty vector rather than nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Both digits must be checked before this, as nibble() returns -1 for a bad one. "3f" gives 3
    // << 4 | 15 = 63.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace zolv_crypto
