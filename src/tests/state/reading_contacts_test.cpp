// The commands on reading, read marks, typing, contacts and the identity, run in this process:
// what they send to a conversation's peer (through a node command channel of the test's own),
// which session add_contact links, and how the identity reaches the key store.
#include <sqlcipher/sqlite3.h>
#include <zolv_crypto/clock.hpp>
#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/primitives.hpp>
#include <zolv_crypto/random.hpp>
#include <zolv_network/node.hpp>

#include <algorithm>
#include <future>

#include "../storage/database_queries.hpp"
#include "command_call.hpp"
#include "state_fixture.hpp"
#include "zolv_desktop_lib/keystore.hpp"
#include "zolv_desktop_lib/responses.hpp"

namespace zolv_desktop_lib {
namespace {

using json = nlohmann::json;
using test::CommandCaller;
using test::DataFolderTest;

// The conversation id is fixed to "conv", the one connect_peer maps the test's peer to.
Message message(std::string id, bool mine, std::string status) {
  Message m;
  m.id = std::move(id);
  m.conversation_id = "conv";
  m.text = "t";
  m.is_mine = mine;
  m.status = std::move(status);
  return m;
}

// Each test gets a new state with no database, no known peers and no node channel. Tests add what
// they need through open_database and connect_peer, then drive the commands through call.
class CommandsInProcess : public DataFolderTest {
 protected:
  // The base class goes first because the state is made inside the surroundings it prepares; the
  // caller in turn needs the state.
  void SetUp() override {
    DataFolderTest::SetUp();
    state_ = ZolvState::create();
    caller_.emplace(state_);
  }
  // This undoes SetUp in reverse. The caller and the state are let go before the database folder
  // is removed, so the files are not deleted under a database the fixture still holds. The
  // error_code form keeps a failed removal from throwing.
  void TearDown() override {
    caller_.reset();
    state_.reset();
    if (!db_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(db_dir_, ec);
    }
    DataFolderTest::TearDown();
  }

  CommandResult call(const std::string& name, json args = json::object()) { return caller_->call(name, std::move(args)); }

  // An unkeyed database (memory-backed when possible) handed to the state.
  sqlite3* open_database() {
    // mkdtemp writes the name it chose into this array, so it has to be a writable buffer and not
    // a string literal. If the folder cannot be made there, the database goes into a subfolder of
    // the fixture's own folder.
    char tmpl[] = "/dev/shm/zolv-cmd-XXXXXX";
    db_dir_ = ::mkdtemp(tmpl) != nullptr ? std::filesystem::path(tmpl) : dir_ / "db";
    std::filesystem::create_directories(db_dir_);
    auto db = Persistence::open_file(db_dir_ / "cmd.db", nullptr);
    EXPECT_TRUE(db.has_value()) << db.error();
    // try_lock gives an optional guard, hence the stars: `*held` is the guard, `**held` the
    // state's slot and `***held` the database inside it. The result is not checked, so this is to
    // be called while no command holds the lock.
    auto held = state_->persistence.try_lock();
    **held = std::move(*db);
    // The connection is taken after the move, from the database where it now lives. It is
    // borrowed: the state owns it, and callers must not close it.
    return storage_test::connection(***held);
  }
  void save_kv(const std::string& key, const std::string& value) {
    // Needs open_database first, as the slot is dereferenced without a check. A failed ASSERT here
    // leaves just this helper; the test is marked failed but carries on.
    auto held = state_->persistence.try_lock();
    ASSERT_TRUE((**held)->save_kv(key, std::string_view(value)).has_value());
  }

