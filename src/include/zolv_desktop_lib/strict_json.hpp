#pragma once
// A small, strict JSON pull reader for wire records. It reproduces the error texts and
// positions peers expect ("... at line L column C"), refuses what a lenient reader would
// quietly accept, and never recurses on peer-controlled nesting.
//
// Reader methods throw strict_json::Failure; the record readers catch it at their boundary,
// so it never leaves this library.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zolv_desktop_lib::strict_json {

struct Failure {
  std::string message;
  std::size_t line = 1;
  std::size_t column = 0;
};

// One field of a record as the reader sees it.
struct FieldShape {
  std::string_view key;
  bool optional = false;  // an optional text: may be missing in the object form
};

struct RecordShape {
  std::string_view expectation;  // "struct X"
  std::string_view array_form;   // "struct X with N elements"
  std::span<const FieldShape> fields;
};

class Reader {
 public:
  // Arrays and objects deeper than this fail, the outermost counting as one.
  static constexpr int kMaxDepth = 127;

  explicit Reader(std::string_view input) : in_(input) {}

  // A text value (`expected` names it in type errors).
  std::string read_string(std::string_view expected = "a string");
  // A text or null.
  std::optional<std::string> read_optional_string();
  bool read_bool();
  // A non-negative integer no larger than `max`; `expected` is "u8", "u32" or "u64".
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
  std::vector<std::uint8_t> read_bytes();
  // A list of texts with at most `max_elements` elements and `max_bytes` text bytes in all: an
  // empty text costs a few bytes of input but a whole string object once read.
  // Unbounded by default: the user's own stored lists; peer records pass their bounds.
  std::vector<std::string> read_string_list(std::size_t max_elements = SIZE_MAX, std::size_t max_bytes = SIZE_MAX);

  // A JSON array; `element` is called once per element, positioned at it.
  template <typename F>
  void read_sequence(F&& element) {
    begin_sequence();
    bool first = true;
    while (has_next_element(first)) element();
    end_sequence();
    ++remaining_depth_;
  }

  // A record in object or array form. `read_field(i)` reads the value of field i.
  template <typename F>
  void read_record(const RecordShape& shape, F&& read_field) {
    const bool array_form = begin_record(shape);
    if (array_form) {
      bool first = true;
      for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (!has_next_element(first)) fail_invalid_length(i, shape);
        read_field(i);
      }
      end_sequence();
    } else {
      std::vector<bool> seen(shape.fields.size(), false);
      bool first = true;
      std::string key;
      while (next_key(first, key)) {
        const std::size_t i = field_index(shape, key);
        if (i == shape.fields.size()) {
          object_colon();
          ignore_value();
          continue;
        }
        if (seen[i]) fail_duplicate(shape.fields[i].key);
        object_colon();
        read_field(i);
        seen[i] = true;
      }
      for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (!seen[i] && !shape.fields[i].optional) fail_missing(shape.fields[i].key);
      }
      end_object();
    }
    ++remaining_depth_;
  }

  // Skips one well-formed value of any kind.
  void ignore_value();
  // Only whitespace may follow the record.
  void end();

 private:
  // Positions as peers report them: `error_here` after what was consumed, `error_peek` one
  // further, covering the byte that was looked at.
  [[noreturn]] void error_at(std::string message, std::size_t index) const;
  [[noreturn]] void error_here(std::string message) const { error_at(std::move(message), pos_); }
  [[noreturn]] void error_peek(std::string message) const {
    error_at(std::move(message), pos_ + 1 < in_.size() ? pos_ + 1 : in_.size());
  }
  [[noreturn]] void invalid_type(std::string_view expected);

  std::optional<std::uint8_t> skip_whitespace();
  std::optional<std::uint8_t> peek() const {
    if (pos_ < in_.size()) return static_cast<std::uint8_t>(in_[pos_]);
    return std::nullopt;
  }
  static bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }
  std::uint8_t peek_or_null() const { return pos_ < in_.size() ? static_cast<std::uint8_t>(in_[pos_]) : 0; }
  void eat() { ++pos_; }
  void enter_nesting();
  void parse_ident(std::string_view rest);
  std::string parse_str();  // after the opening quote
  void parse_escape(std::string& out);
  void parse_unicode_escape(std::string& out);
  std::uint16_t decode_hex_escape();
  void ignore_str();
  void ignore_escape();
  void ignore_integer();
  void ignore_decimal();
  void ignore_exponent();

  struct Number {
    enum Kind { Unsigned, Signed, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  Number parse_integer(bool positive);
  Number parse_number(bool positive, std::uint64_t significand);
  double parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before);
  double parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp);
  double parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp);
  double parse_long_integer(bool positive, std::uint64_t significand);
  double parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent);
  double f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent);

  void begin_sequence();
  bool has_next_element(bool& first);
  void end_sequence();
  bool begin_record(const RecordShape& shape);  // true: array form
  bool next_key(bool& first, std::string& key);
  void object_colon();
  void end_object();
  static std::size_t field_index(const RecordShape& shape, std::string_view key);
  [[noreturn]] void fail_invalid_length(std::size_t n, const RecordShape& shape);
  [[noreturn]] void fail_duplicate(std::string_view key);
  [[noreturn]] void fail_missing(std::string_view key);

  std::string_view in_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kMaxDepth + 1;
};

// How a peer's JSON reader words a value it did not expect (used in type errors).
std::string describe_float(double value);
std::string describe_string(std::string_view utf8);

}  // namespace zolv_desktop_lib::strict_json
