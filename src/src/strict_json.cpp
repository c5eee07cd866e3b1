/*
 * Pulls typed values out of JSON text one call at a time, without building a document tree. All
 * reads share one cursor, pos_, and most start with skip_whitespace, which peeks at the next byte
 * so the caller can choose a branch before eating it. Arrays and objects are walked by a begin
 * call, a has_next_element or next_key loop, then the matching end call; the loop calls see the
 * closing bracket but leave it for the end call. A value of the wrong type goes to invalid_type,
 * unknown content can be passed over with ignore_value, and end confirms that nothing but
 * whitespace is left. Errors leave as a thrown Failure, so the read functions have no failure
 * result to check.
 */
#include "zolv_desktop_lib/strict_json.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include <zolv_crypto/utf8.hpp>

namespace zolv_desktop_lib::strict_json {

namespace {

// Returns -1 for a byte that is not a hex digit; decode_hex_escape relies on that to tell a bad
// digit from zero.
int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the UTF-8 form of cp, one to four bytes long. For example 0xE9 takes the two-byte
// branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9. Surrogates are not checked here;
// parse_unicode_escape has to exclude them first.
void push_code_point(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Descriptions of unexpected values

std::string describe_string(std::string_view utf8) {
  std::string out = "\"";
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t n = zolv_crypto::utf8::decode(utf8, i, cp);
    if (n == 0) {  // not reached for validated text; keep the byte visible
      cp = static_cast<std::uint8_t>(utf8[i]);
      n = 1;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          std::array<char, 16> hex{};
          auto r = std::to_chars(hex.data(), hex.data() + hex.size(), cp, 16);
          out += "\\u{";
          out.append(hex.data(), r.ptr);
          out += "}";
        } else {
          out.append(utf8.substr(i, n));
        }
    }
    // n is at least 1 here, because a failed decode was turned into a single byte above, so the
    // loop always advances.
    i += n;
  }
  out += "\"";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Positions and errors

void Reader::error_at(std::string message, std::size_t index) const {
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t k = 0; k < index; ++k) {
    if (in_[k] == '\n') {
      ++line;
      start_of_line = k + 1;
    }
  }
  throw Failure{std::move(message), line, index - start_of_line};
}

// Scalars are consumed before the error is raised, so the position lies after the value, and a
// malformed one reports its own syntax error instead of a type mismatch. Arrays and objects are
// named from their opening bracket alone. Callers depend on this never returning.
void Reader::invalid_type(std::string_view expected) {
  const std::string tail = ", expected " + std::string(expected);
  switch (peek_or_null()) {
    case 'n':
      eat();
      parse_ident("ull");
      error_here("invalid type: unit value" + tail);
    case 't':
      eat();
      parse_ident("rue");
      error_here("invalid type: boolean `true`" + tail);
    case 'f':
      eat();
      parse_ident("alse");
      error_here("invalid type: boolean `false`" + tail);
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': {
      const bool positive = peek_or_null() != '-';
      if (!positive) eat();
      const Number n = parse_integer(positive);
      if (n.kind == Number::Unsigned) error_here("invalid type: integer `" + std::to_string(n.u) + "`" + tail);
      if (n.kind == Number::Signed) error_here("invalid type: integer `" + std::to_string(n.i) + "`" + tail);
      error_here("invalid type: floating point `" + describe_float(n.f) + "`" + tail);
    }
    case '"': {
      eat();
      const std::string s = parse_str();
      error_here("invalid type: string " + describe_string(s) + tail);
    }
    case '[': error_here("invalid type: sequence" + tail);
    case '{': error_here("invalid type: map" + tail);
    default: error_peek("expected value");
  }
}

// ---------------------------------------------------------------------------------------------
// Lexical helpers

std::optional<std::uint8_t> Reader::skip_whitespace() {
  // Returns the next significant byte without consuming it, or nothing at the end of input. The
  // unsigned conversion keeps bytes from 0x80 up from turning negative.
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<std::uint8_t>(c);
    ++pos_;
  }
  return std::nullopt;
}

