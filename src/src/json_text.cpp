/*
 * Appends one quoted JSON string to a caller's buffer, keeping whatever is already there. The loop
 * alternates between bulk copies of plain ASCII and single steps for a byte or sequence that needs
 * care. Every pass moves i forward, so bad input cannot stall it.
 */
#include "zolv_desktop_lib/json_text.hpp"

#include "zolv_crypto/utf8.hpp"

namespace zolv_desktop_lib {

void append_json_string(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    // Runs that need no escaping are copied whole: a file chunk's text is ~700 KB of Base64.
    std::size_t run = i;
    while (run < s.size()) {
      const auto r = static_cast<unsigned char>(s[run]);
      if (r < 0x20 || r >= 0x80 || r == '"' || r == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\t': out.append("\\t"); break;
        case '\n': out.append("\\n"); break;
        case '\f': out.append("\\f"); break;
        case '\r': out.append("\\r"); break;
        default:
          if (c < 0x20) {
            static constexpr char hex[] = "0123456789abcdef";
            out.append("\\u00");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = zolv_crypto::utf8::sequence_length(s, i);
    if (n == 0) {
      // Not UTF-8: write the replacement character so the text stays valid JSON.
      out.append("\xEF\xBF\xBD");
      // Only one byte is skipped, so a valid character right after a broken one is still found and
      // copied.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

}  // namespace zolv_desktop_lib