  // Maps "conv" to a well-formed peer id and gives the state a node command channel.
  zolv_network::NodeCommandReceiver connect_peer() {
    {
      // The map runs from the peer's id text to the conversation id, so commands given a
      // conversation have to search it by value.
      auto map = state_->peer_conversations.try_lock();
      (**map)[peer_.to_string()] = "conv";
    }
    // Nothing runs behind this channel. Commands the state sends stay queued until the test takes
    // them out with sent().
    auto [sender, receiver] = zolv_network::make_command_channel();
    auto held = state_->node_commands.try_lock();
    **held = std::make_shared<zolv_network::NodeCommandSender>(sender);
    // A structured binding is not moved implicitly on return, so the move is written out.
    return std::move(receiver);
  }
  // The payloads handed to the node so far, as text.
  std::vector<std::string> sent(zolv_network::NodeCommandReceiver& receiver) {
    std::vector<std::string> out;
    // This empties the queue without waiting, so a second call shows just what was sent after the
    // first. An empty result therefore means that nothing was sent in between.
    while (auto command = receiver.try_receive()) {
      const auto* m = command->get_if<zolv_network::NodeCommand::SendMessage>();
      EXPECT_NE(m, nullptr);
      // A command of another kind has already failed the expectation above; skipping it avoids
      // reading through a null pointer.
      if (m == nullptr) continue;
      EXPECT_EQ(m->peer, peer_);
      out.emplace_back(m->data.begin(), m->data.end());
    }
    return out;
  }

  std::shared_ptr<ZolvState> state_;
  // Optional because the caller needs a state, which does not exist until SetUp runs.
  std::optional<CommandCaller> caller_;
  // Stays empty unless open_database is called; TearDown relies on that to know whether there is a
  // folder to remove.
  std::filesystem::path db_dir_;
  zolv_p2p::PeerId peer_ = zolv_p2p::PeerId::random();
};

// Of the four messages, m0 is our own and m2 is already read, so the receipt names m1 and m3. The
// status "delivered:17" shows that a suffix after "delivered" does not stop a message from
// counting as unread.
TEST_F(CommandsInProcess, MarkMessagesReadSendsOneReceiptForTheReceivedOnes) {
  auto receiver = connect_peer();
  {
    auto all = state_->messages.try_lock();
    (**all)["conv"] = {message("m0", true, "sent"), message("m1", false, "delivered"), message("m2", false, "read"),
                       message("m3", false, "delivered:17")};
    auto counts = state_->unread_counts.try_lock();
    (**counts)["conv"] = 2;
  }
  // The time is fixed so that the receipt can be compared as exact text, timestamp included; the
  // value is in milliseconds.
  zolv_crypto::ManualClock clock(1'700'000'000'123);
  zolv_crypto::ScopedClock scoped(clock);

  EXPECT_EQ(call("mark_messages_read", {{"conversationId", "conv"}}), ordered_json(nullptr));
  // A payload is one byte for the kind, here 0x09 for a read receipt, followed directly by the
  // JSON body. Both messages share a single payload.
  EXPECT_EQ(sent(receiver), std::vector<std::string>{"\x09{\"message_ids\":[\"m1\",\"m3\"],\"timestamp\":1700000000123}"});
  // The conversation's entry is removed from the map, not set to zero.
  EXPECT_FALSE(state_->unread_counts.try_lock().value()->contains("conv"));
  std::vector<std::string> statuses;
  for (const auto& m : state_->messages.try_lock().value()->at("conv")) statuses.push_back(m.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"sent", "read", "read", "read"}));

  // Nothing left unread: the count is cleared again, nothing is sent.
  {
    auto counts = state_->unread_counts.try_lock();
    (**counts)["conv"] = 1;
  }
  EXPECT_EQ(call("mark_messages_read", {{"conversationId", "conv"}}), ordered_json(nullptr));
  EXPECT_TRUE(sent(receiver).empty());
  EXPECT_FALSE(state_->unread_counts.try_lock().value()->contains("conv"));

  // An unknown conversation is no error: marking it answers null, and reading it gives an empty
  // list.
  EXPECT_EQ(call("mark_messages_read", {{"conversationId", "none"}}), ordered_json(nullptr));
  EXPECT_EQ(call("get_messages", {{"conversationId", "none"}}), ordered_json::array());
  EXPECT_EQ(call("get_messages", {{"conversationId", "conv"}})->size(), 4u);
}

