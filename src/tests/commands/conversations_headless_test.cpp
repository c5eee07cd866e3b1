// Conversations through zolv-headless: the note to self beside a loopback contact renamed like
// it, and the encryption demonstration.
#include <gtest/gtest.h>

#include <zolv_crypto/uuid.hpp>

#include "commands_fixture.hpp"

namespace zolv_desktop_lib {
namespace {

using test::count_of;
using test::Headless;
using test::json;
using test::TempDirTest;

class ConversationsHeadless : public TempDirTest {};

TEST_F(ConversationsHeadless, NoteToSelfBesideARenamedLoopbackContact) {
  Headless h(data_home());
  ASSERT_TRUE(h.ok("generate_identity").is_object());
  const json pat = h.ok("add_contact", {{"displayName", "Pat"}, {"publicKeyHex", std::string(64, 'b')}});
  ASSERT_EQ(h.ok("rename_contact", {{"contactId", pat["id"]}, {"newName", "Note to Self"}}), nullptr);

  const std::vector<std::pair<std::string, json>> calls(10, {"get_note_to_self", json::object()});
  for (const auto& line : h.concurrently(calls)) EXPECT_EQ(line, json({{"ok", "note-to-self"}}));
  json renamed = pat;
  renamed["display_name"] = "Note to Self";
  EXPECT_EQ(h.ok("get_contacts"),
            json::array({renamed, json{{"id", "note-to-self-contact"}, {"display_name", "Note to Self"},
                                       {"public_key_hex", "self"}, {"conversation_id", "note-to-self"}}}));
  EXPECT_EQ(h.finish(), 0);
  EXPECT_EQ(count_of(h.log(), "[ZOLV] Note to Self created"), 1);
}

// A text to a contact added by key alone goes through the loopback session: it is checked on this
// device and never sent, so it is never shown delivered or read. Texts taken while the clock
// stands still still get distinct times in sending order.
TEST_F(ConversationsHeadless, LoopbackTextsAreCheckedHereAndKeepTheirOrder) {
  Headless h(data_home());
  ASSERT_TRUE(h.ok("generate_identity").is_object());
  const json pat = h.ok("add_contact", {{"displayName", "Pat"}, {"publicKeyHex", std::string(64, 'b')}});
  const std::string conversation = pat["conversation_id"];
  for (const char* text : {"one", "two", "three"}) {
    const json sent = h.ok("send_message", {{"conversationId", conversation}, {"plaintext", text}});
    EXPECT_EQ(sent["status"], "local") << text;
  }
  std::vector<std::string> texts;
  std::vector<int64_t> times;
  for (const auto& m : h.ok("get_messages", {{"conversationId", conversation}})) {
    texts.push_back(m["text"]);
    times.push_back(m["timestamp"]);
    EXPECT_EQ(m["status"], "local");
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(times, (std::vector<int64_t>{test::kT, test::kT + 1, test::kT + 2}));
  EXPECT_EQ(h.finish(), 0);
}

TEST_F(ConversationsHeadless, CryptoDemo) {
  Headless h(data_home());
  const json first = h.ok("crypto_demo");
  const json second = h.ok("crypto_demo");
  ASSERT_TRUE(first.is_string() && second.is_string());
  const json doc = json::parse(first.get<std::string>());
  const std::string id = doc["messageId"];
  EXPECT_EQ(first, R"({"success":true,"text":"Hi from ZOLV Desktop on Linux! This message is end-to-end encrypted )"
                   R"(with a sealed sender.","messageId":")" + id + R"(","platform":"desktop"})");
  EXPECT_EQ(zolv_crypto::canonical_uuid(id), id);
  EXPECT_NE(json::parse(second.get<std::string>())["messageId"], id);
  EXPECT_EQ(h.ok("get_contacts"), json::array());
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace
}  // namespace zolv_desktop_lib