void Reader::enter_nesting() {
  // Called before the opening bracket is eaten. The level that would bring the counter to zero is
  // refused, so with 1 remaining no further bracket may open.
  if (--remaining_depth_ == 0) error_peek("recursion limit exceeded");
}

// Matches the remainder of a literal whose first letter the caller has eaten, for example "ull"
// after 'n'. The mismatching byte is consumed before the error, which puts the position just past
// it.
void Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ >= in_.size()) error_here("EOF while parsing a value");
    const char got = in_[pos_++];
    if (got != expected) error_here("expected ident");
  }
}

// Whether any of the eight bytes of `w` is a quote, a backslash or a control character.
static constexpr bool special_in(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  // The high bit of some byte ends up set exactly when v contains a zero byte. XOR with a repeated
  // character turns each occurrence of it into zero, so one test finds quotes and another
  // backslashes.
  auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  // The third term finds bytes below 0x20: 0x0A - 0x20 wraps to 0xEA, whose high bit is set, while
  // 'A' gives 0x21. The ~w mask drops bytes from 0x80 up, so multibyte UTF-8 does not stop the
  // scan. A borrow can mark a higher byte wrongly, but only when a lower byte is a true hit, so
  // the yes-or-no answer stays exact.
  return (zero_byte(w ^ (kOnes * '"')) | zero_byte(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHighs)) != 0;
}

// Expects the opening quote to be eaten already. Plain runs are copied in one piece from start to
// pos_, and start is reset after each escape so the escape's source text is not copied as well.
std::string Reader::parse_str() {
  std::string out;
  std::size_t start = pos_;
  for (;;) {
    // Long strings (a file chunk's Base64) are passed over eight bytes at a time.
    for (std::uint64_t w = 0; in_.size() - pos_ >= 8; pos_ += 8) {
      // memcpy allows a load from an unaligned address. Byte order does not matter, because the
      // test only asks whether any of the eight bytes is special.
      std::memcpy(&w, in_.data() + pos_, 8);
      if (special_in(w)) break;
    }
    // Finds the exact stopping byte inside the word that ended the fast scan, and handles the last
    // seven or fewer bytes of input.
    while (pos_ < in_.size()) {
      const auto c = static_cast<std::uint8_t>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == in_.size()) error_here("EOF while parsing a string");
    const auto c = static_cast<std::uint8_t>(in_[pos_]);
    if (c == '"') {
      out.append(in_.substr(start, pos_ - start));
      ++pos_;
      // Validated once over the whole decoded string, since the scan above lets bytes from 0x80 up
      // through unchecked.
      if (!zolv_crypto::utf8::is_valid(out)) error_here("invalid unicode code point");
      return out;
    }
    if (c == '\\') {
      out.append(in_.substr(start, pos_ - start));
      ++pos_;
      parse_escape(out);
      start = pos_;
      continue;
    }
    ++pos_;
    error_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

// The backslash is already consumed; this appends what the escape stands for.
void Reader::parse_escape(std::string& out) {
  if (pos_ >= in_.size()) error_here("EOF while parsing a string");
  const char c = in_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); break;
    case '\\': out.push_back('\\'); break;
    case '/': out.push_back('/'); break;
    case 'b': out.push_back('\b'); break;
    case 'f': out.push_back('\f'); break;
    case 'n': out.push_back('\n'); break;
    case 'r': out.push_back('\r'); break;
    case 't': out.push_back('\t'); break;
    case 'u': parse_unicode_escape(out); break;
    default: error_here("invalid escape");
  }
}

std::uint16_t Reader::decode_hex_escape() {
  // With fewer than four bytes left the cursor moves to the end, so the error is placed at the end
  // of input. The subtraction cannot wrap, as pos_ never passes the size.
  if (in_.size() - pos_ < 4) {
    pos_ = in_.size();
    error_here("EOF while parsing a string");
  }
  int value = 0;
  bool ok = true;
  // All four digits are taken even after a bad one, so an invalid escape is reported after the
  // whole group.
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(static_cast<std::uint8_t>(in_[pos_ + static_cast<std::size_t>(k)]));
    if (h < 0) ok = false;
    value = value * 16 + (h < 0 ? 0 : h);
  }
  pos_ += 4;
  if (!ok) error_here("invalid escape");
  return static_cast<std::uint16_t>(value);
}

