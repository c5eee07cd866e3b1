/*
 * Creates random version 4 UUIDs and brings UUID text to lower-case form, giving no value when the
 * text is malformed.
 */
#include "zolv_crypto/uuid.hpp"

#include <array>

#include "zolv_crypto/random.hpp"

namespace zolv_crypto {

std::string new_uuid_v4() {
  std::array<uint8_t, 16> b{};
  random_bytes(b);
  // Puts the version 4 in the top four bits: 0xAB becomes 0x4B. The next line sets the top two
  // bits to the variant, 10.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[b[i] >> 4]);
    out.push_back(kDigits[b[i] & 0x0f]);
  }
  return out;
}

// Checks length, hyphen places and hex digits, but not the version or variant.
std::optional<std::string> canonical_uuid(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    char& c = out[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return out;
}

}  // namespace zolv_crypto
