#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zolv_crypto {

// Lower-case hexadecimal.
std::string hex_encode(std::span<const uint8_t> bytes);
std::string hex_encode_upper(std::span<const uint8_t> bytes);
// Accepts either case; nullopt on odd length or a non-hex digit.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);

}  // namespace zolv_crypto