void Reader::parse_unicode_escape(std::string& out) {
  const std::uint16_t n1 = decode_hex_escape();
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) error_here("lone leading surrogate in hex escape");
  // Outside the surrogate range one escape is a complete code point.
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    push_code_point(n1, out);
    return;
  }
  // A leading surrogate must be followed by an escaped trailing one.
  for (char expected : {'\\', 'u'}) {
    if (pos_ >= in_.size()) error_here("EOF while parsing a string");
    if (in_[pos_] != expected) {
      ++pos_;
      error_here("unexpected end of hex escape");
    }
    ++pos_;
  }
  const std::uint16_t n2 = decode_hex_escape();
  if (n2 < 0xDC00 || n2 > 0xDFFF) error_here("lone leading surrogate in hex escape");
  // Each surrogate carries ten bits. For D83D and DE00 the offsets are 0x3D and 0x200; 0x3D << 10
  // is 0xF400, joined with 0x200 gives 0xF600, and adding 0x10000 yields 0x1F600.
  const std::uint32_t cp = ((static_cast<std::uint32_t>(n1 - 0xD800) << 10) |
                            static_cast<std::uint32_t>(n2 - 0xDC00)) + 0x10000;
  push_code_point(cp, out);
}

// Walks a string without storing it. Escapes and control characters are still checked, but unlike
// parse_str it tests neither UTF-8 validity nor the pairing of surrogates.
void Reader::ignore_str() {
  for (;;) {
    while (pos_ < in_.size()) {
      const auto c = static_cast<std::uint8_t>(in_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (pos_ == in_.size()) error_here("EOF while parsing a string");
    const auto c = static_cast<std::uint8_t>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c == '\\') {
      ++pos_;
      ignore_escape();
      continue;
    }
    error_here("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

void Reader::ignore_escape() {
  if (pos_ >= in_.size()) error_here("EOF while parsing a string");
  const char c = in_[pos_++];
  switch (c) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return;
    case 'u': decode_hex_escape(); return;
    default: error_here("invalid escape");
  }
}

// ---------------------------------------------------------------------------------------------
// Values

std::string Reader::read_string(std::string_view expected) {
  const auto c = skip_whitespace();
  if (!c) error_peek("EOF while parsing a value");
  if (*c != '"') invalid_type(expected);
  eat();
  return parse_str();
}

std::optional<std::string> Reader::read_optional_string() {
  const auto c = skip_whitespace();
  // Only 'n' is handled here. Everything else, including the end of input, falls through to
  // read_string, which raises the fitting error.
  if (c && *c == 'n') {
    eat();
    parse_ident("ull");
    return std::nullopt;
  }
  return read_string();
}

bool Reader::read_bool() {
  const auto c = skip_whitespace();
  if (!c) error_peek("EOF while parsing a value");
  if (*c == 't') {
    eat();
    parse_ident("rue");
    return true;
  }
  if (*c == 'f') {
    eat();
    parse_ident("alse");
    return false;
  }
  invalid_type("a boolean");
}

// max is inclusive and `expected` names the target in messages: 256 read with a max of 255 as "u8"
// fails with "invalid value: integer `256`, expected u8". Negative integers are refused as a bad
// value, floating point numbers as a bad type.
std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  const auto c = skip_whitespace();
  if (!c) error_peek("EOF while parsing a value");
  Number n{Number::Unsigned};
  if (*c == '-') {
    eat();
    n = parse_integer(false);
  } else if (is_digit(*c)) {
    n = parse_integer(true);
  } else {
    invalid_type(expected);
  }
  const std::string exp(expected);
  if (n.kind == Number::Unsigned) {
    if (n.u > max) error_here("invalid value: integer `" + std::to_string(n.u) + "`, expected " + exp);
    return n.u;
  }
  if (n.kind == Number::Signed) {
    error_here("invalid value: integer `" + std::to_string(n.i) + "`, expected " + exp);
  }
  error_here("invalid type: floating point `" + describe_float(n.f) + "`, expected " + exp);
}

std::vector<std::uint8_t> Reader::read_bytes() {
  std::vector<std::uint8_t> out;
  // The bytes arrive as a JSON array of numbers from 0 to 255, not as a string.
  read_sequence([&] { out.push_back(static_cast<std::uint8_t>(read_unsigned(255, "u8"))); });
  return out;
}

std::vector<std::string> Reader::read_string_list(std::size_t max_elements, std::size_t max_bytes) {
  std::vector<std::string> out;
  std::size_t bytes = 0;
  read_sequence([&] {
    // Checked before the element is read, so the one beyond the limit is refused without being
    // parsed.
    if (out.size() == max_elements) {
      error_here("invalid length, expected at most " + std::to_string(max_elements) + " elements");
    }
    out.push_back(read_string());
    // Counts decoded bytes, not their escaped source length; a total equal to max_bytes is still
    // accepted.
    bytes += out.back().size();
    if (bytes > max_bytes) error_here("invalid length, expected at most " + std::to_string(max_bytes) + " bytes of text");
  });
  return out;
}

// ---------------------------------------------------------------------------------------------
// Arrays and objects

void Reader::begin_sequence() {
  const auto c = skip_whitespace();
  if (!c) error_peek("EOF while parsing a value");
  if (*c != '[') invalid_type("a sequence");
  enter_nesting();
  eat();
}

// The caller starts with first set to true, which lets the first element come without a comma. The
// comma is eaten here, so "[1,]" is caught as a trailing comma before anyone tries to read an
// element.
bool Reader::has_next_element(bool& first) {
  const auto c = skip_whitespace();
  if (!c) error_peek("EOF while parsing a list");
  if (*c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (*c != ',') error_peek("expected `,` or `]`");
  eat();
  const auto next = skip_whitespace();
  if (!next) error_peek("EOF while parsing a value");
  if (*next == ']') error_peek("trailing comma");
  return true;
}

// Also serves callers that stop after a fixed number of elements: a further element after the
// comma is reported as trailing characters.
void Reader::end_sequence() {
  const auto c = skip_whitespace();
  if (!c) error_peek("EOF while parsing a list");
  if (*c == ']') {
    eat();
    return;
  }
  if (*c == ',') {
    eat();
    const auto next = skip_whitespace();
    if (next && *next == ']') error_peek("trailing comma");
  }
  error_peek("trailing characters");
}

// A record may be written as an array or as an object. True means the array form, whose values are
// read by position; false means the caller goes on with next_key.
bool Reader::begin_record(const RecordShape& shape) {
  const auto c = skip_whitespace();
  if (!c) error_peek("EOF while parsing a value");
  if (*c != '[' && *c != '{') invalid_type(shape.expectation);
  enter_nesting();
  eat();
  return *c == '[';
}

bool Reader::next_key(bool& first, std::string& key) {
  auto c = skip_whitespace();
  if (!c) error_peek("EOF while parsing an object");
  if (*c == '}') return false;
  // A comma is accepted only after the first key. In "{,", the comma falls to the next branch and
  // then fails as a key that is not a string.
  if (*c == ',' && !first) {
    eat();
    c = skip_whitespace();
  } else if (first) {
    first = false;
  } else {
    error_peek("expected `,` or `}`");
  }
  if (!c) error_peek("EOF while parsing a value");
  if (*c == '}') error_peek("trailing comma");
  if (*c != '"') error_peek("key must be a string");
  eat();
  // The key is compared after decoding, so one written with escapes matches the same field name.
  key = parse_str();
  return true;
}

void Reader::object_colon() {
  const auto c = skip_whitespace();
  if (!c) error_peek("EOF while parsing an object");
  if (*c != ':') error_peek("expected `:`");
  eat();
}

void Reader::end_object() {
  const auto c = skip_whitespace();
  if (!c) error_peek("EOF while parsing an object");
  if (*c == '}') {
    eat();
    return;
  }
  if (*c == ',') error_peek("trailing comma");
  error_peek("trailing characters");
}

std::size_t Reader::field_index(const RecordShape& shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].key == key) return i;
  }
  // The number of fields is the result for an unknown key; check for it before using the result as
  // an index.
  return shape.fields.size();
}

