/*
 * Checks the life of a group invite: written as JSON, read back, tested for expiry and turned into
 * the names of the joined group. Most tests build their input with the record writer, so writer
 * and reader are exercised together; malformed texts are spelled out by hand. Time and randomness
 * come from scoped replacements, which makes the expiry bounds exact and the new tokens
 * repeatable. The UTF-8 prefix cut behind the short group name is tested on its own as well.
 */
#include <gtest/gtest.h>
#include <zolv_runtime/text_time.hpp>

#include "zolv_crypto/clock.hpp"
#include "zolv_crypto/random.hpp"
#include "zolv_desktop_lib/protocol.hpp"

namespace p = zolv_desktop_lib::protocol;

namespace {

// A valid token: exactly 32 lower-case hex digits.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

std::string invite_text(std::uint64_t expires_at, std::string token = kToken, std::string group = "team-chat-7") {
  return p::write_group_invite_link({group, "00", "self", expires_at, token});
}

TEST(GroupInvite, RefusesUnreadableInvites) {
  // The token is missing too, but only the first absent field is named. Column 80 is the closing
  // brace, where the absence becomes certain.
  const auto missing =
      p::parse_group_invite(R"({"group_id":"friends-42","encrypted_group_key":"00112233ff","created_by":"self"})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Invalid invite data: missing field `expires_at` at line 1 column 80");

  const auto negative = p::parse_group_invite(
      R"({"group_id":"g","encrypted_group_key":"","created_by":"self","expires_at":-1,"invite_token":"t"})");
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error(), "Invalid invite data: invalid value: integer `-1`, expected u64 at line 1 column 76");

  // An extra key is fine.
  const auto extra = p::parse_group_invite(
      R"({"v":2,"group_id":"g","encrypted_group_key":"","created_by":"self","expires_at":0,"invite_token":")" +
      std::string(kToken) + R"("})");
  ASSERT_TRUE(extra.has_value()) << extra.error();
}

TEST(GroupInvite, TokenMustBeLowerCaseHex) {
  EXPECT_TRUE(p::is_valid_invite_token(kToken));
  // Among these are lengths of 0, 31 and 33, upper case, hyphens, and one `g` in a text of the
  // right length.
  for (const std::string bad : {"", "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde",
                                "0123456789abcdef0123456789abcdef0", "01234567-89ab-cdef-0123-456789abcdef",
                                "0123456789abcdef0123456789abcdeg", "../../../../../../../etc/passwd/x"}) {
    EXPECT_FALSE(p::is_valid_invite_token(bad)) << bad;
    // The reader applies the same token rule, so a bad token never gets as far as a parsed invite.
    const auto parsed = p::parse_group_invite(invite_text(0, bad));
    ASSERT_FALSE(parsed.has_value()) << bad;
    EXPECT_TRUE(parsed.error().starts_with("Invalid invite data: ")) << parsed.error();
  }
}

TEST(GroupInvite, ExpiryAgainstTheClock) {
  const std::uint64_t expires = 1'800'000'000'000;
  zolv_crypto::ManualClock clock(static_cast<std::int64_t>(expires));
  // Puts the manual clock in place for this scope; declared after the clock, it is destroyed
  // first.
  zolv_crypto::ScopedClock scoped(clock);
  struct Case {
    std::int64_t now;
    std::uint64_t expires_at;
    bool accepted;
  };
  // The bound is inclusive and an expiry of 0 means none. In the last row the clock reads -5: cast
  // to unsigned it would be a huge number and the invite would wrongly count as expired.
  const Case cases[] = {
      {static_cast<std::int64_t>(expires), expires, true},       // the very millisecond
      {static_cast<std::int64_t>(expires) - 1, expires, true},
      {static_cast<std::int64_t>(expires) + 1, expires, false},  // a millisecond late
      {static_cast<std::int64_t>(expires) + 1, 0, true},         // never expires
      {INT64_MAX, 0, true},
      {-5, 1, true},                                             // clock before the epoch
  };
  for (const auto& c : cases) {
    clock.set_millis(c.now);
    const auto invite = p::parse_group_invite(invite_text(c.expires_at));
    ASSERT_TRUE(invite.has_value()) << invite.error();
    const auto verdict = p::check_invite_expiry(*invite);
    EXPECT_EQ(verdict.has_value(), c.accepted) << c.now << " " << c.expires_at;
    if (!c.accepted) {
      EXPECT_EQ(verdict.error(), "Invite link has expired");
    }
  }
}

TEST(GroupInvite, JoinedGroupNaming) {
  const auto invite = *p::parse_group_invite(invite_text(0));
  // The contact id is built from the token, while the conversation id is the group id itself.
  EXPECT_EQ(p::joined_group_contact_id(invite), std::string("group-") + kToken);
  EXPECT_EQ(p::joined_group_conversation_id(invite), "team-chat-7");
  EXPECT_EQ(p::joined_group_name(invite), "Group team-cha");
  struct Case {
    std::string group_id;
    std::string name;
  };
  const Case cases[] = {
      {"abc", "Group abc"},
      {"", "Group "},
      // Eight characters, not eight bytes.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
       "Group \xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"1234567\xF0\x9F\x98\x80xyz", "Group 1234567\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    // Built directly instead of parsed, so that only the naming is under test.
    EXPECT_EQ(p::joined_group_name(p::GroupInviteLink{c.group_id, "", "", 0, kToken}), c.name);
  }
}

TEST(Utf8Prefix, CutsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t n;
    std::string prefix;
  };
  // In `a€b` a cut at 2 keeps four bytes, one for `a` and three for the euro sign. Literals are
  // split before `a` or `b` because a hex escape would swallow those letters as further digits.
  const Case cases[] = {
      {"abcdef", 3, "abc"},
      {"ab", 16, "ab"},
      {"abc", 0, ""},
      {"a\xE2\x82\xAC" "b", 2, "a\xE2\x82\xAC"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},
      // A stray byte counts as one character and is never merged with its neighbours.
      {"\xFF\xE2\x82\xAC", 1, "\xFF"},
      {"\xE2\x82" "ab", 2, "\xE2\x82"},
  };
  for (const auto& c : cases) EXPECT_EQ(zolv_runtime::utf8_prefix_chars(c.text, c.n), c.prefix) << c.text;
}

TEST(GroupInvite, NewTokensAreVersionFourUuids) {
  // A fixed seed makes both tokens the same in every run.
  zolv_crypto::DeterministicRandom source(7);
  zolv_crypto::ScopedRandomSource scoped(source);
  const std::string a = p::new_invite_token();
  const std::string b = p::new_invite_token();
  EXPECT_TRUE(p::is_valid_invite_token(a));
  EXPECT_NE(a, b);
  // Without hyphens, the version digit of a UUID is at index 12 and the variant digit at index 16;
  // the latter must be 8, 9, a or b.
  EXPECT_EQ(a[12], '4');
  EXPECT_NE(std::string("89ab").find(a[16]), std::string::npos);
}

}  // namespace
