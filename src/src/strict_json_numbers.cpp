// Numbers of the strict reader: integers and floats read exactly as the reference reader does,
// the skipping of numbers nobody reads, and the text that names an unexpected float.
#include "zolv_desktop_lib/strict_json.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <limits>

namespace zolv_desktop_lib::strict_json {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int32_t kI32Max = std::numeric_limits<std::int32_t>::max();

// significand * 10 + digit would exceed `max`.
constexpr bool would_overflow(std::uint64_t significand, std::uint64_t digit, std::uint64_t max) {
  // Compares before multiplying, so the test itself cannot wrap. With max 2147483647 the bounds
  // are 214748364 and a last digit of 7: 2147483647 still fits, 2147483648 does not.
  return significand >= max / 10 && (significand > max / 10 || digit > max % 10);
}

// Built once, on the first call. Index i holds 10^i up to 1e308, the largest power of ten a finite
// double can hold.
const std::array<double, 309>& powers_of_ten() {
  static const std::array<double, 309> table = [] {
    std::array<double, 309> t{};
    // Exact decimal literals, parsed by the compiler's correctly rounded conversion.
    for (int i = 0; i < 309; ++i) {
      std::string lit = "1e" + std::to_string(i);
      double v = 0;
      std::from_chars(lit.data(), lit.data() + lit.size(), v);
      t[static_cast<std::size_t>(i)] = v;
    }
    return t;
  }();
  return table;
}

// Floating-point tests on the bit pattern: coverage-instrumented builds have no hook for
// floating-point comparisons.
constexpr std::uint64_t kMagnitudeMask = 0x7FFF'FFFF'FFFF'FFFFull;
// Masking the sign bit makes 0.0 and -0.0 both count as zero; is_negative still tells them apart.
bool is_zero(double v) { return (std::bit_cast<std::uint64_t>(v) & kMagnitudeMask) == 0; }
bool is_infinite(double v) { return (std::bit_cast<std::uint64_t>(v) & kMagnitudeMask) == 0x7FF0'0000'0000'0000ull; }
bool is_negative(double v) { return (std::bit_cast<std::uint64_t>(v) >> 63) != 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Descriptions of unexpected values

std::string describe_float(double value) {
  std::string out;
  if (is_zero(value)) {
    out = is_negative(value) ? "-0" : "0";
  } else {
    // Shortest round-trip digits, then laid out without an exponent.
    std::array<char, 64> buf{};
    // Scientific form puts one digit before the point, so the exponent alone says where the point
    // belongs: 1500 comes out as 1.5e+03, digits 15 and exponent 3.
    auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
    std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
    bool negative = false;
    if (!sci.empty() && sci[0] == '-') {
      negative = true;
      sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
      if (c != '.') digits.push_back(c);
    }
    int exp = 0;
    std::string_view exp_text = sci.substr(e + 1);
    // std::from_chars accepts a minus sign but no plus sign.
    if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    const int n = static_cast<int>(digits.size());
    if (negative) out.push_back('-');
    // For 1500 (digits 15, exp 3) two zeros follow the digits. For 12.5 (digits 125, exp 1) the
    // point falls after the second digit. For 0.00125 (digits 125, exp -3) two zeros go between
    // the point and the digits.
    if (exp >= n - 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
    } else if (exp >= 0) {
      out += digits.substr(0, static_cast<std::size_t>(exp + 1));
      out.push_back('.');
      out += digits.substr(static_cast<std::size_t>(exp + 1));
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    }
  }
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Skipping numbers

void Reader::ignore_integer() {
  // Checks the grammar only and computes no value, so 1e999 is skipped without a range error. A
  // minus sign must already be consumed. At the end of input c is 0 and pos_ stays put, which
  // leads to the last branch.
  const std::uint8_t c = pos_ < in_.size() ? static_cast<std::uint8_t>(in_[pos_++]) : 0;
  if (c == '0') {
    if (is_digit(peek_or_null())) error_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    while (is_digit(peek_or_null())) eat();
  } else {
    error_here("invalid number");
  }
  const std::uint8_t next = peek_or_null();
  if (next == '.') ignore_decimal();
  else if (next == 'e' || next == 'E') ignore_exponent();
}

// Entered with the point still unread. At least one digit has to follow it, so 1. and 1.e5 are
// rejected.
void Reader::ignore_decimal() {
  eat();
  bool digit = false;
  while (is_digit(peek_or_null())) {
    eat();
    digit = true;
  }
  if (!digit) error_peek("invalid number");
  const std::uint8_t next = peek_or_null();
  if (next == 'e' || next == 'E') ignore_exponent();
}

void Reader::ignore_exponent() {
  eat();
  const std::uint8_t sign = peek_or_null();
  if (sign == '+' || sign == '-') eat();
  const std::uint8_t c = pos_ < in_.size() ? static_cast<std::uint8_t>(in_[pos_++]) : 0;
  if (!is_digit(c)) error_here("invalid number");
  while (is_digit(peek_or_null())) eat();
}

// ---------------------------------------------------------------------------------------------
// Numbers

Reader::Number Reader::parse_integer(bool positive) {
  if (pos_ >= in_.size()) error_here("EOF while parsing a value");
  const auto c = static_cast<std::uint8_t>(in_[pos_++]);
  if (c == '0') {
    if (is_digit(peek_or_null())) error_peek("invalid number");
    return parse_number(positive, 0);
  }
  if (c < '1' || c > '9') error_here("invalid number");
  std::uint64_t significand = c - '0';
  for (;;) {
    const std::uint8_t d = peek_or_null();
    if (!is_digit(d)) return parse_number(positive, significand);
    const std::uint64_t digit = d - '0';
    // The digit that does not fit stays unread, so that parse_long_integer counts it:
    // 18446744073709551616 goes over with significand 1844674407370955161, and its final 6 becomes
    // exponent 1.
    if (would_overflow(significand, digit, kU64Max)) {
      Number n{Number::Float};
      n.f = parse_long_integer(positive, significand);
      return n;
    }
    eat();
    significand = significand * 10 + digit;
  }
}

Reader::Number Reader::parse_number(bool positive, std::uint64_t significand) {
  const std::uint8_t c = peek_or_null();
  if (c == '.') {
    Number n{Number::Float};
    n.f = parse_decimal(positive, significand, 0);
    return n;
  }
  if (c == 'e' || c == 'E') {
    Number n{Number::Float};
    n.f = parse_exponent(positive, significand, 0);
    return n;
  }
  if (positive) {
    Number n{Number::Unsigned};
    n.u = significand;
    return n;
  }
  // Negation as two's complement; what does not fit (and -0) becomes a float.
  const auto neg = static_cast<std::int64_t>(0 - significand);
  // A significand of 0 gives 0, and one above 2^63 wraps to a positive value, so both land here.
  // Exactly 2^63 gives the lowest int64 and stays Signed.
  if (neg >= 0) {
    Number n{Number::Float};
    n.f = -static_cast<double>(significand);
    return n;
  }
  Number n{Number::Signed};
  n.i = neg;
  return n;
}

// Each fraction digit joins the significand and lowers the exponent by one: 12.34 becomes 1234
// with exponent -2. exponent_before carries the integer digits that parse_long_integer dropped.
double Reader::parse_decimal(bool positive, std::uint64_t significand, std::int32_t exponent_before) {
  eat();
  std::int32_t exponent_after = 0;
  while (is_digit(peek_or_null())) {
    const std::uint64_t digit = peek_or_null() - '0';
    if (would_overflow(significand, digit, kU64Max)) {
      return parse_decimal_overflow(positive, significand, exponent_before + exponent_after);
    }
    eat();
    significand = significand * 10 + digit;
    --exponent_after;
  }
  if (exponent_after == 0) {
    if (peek()) error_peek("invalid number");
    error_peek("EOF while parsing a value");
  }
  const std::int32_t exponent = exponent_before + exponent_after;
  const std::uint8_t c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

// starting_exp holds the shift from the fraction: 1.25e3 arrives as 125 with -2 and leaves as 125
// with 1, which is 1250.
double Reader::parse_exponent(bool positive, std::uint64_t significand, std::int32_t starting_exp) {
  eat();
  bool positive_exp = true;
  if (peek_or_null() == '+') {
    eat();
  } else if (peek_or_null() == '-') {
    eat();
    positive_exp = false;
  }
  if (pos_ >= in_.size()) error_here("EOF while parsing a value");
  const auto c = static_cast<std::uint8_t>(in_[pos_++]);
  if (!is_digit(c)) error_here("invalid number");
  std::int32_t exp = c - '0';
  while (is_digit(peek_or_null())) {
    eat();
    const std::int32_t digit = in_[pos_ - 1] - '0';
    if (exp >= kI32Max / 10 && (exp > kI32Max / 10 || digit > kI32Max % 10)) {
      return parse_exponent_overflow(positive, significand == 0, positive_exp);
    }
    exp = exp * 10 + digit;
  }
  // Summed in 64 bits and then clamped, since exp can reach 2147483647 and starting_exp may push
  // the sum out of the int32 range.
  std::int64_t final_exp = positive_exp ? std::int64_t{starting_exp} + exp
                                        : std::int64_t{starting_exp} - exp;
  if (final_exp > kI32Max) final_exp = kI32Max;
  if (final_exp < std::numeric_limits<std::int32_t>::min()) final_exp = std::numeric_limits<std::int32_t>::min();
  return f64_from_parts(positive, significand, static_cast<std::int32_t>(final_exp));
}

// An exponent too large for int32 settles the result without arithmetic: a zero significand or a
// negative exponent gives a signed zero. The remaining digits are still consumed, so reading goes
// on after the number.
double Reader::parse_exponent_overflow(bool positive, bool zero_significand, bool positive_exp) {
  if (!zero_significand && positive_exp) error_here("number out of range");
  while (is_digit(peek_or_null())) eat();
  return positive ? 0.0 : -0.0;
}

// Leaves the significand as it is and turns each further integer digit into one power of ten, so
// those digits count for magnitude only.
double Reader::parse_long_integer(bool positive, std::uint64_t significand) {
  std::int32_t exponent = 0;
  for (;;) {
    const std::uint8_t c = peek_or_null();
    if (is_digit(c)) {
      eat();
      ++exponent;  // bounded by the input size limit
    } else if (c == '.') {
      return parse_decimal(positive, significand, exponent);
    } else if (c == 'e' || c == 'E') {
      return parse_exponent(positive, significand, exponent);
    } else {
      return f64_from_parts(positive, significand, exponent);
    }
  }
}

// Drops the fraction digits that no longer fit. The exponent stays, because they would only refine
// the digits already kept.
double Reader::parse_decimal_overflow(bool positive, std::uint64_t significand, std::int32_t exponent) {
  while (is_digit(peek_or_null())) eat();
  const std::uint8_t c = peek_or_null();
  if (c == 'e' || c == 'E') return parse_exponent(positive, significand, exponent);
  return f64_from_parts(positive, significand, exponent);
}

// Converts the significand, then scales it by a power of ten. Both steps can round, so another
// conversion method could change the last bit of some results.
double Reader::f64_from_parts(bool positive, std::uint64_t significand, std::int32_t exponent) {
  double f = static_cast<double>(significand);
  const auto& pow10 = powers_of_ten();
  for (;;) {
    // Widened before negation, because the clamp in parse_exponent can yield -2147483648, whose
    // negation does not fit in int32.
    const std::uint32_t magnitude =
        exponent < 0 ? static_cast<std::uint32_t>(-static_cast<std::int64_t>(exponent))
                     : static_cast<std::uint32_t>(exponent);
    if (magnitude < pow10.size()) {
      if (exponent >= 0) {
        f *= pow10[magnitude];
        if (is_infinite(f)) error_here("number out of range");
      } else {
        f /= pow10[magnitude];
      }
      break;
    }
    // Lets 0e400 through as zero, and stops the loop once a value has underflowed, however large
    // the negative exponent still is.
    if (is_zero(f)) break;
    if (exponent >= 0) error_here("number out of range");
    // 1e-400 becomes 1e-308 with exponent -92 here; the next turn divides by 1e92 and gives 0.
    f /= 1e308;
    exponent += 308;
  }
  return positive ? f : -f;
}

}  // namespace zolv_desktop_lib::strict_json
