// Conversations in-process: the list built from the contacts, unread counts, deleting a conversation
// with everything stored under it, the note to self, and the encryption demonstration.
#include <gtest/gtest.h>

#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/uuid.hpp>
#include <zolv_network/node.hpp>
#include <zolv_p2p/peer_id.hpp>

#include "../storage/database_queries.hpp"
#include "commands_fixture.hpp"
#include "zolv_desktop_lib/persistence.hpp"

namespace zolv_desktop_lib {
namespace {

using test::InProcessCommands;
using test::json;
using test::LogCapture;
using test::run;

// Each call draws a fresh random id, so two messages with the same text and time still differ as
// records. Every message counts as the user's own and already read.
Message message(const std::string& conversation, const std::string& text, uint64_t timestamp) {
  Message m;
  m.id = zolv_crypto::new_uuid_v4();
  m.conversation_id = conversation;
  m.text = text;
  m.timestamp = timestamp;
  m.is_mine = true;
  m.status = "read";
  return m;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class ConversationCommands : public InProcessCommands {
 protected:
  // Replaces the three in-memory fields whole and writes nothing to a database. Each lock is held
  // for its own statement only, so the three changes are not one atomic step; call it while no
  // command is running.
  void set_world(std::vector<Contact> contacts, std::map<std::string, std::vector<Message>> messages,
                 std::map<std::string, uint32_t> unread) {
    // The state and the values go in as parameters because a coroutine keeps its parameters in its
    // own frame, while captures live only as long as the lambda object.
    run([](std::shared_ptr<ZolvState> s, std::vector<Contact> c, std::map<std::string, std::vector<Message>> m,
           std::map<std::string, uint32_t> u) -> asio::awaitable<bool> {
      *co_await s->contacts.lock() = std::move(c);
      *co_await s->messages.lock() = std::move(m);
      *co_await s->unread_counts.lock() = std::move(u);
      co_return true;
    }(state_, std::move(contacts), std::move(messages), std::move(unread)));
  }
  // Returns a copy taken under the lock, so a test can examine the value at leisure while later
  // commands take the lock again.
  template <typename T>
  T read_field(AsyncField<T>& field) {
    return run([](AsyncField<T> f) -> asio::awaitable<T> { co_return *co_await f.lock(); }(field));
  }
  // Peers with a session (established or not).
  std::vector<std::string> session_peers() {
    // Gives one string for each peer, with ":established" appended when the handshake is complete,
    // so one comparison checks both which peers exist and what state they are in.
    return run([](std::shared_ptr<ZolvState> s) -> asio::awaitable<std::vector<std::string>> {
      auto sessions = co_await s->sessions.lock();
      std::vector<std::string> out;
      for (const auto& [peer, session] : sessions->peer_sessions()) {
        if (session.state == SessionState::Established) out.push_back(peer + ":established");
        else out.push_back(peer);
      }
      co_return out;
    }(state_));
  }
};

// The list starts from the contacts, not from the messages: conv-orphan has the newest message of
// all (999) but no contact, and must not appear. A contact without messages still gets a row, with
// an empty preview and time 0.
TEST_F(ConversationCommands, ListOrderPreviewsAndCounts) {
  EXPECT_EQ(ok("get_conversations").dump(), "[]");

  // 60 letters of two bytes each. The preview limit counts characters, so 50 letters (100 bytes)
  // must remain; a cut at 50 bytes would leave only 25.
  const std::string long_text = repeat("\u00e9", 60);
  set_world({{"a", "A", "ka", "conv-a"},
             {"b", "B", "kb", "conv-b"},
             {"d", "D", "kd", "conv-d"},
             {"e", "E", "ke", "conv-e"},
             {"f", "F", "kf", "conv-f"}},
            {{"conv-b", {message("conv-b", "older", 100)}},
             {"conv-a", {message("conv-a", "first", 150), message("conv-a", long_text, 200)}},
             {"conv-d", {}},
             {"conv-e", {message("conv-e", "same", 50)}},
             {"conv-f", {message("conv-f", "same", 50)}},
             {"conv-orphan", {message("conv-orphan", "no contact", 999)}}},
            {{"conv-a", 3}, {"conv-d", 0}});

  // Expected order is newest first by last message: 200, 100, 50, 50, 0. The tie between conv-e
  // and conv-f keeps contact order, and conv-d drops to the end although its contact comes before
  // theirs.
  const auto list = ok("get_conversations");
  const std::string preview = repeat("\u00e9", 50);
  // Comparing the dumped text makes the order of the keys count as well as their values.
  EXPECT_EQ(list.dump(),
            json::array({json{{"id", "conv-a"}, {"display_name", "A"}, {"last_message_preview", preview},
                              {"last_message_time", 200}, {"unread_count", 3}, {"is_group", false}},
                         json{{"id", "conv-b"}, {"display_name", "B"}, {"last_message_preview", "older"},
                              {"last_message_time", 100}, {"unread_count", 0}, {"is_group", false}},
                         json{{"id", "conv-e"}, {"display_name", "E"}, {"last_message_preview", "same"},
                              {"last_message_time", 50}, {"unread_count", 0}, {"is_group", false}},
                         json{{"id", "conv-f"}, {"display_name", "F"}, {"last_message_preview", "same"},
                              {"last_message_time", 50}, {"unread_count", 0}, {"is_group", false}},
                         json{{"id", "conv-d"}, {"display_name", "D"}, {"last_message_preview", ""},
                              {"last_message_time", 0}, {"unread_count", 0}, {"is_group", false}}})
                .dump());

  // Marking as read removes the entry instead of setting it to 0, and an id without an entry is
  // accepted and adds none. So only conv-d's seeded 0 is left in the map below, while the list
  // shows 0 for conv-a because an absent entry counts as 0.
  EXPECT_EQ(ok("mark_read", {{"conversationId", "conv-a"}}), nullptr);
  EXPECT_EQ(ok("mark_read", {{"conversationId", "nobody"}}), nullptr);
  EXPECT_EQ(ok("get_conversations")[0]["unread_count"], 0);
  EXPECT_EQ(read_field(state_->unread_counts), (std::map<std::string, uint32_t>{{"conv-d", 0}}));
}

// A mapped conversation with a restored peer session, seeded through the storage layer.
class DeleteConversation : public ConversationCommands {
 protected:
  // Longer than 16 characters on purpose: the log line for a removed session shows only the first
  // 16, "12D3KooWPeerOfCo".
  static constexpr const char* kPeer = "12D3KooWPeerOfConversationX";
  static constexpr const char* kConv = "conv-x";

  // The rows must be in place before init_persistence, since that call loads contacts, mappings
  // and ratchets into the state. The test then starts as a restarted application would, with the
  // session restored from disk and not set up in memory.
  void SetUp() override {
    ConversationCommands::SetUp();
    // Two managers play both ends of a real handshake: a sends the init, b answers with the ack,
    // and a completes. Only after the ack does a hold the pair of ratchets that can be serialized
    // for this peer.
    SessionManager a = SessionManager::create();
    SessionManager b = SessionManager::create();
    auto ack = b.handle_handshake_init("me", a.create_handshake_init(kPeer));
    ASSERT_TRUE(ack.has_value());
    ASSERT_TRUE(a.handle_handshake_ack(kPeer, *ack).has_value());
    auto ratchets = a.serialize_ratchets(kPeer);
    ASSERT_TRUE(ratchets.has_value());
    {
      // The inner block closes this connection before the command opens the database for the
      // state.
      auto db = Persistence::open();
      ASSERT_TRUE(db.has_value()) << db.error();
      // The contact carries b's identity key, the one a really shook hands with, so contact and
      // stored session belong together.
      const Contact x{"cx", "Xavier", zolv_crypto::hex_encode(b.local_identity().identity_public()), kConv};
      ASSERT_TRUE(db->save_contact(x, std::string(kPeer)).has_value());
      // Yara is the control: her contact and message must outlive the deletion of conv-x.
      ASSERT_TRUE(db->save_contact(Contact{"cy", "Yara", "kk", "conv-y"}, std::nullopt).has_value());
      ASSERT_TRUE(db->save_peer_conversation(kPeer, kConv).has_value());
      // Both directions are stored under the conversation id, not the peer id; the
      // peer_conversations row above links the two.
      ASSERT_TRUE(db->save_ratchet_state(kConv, "send", ratchets->first.span()).has_value());
      ASSERT_TRUE(db->save_ratchet_state(kConv, "recv", ratchets->second.span()).has_value());
      ASSERT_TRUE(db->save_message(message(kConv, "secret plans", 10)).has_value());
      ASSERT_TRUE(db->save_message(message("conv-y", "other plans", 11)).has_value());
    }
    ASSERT_EQ(ok("init_persistence"), nullptr);
    // Guards the tests below: without a restored session, their check that the session is gone
    // would pass for nothing.
    ASSERT_EQ(session_peers(), std::vector<std::string>{std::string(kPeer) + ":established"});
  }

  // Runs a query that yields one number. If the database is not open, n stays -1, so a caller
  // expecting 0 rows fails instead of passing by accident. The assertion leaves only the lambda,
  // so n is returned either way.
  int64_t rows(const std::string& sql) {
    int64_t n = -1;
    with_database([&](Persistence& db) {
      n = storage_test::scalar(storage_test::connection(db), sql);
      ASSERT_GE(n, 0) << sql;
    });
    return n;
  }
};

// Checks the same deletion in three places: the fields in memory, the rows on disk, and a fresh
// state loaded from that disk. A row left behind would bring the conversation back at the next
// start.
TEST_F(DeleteConversation, RemovesEverythingStoredUnderIt) {
  LogCapture log("zolv_desktop_lib::commands");
  EXPECT_EQ(ok("delete_conversation", {{"conversationId", kConv}, {"forEveryone", false}}), nullptr);

  const auto contacts = read_field(state_->contacts);
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0].id, "cy");
  EXPECT_FALSE(read_field(state_->messages).contains(kConv));
  EXPECT_TRUE(read_field(state_->peer_conversations).empty());
  EXPECT_TRUE(session_peers().empty());
  // The line break in the expected text proves that the peer id ends after 16 characters.
  EXPECT_EQ(log.count("[ZOLV] Removed session for peer 12D3KooWPeerOfCo\n"), 1);
  EXPECT_EQ(log.count("[ZOLV] Deleted conversation conv-x (for_everyone: false)"), 1);

