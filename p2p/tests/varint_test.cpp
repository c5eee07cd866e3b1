/*
 * Checks the unsigned varint codec in both directions: seven value bits per byte, lowest group
 * first, with the high bit set on every byte but the last. Decoding reports the value and the
 * bytes used, or which kind of error stopped it.
 */
#include "zolv_p2p/varint.hpp"

#include <gtest/gtest.h>

namespace zolv_p2p {
namespace {

TEST(Varint, RoundTripsKnownEncodings) {
  struct Case {
    uint64_t value;
    std::vector<uint8_t> bytes;
  };
  // 300 has low seven bits 0x2c, sent as 0xac with the high bit, then 300 >> 7 = 2. The last case
  // fills nine bytes, 63 bits.
  const Case cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {0x01cd, {0xcd, 0x03}},
      {16384, {0x80, 0x80, 0x01}},
      {(uint64_t{1} << 63) - 1, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_uvarint(c.value), c.bytes) << c.value;
    EXPECT_EQ(uvarint_size(c.value), c.bytes.size()) << c.value;
    // The extra byte shows that decoding stops at the varint's end and leaves what follows.
    auto with_tail = c.bytes;
    with_tail.push_back(0xaa);
    const auto r = decode_uvarint(with_tail);
    ASSERT_TRUE(r.has_value()) << c.value;
    EXPECT_EQ(r->value, c.value);
    EXPECT_EQ(r->length, c.bytes.size());
  }
}

TEST(Varint, RefusesMalformedInput) {
  struct Case {
    std::vector<uint8_t> bytes;
    VarintError error;
  };
  // Nine continuation bytes are Overflow, not Incomplete, as no tenth byte is allowed.
  const Case cases[] = {
      {{}, VarintError::Incomplete},
      {{0x80}, VarintError::Incomplete},
      {{0xff, 0xff}, VarintError::Incomplete},
      {{0x80, 0x00}, VarintError::NotMinimal},
      {{0x81, 0x80, 0x00}, VarintError::NotMinimal},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, VarintError::Overflow},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, VarintError::Overflow},
  };
  for (const auto& c : cases) {
    const auto r = decode_uvarint(c.bytes);
    ASSERT_FALSE(r.has_value()) << testing::PrintToString(c.bytes);
    EXPECT_EQ(r.error(), c.error) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace zolv_p2p
