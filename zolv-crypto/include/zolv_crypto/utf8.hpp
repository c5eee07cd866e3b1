#pragma once
// Well-formed UTF-8, as every reader of peer text checks it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zolv_crypto::utf8 {

// The length (1 to 4) of the well-formed character at text[i], with its code point in `cp`;
// 0 when the bytes there are not one. `i` must be inside `text`.
std::size_t decode(std::string_view text, std::size_t i, std::uint32_t& cp);

// decode() without the code point.
std::size_t sequence_length(std::string_view text, std::size_t i);

bool is_valid(std::string_view text);

}  // namespace zolv_crypto::utf8
