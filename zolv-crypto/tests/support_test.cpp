#include <gtest/gtest.h>

#include "zolv_crypto/clock.hpp"
#include "zolv_crypto/hex.hpp"
#include "zolv_crypto/random.hpp"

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
  EXPECT_GT(now_unix_millis(), 1'700'000'001'123);
}