// The setting is off unless the stored text is exactly "true". A missing database, a missing
// entry, other capitals, a trailing blank and an empty text all suppress the payload, and the
// command still answers null, so the caller cannot tell the difference from the answer.
TEST_F(CommandsInProcess, TypingIsSentOnlyWhenStoredAsTrue) {
  auto receiver = connect_peer();
  const json typing = {{"conversationId", "conv"}, {"isTyping", true}};
  const json stopped = {{"conversationId", "conv"}, {"isTyping", false}};
  EXPECT_EQ(call("send_typing_indicator", typing), ordered_json(nullptr));  // no database: off
  open_database();
  EXPECT_EQ(call("send_typing_indicator", typing), ordered_json(nullptr));  // nothing stored
  for (const char* value : {"false", "TRUE", "true ", ""}) {
    save_kv("typing_indicators_enabled", value);
    EXPECT_EQ(call("send_typing_indicator", typing), ordered_json(nullptr));
  }
  // One check covers all the calls so far, since the receiver has not been emptied since the
  // start.
  EXPECT_TRUE(sent(receiver).empty());
  save_kv("typing_indicators_enabled", "true");
  EXPECT_EQ(call("send_typing_indicator", typing), ordered_json(nullptr));
  EXPECT_EQ(call("send_typing_indicator", stopped), ordered_json(nullptr));
  // Typing payloads have no body: the kind byte is the whole message, 0x0c for started and 0x0d
  // for stopped.
  EXPECT_EQ(sent(receiver), (std::vector<std::string>{"\x0c", "\x0d"}));
  // With the setting on, a conversation that has no peer is still answered with null and sends
  // nothing.
  EXPECT_EQ(call("send_typing_indicator", {{"conversationId", "other"}, {"isTyping", true}}), ordered_json(nullptr));
  EXPECT_TRUE(sent(receiver).empty());
  EXPECT_EQ(call("send_typing_indicator", {{"conversationId", "conv"}}).error(),
            "invalid args `isTyping` for command `send_typing_indicator`: command send_typing_indicator missing "
            "required key isTyping");
}

// A peer with a session established through the handshake, as the network loop leaves it.
void establish(ZolvState& state, const std::string& peer_id, SessionManager& peer_side) {
  // The state's side opens the handshake and the other manager answers it; handling the
  // acknowledgement completes the session. The lock is held to the end of the function so the
  // steps run as one. The ASSERTs leave just this helper, not the calling test.
  auto s = state.sessions.try_lock();
  auto init = (**s).create_handshake_init(peer_id);
  auto ack = peer_side.handle_handshake_init("local", init);
  ASSERT_TRUE(ack.has_value()) << ack.error();
  ASSERT_TRUE((**s).handle_handshake_ack(peer_id, *ack).has_value());
}

