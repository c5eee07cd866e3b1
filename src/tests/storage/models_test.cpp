/*
 * Compares the JSON text of the storage records with exact strings, which pins key order, number
 * formatting, escaping and the omission of unset fields. Hand-built records go through
 * to_json_text; conversation lists also go through write_conversation_list, and the two outputs
 * must agree. Bytes that are not valid UTF-8 must come out as U+FFFD. The reaction functions are
 * checked separately, by replaying short sequences of adds and removals on a list.
 */
#include <gtest/gtest.h>

#include "zolv_desktop_lib/models.hpp"

namespace {

using namespace zolv_desktop_lib;

// Leaves the optional fields, the ratchet number, the reactions and both flags at their defaults.
// The first test relies on these: 0, an empty list and false.
Message base_message() {
  Message m;
  m.id = "m1";
  m.conversation_id = "c1";
  m.text = "hello";
  m.timestamp = 1700000000123;
  m.is_mine = true;
  m.status = "sent";
  m.encrypted_size = 321;
  return m;
}

// An unset optional drops its key instead of writing null, so eleven keys remain. Comparing the
// text, not parsed JSON, makes a changed key order fail.
TEST(Records, MessageWithoutOptionalsHasElevenKeysInOrder) {
  EXPECT_EQ(to_json_text(base_message()),
            R"({"id":"m1","conversation_id":"c1","text":"hello","timestamp":1700000000123,"is_mine":true,)"
            R"("status":"sent","encrypted_size":321,"ratchet_message_number":0,"reactions":[],"forwarded":false,)"
            R"("view_once":false})");
}

TEST(Records, MessageOptionalsSitInTheirPlaces) {
  auto m = base_message();
  m.attachment_mime = "image/png";
  EXPECT_EQ(to_json_text(m),
            R"({"id":"m1","conversation_id":"c1","text":"hello","timestamp":1700000000123,"is_mine":true,)"
            R"("status":"sent","attachment_mime":"image/png","encrypted_size":321,"ratchet_message_number":0,)"
            R"("reactions":[],"forwarded":false,"view_once":false})");

  m.attachment_path = "/p";
  // Set but empty is not the same as unset: the key must still appear.
  m.attachment_name = "";
  m.reply_to_id = "m0";
  m.reply_to_text = "earlier";
  m.reactions = {{"👍", 2, true}, {"x", 1, false}};
  m.ratchet_message_number = 4294967295u;
  // 2^64 - 1 must keep its 20 digits; a detour through a signed integer or a double would change
  // them.
  m.timestamp = 18446744073709551615ull;
  m.forwarded = true;
  m.view_once = true;
  m.text = "";
  EXPECT_EQ(to_json_text(m),
            R"({"id":"m1","conversation_id":"c1","text":"","timestamp":18446744073709551615,"is_mine":true,)"
            R"("status":"sent","attachment_path":"/p","attachment_name":"","attachment_mime":"image/png",)"
            R"("encrypted_size":321,"ratchet_message_number":4294967295,"reply_to_id":"m0","reply_to_text":"earlier",)"
            R"("reactions":[{"emoji":"👍","count":2,"is_mine":true},{"emoji":"x","count":1,"is_mine":false}],)"
            R"("forwarded":true,"view_once":true})");
  EXPECT_EQ(m.clone(), m);
}

TEST(Records, TextsAreEscapedAndInvalidUtf8Replaced) {
  auto m = base_message();
  m.text = std::string("quote\" back\\ nl\n tab\t bell\x07 ok ") + "\xC3\xA9";
  const auto j = to_json_text(m);
  EXPECT_NE(j.find(R"("text":"quote\" back\\ nl\n tab\t bell\u0007 ok é")"), std::string::npos) << j;

  struct Case {
    std::string in, out;
  };
  // A bad sequence is not replaced as a whole. ED A0 80 gives three U+FFFD, since A0 may not
  // follow ED and neither A0 nor 80 can start a character; a cut-off C3 gives one. The literal
  // "a\xFF" "b" is split because b is a hex digit and would join the escape.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC3", "\xEF\xBF\xBD"},                          // truncated sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not a character
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_utf8(c.in), c.out) << c.in;

  // The bad byte is replaced while the record is written, without the caller using sanitize_utf8
  // first.
  Contact c{"id", "name\xFE", "ab", "conv"};
  EXPECT_EQ(to_json_text(c), "{\"id\":\"id\",\"display_name\":\"name\xEF\xBF\xBD\",\"public_key_hex\":\"ab\","
                             "\"conversation_id\":\"conv\"}");
}

TEST(Records, OtherRecordsAndLists) {
  EXPECT_EQ(to_json_text(ConversationSummary{"c1", "Alice", "hi", 42, 3, true}),
            R"({"id":"c1","display_name":"Alice","last_message_preview":"hi","last_message_time":42,)"
            R"("unread_count":3,"is_group":true})");
  EXPECT_EQ(to_json_text(std::vector<SearchResult>{{"m1", "c1", "**hi** there"}, {"m2", "c2", "x"}}),
            R"([{"message_id":"m1","conversation_id":"c1","snippet":"**hi** there"},)"
            R"({"message_id":"m2","conversation_id":"c2","snippet":"x"}])");
  EXPECT_EQ(to_json_text(std::vector<Contact>{}), "[]");
}

// The conversation list is written straight to text; that text must be the tree's, byte for byte.
TEST(Records, WrittenConversationListIsTheTreesText) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    ConversationSummary summary;
  };
  // The s suffix keeps the full length of texts with a NUL inside; read as a C string, "a\0b"
  // would end after the a.
  const std::vector<Case> cases = {
      {"plain", {"c1", "Alice", "hi", 42, 3, true}},
      {"no message and no unread count", {"c2", "Bob", "", 0, 0, false}},
      {"every text empty", {"", "", "", 0, 0, false}},
      {"quotes, backslashes and a slash", {"c\"3", "\"Bob\" \\ co/op", "a\\\"b\\", 1, 1, false}},
      {"short escapes", {"c4", "tab\there", "nl\n cr\r bs\b ff\f", 2, 0, false}},
      {"other control characters and DEL", {"c5", "\x01\x07\x0B\x0E\x1F end", "del\x7F stays", 3, 0, false}},
      {"NUL inside", {"c6", "a\0b"s, "\0"s, 4, 0, false}},
      {"non-ASCII", {"c7", "\xC3\xA9l\xC3\xA8ve \xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80 \xE2\x80\xA8 \xEF\xBB\xBF", 5, 0, true}},
      {"invalid UTF-8", {"c8\xFF", "name\xFE", "\xC3 cut \xE2\x82 cut \xED\xA0\x80 sur \xC0\xAF over \x80 lone", 6, 0, false}},
      {"invalid UTF-8 beside escapes", {"c9", "\"\xFF\n", "\xF4\x90\x80\x80\t\xC3", 7, 0, false}},
      {"largest numbers", {"c10", "n", "p", UINT64_MAX, UINT32_MAX, true}},
      {"numbers of every length", {"c11", "n", "p", 1'700'000'000'123, 4'000'000'000u, false}},
  };
  std::vector<ConversationSummary> all;
  for (const auto& c : cases) {
    const std::vector<ConversationSummary> one{c.summary};
    EXPECT_EQ(write_conversation_list(one), to_json_text(one)) << c.what;
    all.push_back(c.summary);
  }
  EXPECT_EQ(write_conversation_list(all), to_json_text(all));
  EXPECT_EQ(write_conversation_list({}), to_json_text(std::vector<ConversationSummary>{}));
  // And both as the page reads them.
  EXPECT_EQ(write_conversation_list(std::vector<ConversationSummary>{{"c\"1", "a\x01", "\xFF", 42, 3, true}}),
            R"([{"id":"c\"1","display_name":"a\u0001","last_message_preview":")" "\xEF\xBF\xBD"
            R"(","last_message_time":42,"unread_count":3,"is_group":true}])");
}

