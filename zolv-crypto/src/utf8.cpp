/*
 * Decodes and checks strict UTF-8. decode returns the byte length of one sequence, or 0 if it is
 * malformed; is_valid walks the text by those lengths and stops at the first 0.
 */
#include "zolv_crypto/utf8.hpp"

#include <cstring>

namespace zolv_crypto::utf8 {

// The index must lie inside the text, as the first byte is read unchecked. On a result of 0, cp is
// left untouched.
std::size_t decode(std::string_view text, std::size_t i, std::uint32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[i + k]); };
  const std::size_t left = text.size() - i;
  const std::uint8_t b0 = byte(0);
  auto cont = [&](std::size_t k) { return k < left && (byte(k) & 0xC0) == 0x80; };
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  // Lead bytes C0 and C1 could only start overlong forms, so the range begins at C2. C3 A9 gives
  // (3 << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    cp = ((b0 & 0x1Fu) << 6) | (byte(1) & 0x3Fu);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    if ((b0 == 0xE0 && byte(1) < 0xA0) || (b0 == 0xED && byte(1) >= 0xA0)) return 0;  // overlong, surrogate
    cp = ((b0 & 0x0Fu) << 12) | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    if ((b0 == 0xF0 && byte(1) < 0x90) || (b0 == 0xF4 && byte(1) >= 0x90)) return 0;  // overlong, too high
    cp = ((b0 & 0x07u) << 18) | ((byte(1) & 0x3Fu) << 12) | ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu);
    return 4;
  }
  return 0;
}

std::size_t sequence_length(std::string_view text, std::size_t i) {
  std::uint32_t cp = 0;
  return decode(text, i, cp);
}

bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Plain ASCII, the bulk of what is checked (Base64 and identifiers), eight bytes at a time.
    std::uint64_t word = 0;
    // memcpy allows any alignment. One high bit sends the loop to the slower path for a single
    // sequence.
    if (text.size() - i >= 8 && (std::memcpy(&word, text.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    const std::size_t n = sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace zolv_crypto::utf8