// The contact's key decides between two paths. If it is the identity key of a peer whose session
// is proven, the contact takes over that peer's conversation. Otherwise a new conversation with a
// loopback session is opened, which requires an identity. Before one is generated, the error
// "Generate identity first" therefore shows that the second path was taken.
TEST_F(CommandsInProcess, AddContactLinksAPeersConversationOnlyByItsIdentityKey) {
  SessionManager bob = SessionManager::create();
  const std::string bob_peer = "12D3KooWBob";
  establish(*state_, bob_peer, bob);
  {
    auto map = state_->peer_conversations.try_lock();
    (**map)[bob_peer] = "conv-bob";
  }
  // The peer's key as it would be typed into add_contact: 32 bytes as 64 lower-case hex digits.
  const std::string bob_key = zolv_crypto::hex_encode(bob.local_identity().identity_public());
  std::array<uint8_t, 32> other{};
  other.fill(7);
  const std::string other_key = zolv_crypto::hex_encode(other);

  // Another key, or none: never the peer's conversation. Without an identity there is no
  // loopback session to open.
  EXPECT_EQ(call("add_contact", {{"displayName", "Mallory"}, {"publicKeyHex", other_key}}).error(),
            "Generate identity first");
  EXPECT_EQ(call("add_contact", {{"displayName", "Nobody"}, {"publicKeyHex", ""}}).error(), "Generate identity first");

  // Naming the key in the handshake is no proof that Bob's peer holds it.
  EXPECT_EQ(call("add_contact", {{"displayName", "Bob"}, {"publicKeyHex", bob_key}}).error(),
            "Generate identity first");
  {
    // This is the one change between the refused call above and the accepted one below: the
    // session is marked as proven. The block releases the lock before the next command needs the
    // sessions.
    auto s = state_->sessions.try_lock();
    (void)(**s).prove(bob_peer);  // as a text of it that decrypted would
  }

  // This succeeds although there is still no identity, because linking to an existing session
  // opens no loopback.
  auto linked = call("add_contact", {{"displayName", "Bob"}, {"publicKeyHex", bob_key}});
  ASSERT_TRUE(linked.has_value()) << linked.error();
  EXPECT_EQ((*linked)["conversation_id"], "conv-bob");
  EXPECT_EQ((*linked)["public_key_hex"], bob_key);
  // Linking also creates the conversation's entry in the message map.
  EXPECT_EQ(state_->messages.try_lock().value()->count("conv-bob"), 1u);

  // The same key in upper case names the same contact again.
  std::string upper = bob_key;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto renamed = call("add_contact", {{"displayName", "Robert"}, {"publicKeyHex", upper}});
  ASSERT_TRUE(renamed.has_value());
  // The same id means the existing contact was renamed and no second one was added, so keys are
  // compared without regard to case.
  EXPECT_EQ((*renamed)["id"], (*linked)["id"]);
  EXPECT_EQ((*renamed)["display_name"], "Robert");

  // From here on the loopback path can succeed, so the two calls refused at the start are
  // repeated.
  ASSERT_TRUE(call("generate_identity").has_value());
  auto loopback = call("add_contact", {{"displayName", "Mallory"}, {"publicKeyHex", other_key}});
  ASSERT_TRUE(loopback.has_value());
  EXPECT_NE((*loopback)["conversation_id"], "conv-bob");
  EXPECT_EQ((*loopback)["public_key_hex"], other_key);
  auto keyless = call("add_contact", {{"displayName", "Nobody"}, {"publicKeyHex", ""}});
  ASSERT_TRUE(keyless.has_value());
  const std::string spare = (*keyless)["public_key_hex"];
  // A contact added without a key is given one: 64 lower-case hex digits, which is 32 bytes.
  EXPECT_EQ(spare.size(), 64u);
  EXPECT_EQ(spare.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE((*keyless)["conversation_id"], (*keyless)["id"]);
  {
    auto sessions = state_->conversation_sessions.try_lock();
    EXPECT_TRUE((**sessions).contains((*loopback)["conversation_id"].get<std::string>()));
    EXPECT_TRUE((**sessions).contains((*keyless)["conversation_id"].get<std::string>()));
    // The linked conversation uses the peer's own session, so it has no entry among the loopback
    // sessions.
    EXPECT_FALSE((**sessions).contains("conv-bob"));
  }
  auto contacts = call("get_contacts");
  ASSERT_TRUE(contacts.has_value());
  // Four calls succeeded but one of them was a rename, and the refused calls left nothing behind,
  // which makes three. The renamed contact keeps its first place in the list.
  ASSERT_EQ(contacts->size(), 3u);
  EXPECT_EQ((*contacts)[0]["display_name"], "Robert");
  EXPECT_EQ((*contacts)[1]["display_name"], "Mallory");
  EXPECT_EQ((*contacts)[2]["display_name"], "Nobody");
}

// A contact can be named by its own id or by its conversation. When both are given the contact id
// alone decides: an unknown contact id fails even beside a valid conversation, and a valid one
// works beside an unknown conversation. An explicit null counts as not given, and an empty new
// name is accepted.
TEST_F(CommandsInProcess, RenameContact) {
  // No peer is known in this test, so both contacts take the loopback path, which needs an
  // identity.
  ASSERT_TRUE(call("generate_identity").has_value());
  auto a = *call("add_contact", {{"displayName", "A"}, {"publicKeyHex", "aa"}});
  auto b = *call("add_contact", {{"displayName", "B"}, {"publicKeyHex", "not hex at all"}});
  // The key text is kept as given; add_contact does not insist on hex.
  EXPECT_EQ(b["public_key_hex"], "not hex at all");
  const struct {
    json args;
    CommandResult answer;
  } cases[] = {
      {{{"newName", "X"}}, std::unexpected(std::string("Must provide contact_id or conversation_id"))},
      {{{"contactId", nullptr}, {"conversationId", nullptr}, {"newName", "X"}},
       std::unexpected(std::string("Must provide contact_id or conversation_id"))},
      {{{"contactId", "nope"}, {"conversationId", a["conversation_id"]}, {"newName", "X"}},
       std::unexpected(std::string("Contact not found"))},
      {{{"conversationId", "nope"}, {"newName", "X"}}, std::unexpected(std::string("Contact not found"))},
      {{{"contactId", a["id"]}, {"conversationId", "nope"}, {"newName", "A2"}}, ordered_json(nullptr)},
      {{{"conversationId", b["conversation_id"]}, {"newName", ""}}, ordered_json(nullptr)},
  };
  // The cases run in order against the same two contacts. The failed ones must leave the names
  // alone, which the check after the loop would show.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(call("rename_contact", c.args), c.answer);
  }
  auto contacts = *call("get_contacts");
  EXPECT_EQ(contacts[0]["display_name"], "A2");
  EXPECT_EQ(contacts[1]["display_name"], "");
}

