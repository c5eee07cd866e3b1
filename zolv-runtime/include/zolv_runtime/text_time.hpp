#pragma once
// Text cut to a bound without splitting a character, and the wall clock in milliseconds: small
// helpers every module shares, each with its unit in its name.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zolv_runtime {

// At most `max_bytes` bytes of `text`, shortened so no character is split.
std::string_view utf8_prefix_bytes(std::string_view text, std::size_t max_bytes);

// The first `max_chars` characters of `text`; a byte that starts no well-formed character counts
// as one.
std::string_view utf8_prefix_chars(std::string_view text, std::size_t max_chars);

// Unix time in milliseconds from the current (injectable) clock, never below 0.
uint64_t now_millis();

}  // namespace zolv_runtime
