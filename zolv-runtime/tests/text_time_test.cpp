// Text cut by bytes and by characters, and the clock in milliseconds.
#include "zolv_runtime/text_time.hpp"

#include <string>

#include <gtest/gtest.h>
#include <zolv_crypto/clock.hpp>

namespace zolv_runtime {
namespace {

TEST(TextTime, PrefixesCountTheirOwnUnit) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string bytes;  // utf8_prefix_bytes(text, n)
    std::string chars;  // utf8_prefix_chars(text, n)
  };
  const Case cases[] = {
      {"abcdef", 3, "abc", "abc"},
      {"ab", 16, "ab", "ab"},
      {"abc", 0, "", ""},
      // "a€b": the euro sign is three bytes and one character.
      {"a\xE2\x82\xAC" "b", 2, "a", "a\xE2\x82\xAC"},
      {"a\xE2\x82\xAC" "b", 4, "a\xE2\x82\xAC", "a\xE2\x82\xAC" "b"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 5, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_prefix_bytes(c.text, c.n), c.bytes) << c.text << " " << c.n;
    EXPECT_EQ(utf8_prefix_chars(c.text, c.n), c.chars) << c.text << " " << c.n;
  }
}

TEST(TextTime, NowMillisFollowsTheClockAndNeverGoesBelowZero) {
  zolv_crypto::ManualClock clock(1'700'000'000'123);
  zolv_crypto::ScopedClock scoped(clock);
  EXPECT_EQ(now_millis(), 1'700'000'000'123u);
  clock.set_millis(-5);
  EXPECT_EQ(now_millis(), 0u);
}

}  // namespace
}  // namespace zolv_runtime