  EXPECT_EQ(rows("SELECT count(*) FROM ratchet_state WHERE conversation_id = 'conv-x'"), 0);
  EXPECT_EQ(rows("SELECT count(*) FROM peer_conversations"), 0);
  EXPECT_EQ(rows("SELECT count(*) FROM messages WHERE conversation_id = 'conv-x'"), 0);
  // Both seeded texts contain "plans" but only the deleted one contains "secret", so the search
  // must not find a deleted message through any leftover entry.
  with_database([](Persistence& db) {
    EXPECT_TRUE(db.search_messages("plans", std::nullopt, 10)->size() == 1);  // only conv-y's
    EXPECT_TRUE(db.search_messages("secret", std::nullopt, 10)->empty());
  });

  // A second start finds no mapping and no session for it.
  state_ = ZolvState::create();
  ASSERT_EQ(ok("init_persistence"), nullptr);
  EXPECT_TRUE(read_field(state_->peer_conversations).empty());
  EXPECT_TRUE(session_peers().empty());
  EXPECT_EQ(read_field(state_->contacts).size(), 1u);
}

TEST_F(DeleteConversation, UnknownIdentifierAndNoDatabase) {
  LogCapture log("zolv_desktop_lib::commands");
  // Deleting an unknown id is not an error: the answer is null and the closing log line is still
  // written, but no session is removed and both contacts stay.
  EXPECT_EQ(ok("delete_conversation", {{"conversationId", "nothing"}, {"forEveryone", true}}), nullptr);
  EXPECT_EQ(log.count("[ZOLV] Deleted conversation nothing (for_everyone: true)"), 1);
  EXPECT_EQ(log.count("Removed session"), 0);
  EXPECT_EQ(read_field(state_->contacts).size(), 2u);

  // forEveryone has no default. Leaving it out gives an argument error that names the key in the
  // caller's spelling.
  auto r = call("delete_conversation", {{"conversationId", kConv}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "invalid args `forEveryone` for command `delete_conversation`: command delete_conversation missing "
            "required key forEveryone");
}

// Dropping one table makes exactly the ratchet statement fail while the others can still run. The
// deletion is best effort: the error goes to the log and not to the caller.
TEST_F(DeleteConversation, FailedStatementIsLoggedAndTheAnswerStaysNull) {
  LogCapture log("zolv_desktop_lib::commands");
  with_database([](Persistence& db) { ASSERT_TRUE(storage_test::execute(db, "DROP TABLE ratchet_state").has_value()); });
  EXPECT_EQ(ok("delete_conversation", {{"conversationId", kConv}, {"forEveryone", false}}), nullptr);
  EXPECT_EQ(log.count("error [ZOLV] Failed to delete conversation data: no such table: ratchet_state"), 1);
  EXPECT_EQ(rows("SELECT count(*) FROM peer_conversations"), 0);  // the statements after it still ran
}

TEST_F(ConversationCommands, DeleteForEveryoneNotifiesThePeerOnceThenDropsIt) {
  // The test holds the receiving end of the node's command channel.
  const auto peer = zolv_p2p::PeerId::random();
  const auto other = zolv_p2p::PeerId::random();
  // The channel stands in for a running node: commands put into the sender wait in the receiver
  // until the test takes them out, so no network is needed.
  auto [sender, receiver] = zolv_network::make_command_channel();
  **state_->peer_conversations.try_lock() = {{peer.to_string(), "conv-p"}, {other.to_string(), "conv-q"}};
  **state_->node_commands.try_lock() = std::make_shared<zolv_network::NodeCommandSender>(sender);
  // Empties the channel without waiting, so each call shows only what was sent since the previous
  // one. A command of another kind fails the expectation and is left out of the result.
  auto sent = [&receiver] {
    std::vector<std::pair<std::string, std::string>> out;
    while (auto command = receiver.try_receive()) {
      const auto* m = command->get_if<zolv_network::NodeCommand::SendMessage>();
      EXPECT_NE(m, nullptr);
      if (m != nullptr) out.emplace_back(m->peer.to_string(), std::string(m->data.begin(), m->data.end()));
    }
    return out;
  };

  // The peer's address comes from the mapping that this same command drops, so the notice has to
  // be built before the mapping goes.
  EXPECT_EQ(ok("delete_conversation", {{"conversationId", "conv-p"}, {"forEveryone", true}}), nullptr);
  // Exactly one message: a leading byte 0x0a, then the JSON text. The hex escape ends at the brace
  // because a brace is not a hex digit.
  EXPECT_EQ(sent(), (std::vector<std::pair<std::string, std::string>>{
                        {peer.to_string(), "\x0a{\"message_ids\":[],\"delete_conversation\":true}"}}));
  // With forEveryone false the peer is told nothing, yet its mapping is dropped all the same.
  EXPECT_EQ(ok("delete_conversation", {{"conversationId", "conv-q"}, {"forEveryone", false}}), nullptr);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(read_field(state_->peer_conversations).empty());  // both mappings dropped
}

TEST_F(ConversationCommands, DeleteDropsTheLoopbackSession) {
  // Contacts can only be added once an identity exists.
  ASSERT_TRUE(call("generate_identity").has_value());
  const auto contact = ok("add_contact", {{"displayName", "Pat"}, {"publicKeyHex", std::string(64, 'a')}});
  const std::string conversation = contact["conversation_id"];
  // Loopback sessions are held by conversation in a field of their own, apart from the peer
  // sessions that session_peers() lists, so they need a separate count.
  auto loopback_sessions = [&] {
    return run([](std::shared_ptr<ZolvState> s) -> asio::awaitable<std::size_t> {
      co_return (co_await s->conversation_sessions.lock())->size();
    }(state_));
  };
  ASSERT_EQ(loopback_sessions(), 1u);
  // forEveryone is true although this contact has no peer to notify; the local deletion must go
  // through regardless.
  EXPECT_EQ(ok("delete_conversation", {{"conversationId", conversation}, {"forEveryone", true}}), nullptr);
  EXPECT_EQ(loopback_sessions(), 0u);
  EXPECT_TRUE(read_field(state_->contacts).empty());
}

TEST_F(ConversationCommands, NoteToSelfIsKnownByItsContactId) {
  LogCapture log("zolv_desktop_lib::commands");
  // A peer's contact that the user named "Note to Self" is not the notes conversation.
  set_world({{"c1", "Note to Self", "k1", "conv-1"}}, {{"note-to-self", {message("note-to-self", "kept", 5)}}}, {});
  // Ten calls spread over four threads race to create the contact. Looking for it and adding it
  // must happen as one step, or two calls could both find it absent and add it twice.
  std::vector<std::pair<std::string, nlohmann::json>> calls(10, {"get_note_to_self", nlohmann::json::object()});
  for (const auto& r : call_all(calls)) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "note-to-self");
  }
  const auto contacts = read_field(state_->contacts);
  // The user's own contact plus one new one: a match by display name would have taken c1 for the
  // notes and left a single contact.
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_EQ(to_json_text(contacts[1]),
            R"({"id":"note-to-self-contact","display_name":"Note to Self","public_key_hex":"self","conversation_id":"note-to-self"})");
  EXPECT_EQ(log.count("[ZOLV] Note to Self created"), 1);
  EXPECT_EQ(read_field(state_->messages).at("note-to-self").size(), 1u);  // notes already held stay