// A peer's reaction counts once per emoji, however often it is repeated; the user's counts once
// beside it.
TEST(Reactions, EachSideCountsOncePerEmoji) {
  struct Step {
    char who;  // 'p' peer adds, 'u' user adds, 'P' peer removes, 'U' user removes
    const char* emoji;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<ReactionDisplay> expected;
  };
  // An expected entry is emoji, count and whether the user reacted. In the fourth case the user's
  // add gives 1, the first peer add gives 2 and the next two change nothing. Entries stay in the
  // order in which their emoji first appeared.
  const std::vector<Case> cases = {
      {"peer once", {{'p', "👍"}}, {{"👍", 1, false}}},
      {"peer repeats", {{'p', "👍"}, {'p', "👍"}, {'p', "👍"}}, {{"👍", 1, false}}},
      {"peer, then user", {{'p', "👍"}, {'u', "👍"}, {'p', "👍"}}, {{"👍", 2, true}}},
      {"user, then peer repeating", {{'u', "👍"}, {'p', "👍"}, {'p', "👍"}, {'p', "👍"}}, {{"👍", 2, true}}},
      {"peer, two emoji", {{'p', "👍"}, {'p', "🎉"}, {'p', "👍"}}, {{"👍", 1, false}, {"🎉", 1, false}}},
      {"peer removes and adds again", {{'p', "👍"}, {'P', "👍"}, {'p', "👍"}, {'p', "👍"}}, {{"👍", 1, false}}},
  };
  for (const auto& c : cases) {
    std::vector<ReactionDisplay> r;
    for (const auto& s : c.steps) {
      switch (s.who) {
        case 'p': add_peer_reaction(r, s.emoji); break;
        case 'u': add_own_reaction(r, s.emoji); break;
        case 'P': remove_peer_reaction(r, s.emoji); break;
        case 'U': remove_own_reaction(r, s.emoji); break;
      }
    }
    EXPECT_EQ(r, c.expected) << c.name;
  }
}

}  // namespace
