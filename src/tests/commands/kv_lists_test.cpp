// The stored-list records (written in field order, read strictly) and the sealed group identifier
// of an invite.
#include <gtest/gtest.h>

#include <zolv_crypto/hex.hpp>

#include "zolv_desktop_lib/kv_lists.hpp"
#include "zolv_desktop_lib/models.hpp"
#include "zolv_desktop_lib/protocol.hpp"

namespace zolv_desktop_lib {
namespace {

// The texts are compared whole, so renaming, reordering or adding a field fails here. Spaces
// inside a value such as "  hi " are kept as they are, and a story without viewers is written with
// an empty list, not without the key.
TEST(StoredLists, WrittenInFieldOrder) {
  EXPECT_EQ(to_json_text(ConversationFolder{"f", "Work", {"c1", "c2"}}),
            R"({"id":"f","name":"Work","conversation_ids":["c1","c2"]})");
  EXPECT_EQ(to_json_text(std::vector<ScheduledMessage>{{"i", "x", "  hi ", 6, 5}}),
            R"([{"id":"i","conversation_id":"x","text":"  hi ","send_at_ms":6,"created_at_ms":5}])");
  EXPECT_EQ(to_json_text(StoryEntry{"s", "text", "hi", "#CC1A1D", 9, "self", "ZOLV User", 8, true, {}}),
            R"({"story_id":"s","content_type":"text","content":"hi","background_color":"#CC1A1D","expires_at":9,)"
            R"("author_peer_id":"self","author_name":"ZOLV User","created_at":8,"viewed":true,"viewers":[]})");
}

TEST(StoredLists, ScheduledListReader) {
  // send_at_ms and created_at_ms differ (5 and 6), so a reader that swaps them, above all in the
  // positional form, is caught.
  const ScheduledMessage rec{"i", "c", "t", 5, 6};
  struct Case {
    // Keys may come in any order and unknown ones are skipped, whatever they hold. An entry may
    // also be an array of the values in field order. Numbers must be plain unsigned integers: 5.0
    // is refused though whole, and 18446744073709551616 is 2^64, one more than uint64_t can hold.
    std::string stored;
    bool readable;
  } cases[] = {
      {R"([{"id":"i","conversation_id":"c","text":"t","send_at_ms":5,"created_at_ms":6}])", true},
      {R"( [ {"created_at_ms":6,"send_at_ms":5,"text":"t","conversation_id":"c","id":"i","extra":[1,{}]} ] )", true},
      {R"([["i","c","t",5,6]])", true},
      {R"([])", true},
      {R"([{"id":"i","conversation_id":"c","text":"t","created_at_ms":6}])", false},  // send_at_ms missing
      {R"([{"id":"i","id":"i","conversation_id":"c","text":"t","send_at_ms":5,"created_at_ms":6}])", false},
      {R"([{"id":"i","conversation_id":"c","text":"t","send_at_ms":-5,"created_at_ms":6}])", false},
      {R"([{"id":"i","conversation_id":"c","text":"t","send_at_ms":5.0,"created_at_ms":6}])", false},
      {R"([{"id":"i","conversation_id":"c","text":"t","send_at_ms":18446744073709551616,"created_at_ms":6}])", false},
      {R"([["i","c","t",5]])", false},
      {R"({"id":"i"})", false},
      {R"([] x)", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const auto read = read_scheduled_list(c.stored);
    EXPECT_EQ(read.has_value(), c.readable) << (read ? "" : read.error().to_string());
    // An empty list is a good read, and front() on it would be undefined.
    if (read && !read->empty()) {
      EXPECT_EQ(read->front(), rec);
    }
  }
}

TEST(StoredLists, FolderStoryAndTextListReaders) {
  EXPECT_EQ(*read_folder_list(R"([["f","n",["c"]]])"), (std::vector<ConversationFolder>{{"f", "n", {"c"}}}));
  EXPECT_FALSE(read_folder_list(R"([{"id":"f","name":"n","name":"m","conversation_ids":[]}])").has_value());
  EXPECT_FALSE(read_folder_list(R"([{"id":"f","name":"n","conversation_ids":[1]}])").has_value());
  EXPECT_EQ(read_folder_list(R"([{"x":1,"conversation_ids":[],"name":"n","id":"f"}])")->front().name, "n");

  const std::string story =
      R"({"story_id":"s","content_type":"text","content":"hi","background_color":"#fff","expires_at":9,)"
      R"("author_peer_id":"self","author_name":"A","created_at":8,"viewed":false,"viewers":["p"]})";
  ASSERT_TRUE(read_story_list("[" + story + "]").has_value());
  EXPECT_EQ(read_story_list("[" + story + "]")->front().viewers, std::vector<std::string>{"p"});
  const std::string viewers = R"(,"viewers":["p"])";
  // The cut takes the comma before the key too, so the rest is still valid JSON and the refusal
  // can come only from the missing key.
  std::string without_viewers = story;
  without_viewers.replace(without_viewers.find(viewers), viewers.size(), "");
  EXPECT_FALSE(read_story_list("[" + without_viewers + "]").has_value());  // all ten keys required
  EXPECT_FALSE(read_story_list("[" + story + "," + without_viewers + "]").has_value());  // one spoils all

  // A text list keeps its order and its duplicates, and space around it is allowed.
  EXPECT_EQ(*read_text_list(" [\"a\",\"b\",\"a\"] "), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_FALSE(read_text_list(R"(["a",1])").has_value());
  EXPECT_FALSE(read_text_list("word").has_value());
}

// Sealing has no random part: the same identifier and token give the same text. The result is the
// ciphertext followed by a 16-byte tag, in hex, so "grp-1" gives (5 + 16) * 2 = 42 digits. A
// change to the key derivation or the sealing shows up here as a changed vector.
TEST(InviteSealing, KnownVectors) {
  constexpr std::string_view token = "0123456789abcdef0123456789abcdef";
  const auto key = protocol::derive_invite_key(token);
  EXPECT_EQ(zolv_crypto::hex_encode(key.span()), "6eec4aea314150598f3f9c65d69e2d6792092b057b62c2cd5eb3c38195ed49cc");
  EXPECT_EQ(*protocol::seal_group_id("grp-1", token), "e7f55e74c8f6856ebb6c34411c0ccfa355685115e4");
  EXPECT_EQ(*protocol::seal_group_id("", token), "b3ac1293619f5878d59dc7bd6dff2e6c");  // the tag alone
}

}  // namespace
}  // namespace zolv_desktop_lib