// Gives the bytes queued first, then the system's.
class QueuedRandom final : public zolv_crypto::RandomSource {
 public:
  explicit QueuedRandom(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  void fill(std::span<uint8_t> out) override {
    for (auto& b : out) {
      if (next_ < bytes_.size()) {
        b = bytes_[next_++];
      } else {
        zolv_crypto::system_random().fill(std::span<uint8_t>(&b, 1));
      }
    }
  }

 private:
  std::vector<uint8_t> bytes_;
  std::size_t next_ = 0;
};

// The "identity_created" entry is written after the other three, so finding it means that the
// public key, hash and fingerprint were written before it.
TEST_F(CommandsInProcess, GenerateIdentityWritesItsEntriesCreatedLast) {
  sqlite3* db = open_database();
  // The trigger copies the key of each row inserted into the identity table to a table of its own,
  // which turns the order of the writes into something the test can query.
  ASSERT_TRUE(storage_test::run_script(db,
                                       "CREATE TABLE written (key TEXT);"
                                       "CREATE TRIGGER written_kv AFTER INSERT ON identity BEGIN INSERT INTO written "
                                       "VALUES (new.key); END;"));
  // The identity made is the session identity (the key peers see).
  std::string secret_hex, public_hex;
  {
    // The expected keys are read before the command runs, from the identity the session manager
    // already has. Its stored form begins with the 32 secret bytes. The block ends before the call
    // so that the command can take the lock.
    auto s = state_->sessions.try_lock();
    const auto stored = (**s).local_identity().to_stored_bytes();
    secret_hex = zolv_crypto::hex_encode(stored.span().subspan(0, 32));
    public_hex = zolv_crypto::hex_encode((**s).local_identity().identity_public());
  }
  auto info = call("generate_identity");
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ((*info)["public_key_hex"], public_hex);
  // The hash is taken over the 32 decoded key bytes, not over their hex text.
  EXPECT_EQ((*info)["fingerprint"],
            identity_fingerprint(zolv_crypto::primitives::sha256(*zolv_crypto::hex_decode(public_hex))));

  std::vector<std::string> order;
  {
    auto held = state_->persistence.try_lock();
    // Rows get rising rowids as the trigger inserts them, so this order is the order of writing.
    order = storage_test::text_column(db, "SELECT key FROM written ORDER BY rowid");
    EXPECT_EQ((*(**held)->load_kv("identity_public"))->size(), 32u);
    EXPECT_EQ((*(**held)->load_kv("identity_hash"))->size(), 32u);
    // Four groups of eight hex digits and three blanks between them make 4 * 8 + 3 = 35
    // characters.
    EXPECT_EQ((*(**held)->load_kv("identity_fingerprint"))->size(), 35u);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"identity_public", "identity_hash", "identity_fingerprint",
                                             "identity_created"}));
  const auto stored = keystore::retrieve_key("zolv_identity_key");
  ASSERT_TRUE(stored.has_value());
  // The key store holds the secret half alone, which matches the first 32 bytes read from the
  // session identity.
  EXPECT_EQ(zolv_crypto::hex_encode(stored->span()), secret_hex);
  EXPECT_EQ(keystore::retrieve_key("zolv_signing_key")->size(), 64u);
}

