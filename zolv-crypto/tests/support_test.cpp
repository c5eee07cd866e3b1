/*
 * Exercises hex conversion, the replaceable random source and clock, and UTF-8 decoding. The
 * overrides are installed in inner blocks, so leaving a block restores the system one, and the
 * checks that follow depend on that.
 */
#include <gtest/gtest.h>

#include "zolv_crypto/clock.hpp"
#include "zolv_crypto/hex.hpp"
#include "zolv_crypto/random.hpp"
#include "zolv_crypto/utf8.hpp"

using namespace zolv_crypto;

TEST(Hex, RoundTripAndRefusals) {
  const std::vector<uint8_t> bytes{0x00, 0x7f, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "007fabff");
  EXPECT_EQ(hex_encode_upper(bytes), "007FABFF");
  EXPECT_EQ(hex_decode("007FabfF"), bytes);
  for (const char* bad : {"0", "zz", "0g", "-1"}) EXPECT_FALSE(hex_decode(bad)) << bad;
}

TEST(RandomSource, ScopedDeterministicSourceIsReproducibleAndRestored) {
  std::array<uint8_t, 16> a{}, b{};
  {
    DeterministicRandom r(7);
    ScopedRandomSource scope(r);
    random_bytes(a);
  }
  {
    DeterministicRandom r(7);
    ScopedRandomSource scope(r);
    random_bytes(b);
  }
  EXPECT_EQ(a, b);
  EXPECT_EQ(&current_random(), &system_random());
}

TEST(Clock, ManualClockOverridesAndRestores) {
  ManualClock c(1'700'000'000'123);
  {
    ScopedClock scope(c);
    EXPECT_EQ(now_unix_seconds(), 1'700'000'000);
    c.advance_millis(1000);
    EXPECT_EQ(now_unix_millis(), 1'700'000'001'123);
  }
  // This reads the real clock, so it needs a system time later than the manual value.
  EXPECT_GT(now_unix_millis(), 1'700'000'001'123);
}

TEST(Utf8, WellFormedCharactersAndRefusals) {
  // Success is told by the length, not the code point: a NUL gives code point 0 with length 1.
  // Overlong forms are refused although their bits yield a value; C0 AF would give 0x2F, which
  // fits one byte.
  struct Case {
    const char* name;
    std::string_view bytes;
    std::size_t length;  // of the first character; 0: not well formed
    uint32_t cp;
  } cases[] = {
      {"ascii", "A", 1, 0x41},
      {"nul", std::string_view("\0", 1), 1, 0},
      {"two bytes", "\xC3\xA9", 2, 0xE9},
      {"three bytes", "\xE2\x82\xAC", 3, 0x20AC},
      {"four bytes", "\xF0\x9F\x98\x80", 4, 0x1F600},
      {"highest", "\xF4\x8F\xBF\xBF", 4, 0x10FFFF},
      {"lone continuation", "\x80", 0, 0},
      {"overlong two", "\xC0\xAF", 0, 0},
      {"overlong three", "\xE0\x80\xAF", 0, 0},
      {"overlong four", "\xF0\x8F\xBF\xBF", 0, 0},
      {"surrogate", "\xED\xA0\x80", 0, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
      {"F5 lead", "\xF5\x80\x80\x80", 0, 0},
      {"cut short", "\xE2\x82", 0, 0},
      {"bad continuation", "\xE2\x28\xA1", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t cp = 0;
    EXPECT_EQ(utf8::decode(c.bytes, 0, cp), c.length);
    if (c.length != 0) {
      EXPECT_EQ(cp, c.cp);
    }
    // A case holds at most one character, so its text is valid exactly when that character fills
    // it.
    EXPECT_EQ(utf8::is_valid(c.bytes), c.length == c.bytes.size());
  }
  // A character is read from where `i` points and never past the end of the text.
  EXPECT_EQ(utf8::sequence_length("a\xC3\xA9", 1), 2u);
  // The second byte sits in memory just past the one-byte view, so a decoder that ran over the end
  // would answer 2.
  EXPECT_EQ(utf8::sequence_length(std::string_view("\xC3\xA9", 1), 0), 0u);
  EXPECT_TRUE(utf8::is_valid(""));
  EXPECT_FALSE(utf8::is_valid("ok\xFF"));
}
