#pragma once
// JSON text written straight to a string, without a tree: the wire records, and answers long
// enough that building a tree and dumping it costs more than finding the data.
#include <string>
#include <string_view>

namespace zolv_desktop_lib {

// Appends `text` as a JSON string with the escapes of nlohmann's compact dump (\" \\ \b \f \n
// \r \t, \u00xx in lower-case hex for the other control characters) and every other character
// as it is. A byte that does not start a well-formed UTF-8 character becomes U+FFFD, so valid
// text is written exactly as the tree's dump would write it.
void append_json_string(std::string& out, std::string_view text);

}  // namespace zolv_desktop_lib