  // Renamed, it is still the notes conversation.
  run([](std::shared_ptr<ZolvState> s) -> asio::awaitable<bool> {
    (*co_await s->contacts.lock())[1].display_name = "Notes";
    co_return true;
  }(state_));
  // The lookup goes by the contact id, so the changed name neither hides the conversation nor
  // leads to a third contact.
  EXPECT_EQ(ok("get_note_to_self"), "note-to-self");
  EXPECT_EQ(read_field(state_->contacts).size(), 2u);
}

TEST_F(ConversationCommands, CryptoDemoRoundTripsAndTouchesNothing) {
  LogCapture log("zolv_desktop_lib::commands");
  // Snapshot for the comparison at the end: the demonstration encrypts and decrypts with keys of
  // its own and must not count in the user's statistics.
  const auto stats_before = read_field(state_->crypto_stats);
  const auto first = ok("crypto_demo");
  const auto second = ok("crypto_demo");
  ASSERT_TRUE(first.is_string());
  // The ordered JSON type keeps the keys as they were written, which lets the test check their
  // order.
  const auto doc = json::parse(first.get<std::string>());
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "text", "messageId", "platform"}));
  const std::string sentence =
      "Hi from ZOLV Desktop on Linux! This message is end-to-end encrypted with a sealed sender.";
  // The answer is a string holding JSON, not a JSON object. It is compared as text, so added
  // spaces or a changed key order would fail.
  EXPECT_EQ(first.get<std::string>(), R"({"success":true,"text":")" + sentence + R"(","messageId":")" +
                                          doc["messageId"].get<std::string>() + R"(","platform":"desktop"})");
  const std::string id = doc["messageId"];
  EXPECT_TRUE(zolv_crypto::canonical_uuid(id).has_value()) << id;
  // Each run makes a new message id.
  EXPECT_NE(id, json::parse(second.get<std::string>())["messageId"].get<std::string>());
  EXPECT_EQ(read_field(state_->crypto_stats), stats_before);
  EXPECT_TRUE(read_field(state_->contacts).empty());
  EXPECT_TRUE(session_peers().empty());
  EXPECT_TRUE(log.text().empty());
}

}  // namespace
}  // namespace zolv_desktop_lib