// Record-level errors are placed where reading stopped after closing the record as far as it
// closes: past the bracket for a short array, past the brace for a missing field, and past the
// whitespace after a repeated key.
void Reader::fail_invalid_length(std::size_t n, const RecordShape& shape) {
  skip_whitespace();
  eat();  // has_next_element saw the closing bracket
  error_here("invalid length " + std::to_string(n) + ", expected " + std::string(shape.array_form));
}

void Reader::fail_duplicate(std::string_view key) {
  skip_whitespace();
  error_here("duplicate field `" + std::string(key) + "`");
}

void Reader::fail_missing(std::string_view key) {
  skip_whitespace();
  eat();  // next_key saw the closing brace
  error_here("missing field `" + std::string(key) + "`");
}

void Reader::ignore_value() {
  // Iterative, with an explicit stack of open brackets, so nesting costs no call depth.
  std::vector<char> frames;
  // The innermost open bracket, held outside frames while a value inside it is read; frames holds
  // only the outer ones. For [1,{"a":2}] the '[' moves into frames when '{' opens and returns as
  // current when '}' closes.
  std::optional<char> enclosing;
  const int base_depth = remaining_depth_;
  auto depth_of = [&] { return static_cast<int>(frames.size()) + (enclosing ? 1 : 0); };
  for (;;) {
    const auto c = skip_whitespace();
    if (!c) error_peek("EOF while parsing a value");
    std::optional<char> frame;
    switch (*c) {
      case 'n': eat(); parse_ident("ull"); break;
      case 't': eat(); parse_ident("rue"); break;
      case 'f': eat(); parse_ident("alse"); break;
      case '-': eat(); ignore_integer(); break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': ignore_integer(); break;
      case '"': eat(); ignore_str(); break;
      case '[':
      case '{':
        if (enclosing) frames.push_back(*enclosing), enclosing.reset();
        // Applies the same limit as enter_nesting without changing remaining_depth_. With
        // base_depth 3 the results for successive brackets are 2, 1 and 0, so the third is
        // refused.
        if (base_depth - depth_of() - 1 <= 0) error_peek("recursion limit exceeded");
        eat();
        frame = static_cast<char>(*c);
        break;
      default: error_peek("expected value");
    }
    // Stays false for a bracket just opened, where a comma cannot come before the first element;
    // it becomes true once a value inside has been completed.
    bool accept_comma = false;
    char current = 0;
    if (frame) {
      current = *frame;
    } else if (enclosing) {
      accept_comma = true;
      current = *enclosing;
      enclosing.reset();
    } else if (!frames.empty()) {
      accept_comma = true;
      current = frames.back();
      frames.pop_back();
    } else {
      return;
    }
    for (;;) {
      const auto next = skip_whitespace();
      if (!next) error_peek(current == '[' ? "EOF while parsing a list" : "EOF while parsing an object");
      if (*next == ',' && accept_comma) {
        eat();
        break;
      }
      const bool closes = (*next == ']' && current == '[') || (*next == '}' && current == '{');
      if (!closes) {
        if (accept_comma) error_peek(current == '[' ? "expected `,` or `]`" : "expected `,` or `}`");
        break;
      }
      // A closed container is itself a finished value of its parent, so the loop goes on closing
      // outwards until a comma or the outermost bracket ends it.
      eat();
      if (frames.empty()) return;
      current = frames.back();
      frames.pop_back();
      accept_comma = true;
    }
    // Inside an object the key and colon are consumed here, so the outer loop always starts at a
    // value.
    if (current == '{') {
      const auto q = skip_whitespace();
      if (!q) error_peek("EOF while parsing a value");
      if (*q != '"') error_peek("key must be a string");
      eat();
      ignore_str();
      const auto colon = skip_whitespace();
      if (!colon) error_peek("EOF while parsing an object");
      if (*colon != ':') error_peek("expected `:`");
      eat();
    }
    enclosing = current;
  }
}

void Reader::end() {
  // Call this after the top-level value; without it, extra text after a complete value would go
  // unnoticed.
  if (skip_whitespace()) error_peek("trailing characters");
}

}  // namespace zolv_desktop_lib::strict_json
