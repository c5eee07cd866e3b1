#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace zolv_crypto {

// A random version-4 UUID in lower-case hyphenated text, from the current random source.
std::string new_uuid_v4();

// The lower-case form of a UUID in canonical 8-4-4-4-12 hexadecimal text (either case accepted).
std::optional<std::string> canonical_uuid(std::string_view text);

}  // namespace zolv_crypto
