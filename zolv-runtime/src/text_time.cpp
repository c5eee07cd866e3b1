/*
 * Cuts UTF-8 text by bytes or by characters, returning views into the caller's text that copy
 * nothing, and reads the clock.
 */
#include "zolv_runtime/text_time.hpp"

#include <algorithm>

#include <zolv_crypto/clock.hpp>
#include <zolv_crypto/utf8.hpp>

namespace zolv_runtime {

std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes) {
  // Past this line text[max_bytes] exists. The cut backs up while it would land on a continuation
  // byte: "aé" cut at 2 gives "a".
  if (text.size() <= max_bytes) return text;
  while (max_bytes > 0 && (static_cast<unsigned char>(text[max_bytes]) & 0xC0) == 0x80) --max_bytes;
  return text.substr(0, max_bytes);
}

std::string_view utf8_prefix_chars(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t chars = 0; chars < max_chars && i < text.size(); ++chars) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {  // the common case, without a decode call
      ++i;
      continue;
    }
    const std::size_t n = zolv_crypto::utf8::sequence_length(text, i);
    // Always moves at least one byte, so malformed text cannot stall the loop.
    i += n == 0 ? 1 : n;
  }
  return text.substr(0, i);
}

// Clamped before the cast, since a negative time would become a huge unsigned one.
uint64_t now_millis() { return static_cast<uint64_t>(std::max<int64_t>(0, zolv_crypto::now_unix_millis())); }

}  // namespace zolv_runtime