TEST_F(CommandsInProcess, AFailedKeyStoreWriteInstallsNothing) {
  // The keychain is locked: the master key cannot be had, so no entry can be written.
  keystore::testing::reset_master_key_cache();
  // Reads fail from here until the nullopt below. The cached master key had to be dropped first,
  // or the keychain would not need to be asked.
  keychain_.fail_reads("The keychain is locked");
  auto r = call("generate_identity");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Failed to store identity key: System keychain retrieve failed: The keychain is locked");
  // The failure must leave no trace: no identity to answer, no ready flag and no entry in the key
  // store.
  EXPECT_EQ(call("get_identity").error(), "No identity generated yet");
  EXPECT_FALSE(*state_->identity_ready.try_lock().value());
  EXPECT_TRUE(keystore::entry_missing("zolv_identity_key"));
  EXPECT_TRUE(keystore::entry_missing("zolv_signing_key"));
  keychain_.fail_reads(std::nullopt);
  // Once the keychain answers again the same state can generate its identity, so a failed attempt
  // does not block a later one.
  EXPECT_TRUE(call("generate_identity").has_value());
}

TEST_F(CommandsInProcess, OverlappingCallsGiveOneIdentityAndKeepStoredKeys) {
  std::vector<std::future<CommandResult>> calls;
  // The async launch policy gives each call a thread of its own, so the four can really overlap on
  // one state.
  for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, [&] { return call("generate_identity"); }));
  std::vector<CommandResult> answers;
  for (auto& c : calls) answers.push_back(c.get());
  for (const auto& a : answers) {
    ASSERT_TRUE(a.has_value()) << a.error();
    // All answers are compared with the first, so a call that made its own identity would show up
    // as a different key.
    EXPECT_EQ(*a, *answers[0]);
  }
  const std::string public_hex = (*answers[0])["public_key_hex"];

  // A new process without a database (so without "identity_created") finds the keys in the key
  // store: it answers that identity instead of overwriting them.
  auto second = ZolvState::create();
  CommandCaller again(second);
  auto info = again.call("generate_identity");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ((*info)["public_key_hex"], public_hex);
  auto stored = keystore::retrieve_key("zolv_identity_key");
  ASSERT_TRUE(stored.has_value());
  // The public key is computed again from the stored secret. This shows that the entry still
  // belongs to the identity answered, which comparing the two answers alone would not.
  std::array<uint8_t, 32> secret{};
  std::copy(stored->data(), stored->data() + 32, secret.begin());
  EXPECT_EQ(zolv_crypto::hex_encode(zolv_crypto::primitives::x25519::public_key(zolv_crypto::SecretArray<32>(secret))),
            public_hex);

  // Half a pair cannot be read back: an error, and the entry is left alone.
  ASSERT_TRUE(keystore::remove_entry("zolv_signing_key").has_value());
  // Another new state is needed, since the earlier ones have already answered with an identity.
  auto third = ZolvState::create();
  CommandCaller once_more(third);
  auto refused = once_more.call("generate_identity");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Identity keys in the key store cannot be read: key not found: "
                                          "zolv_signing_key"))
      << refused.error();
  // The refusal must not replace or delete the half that is left, as it is the one copy in the key
  // store.
  EXPECT_FALSE(keystore::entry_missing("zolv_identity_key"));
}

}  // namespace
}  // namespace zolv_desktop_lib
