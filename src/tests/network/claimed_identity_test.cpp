// Real processes in a network namespace of the test's own: a process that names a contact's key
// without holding it gets nothing of the contact's conversation, the contact itself is linked again
// once it proves the key, and the key the identity panel shows is the key peers see, also for data
// made before the two were one key.
#include <fstream>

#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/primitives.hpp>
#include <zolv_crypto/random.hpp>

#include "../state/state_fixture.hpp"
#include "instance.hpp"
#include "zolv_desktop_lib/keystore.hpp"
#include "zolv_desktop_lib/persistence.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib {
namespace {

using test::Instance;
using test::InstancesTest;
using test::json;
using namespace std::chrono_literals;

class ClaimedIdentity : public InstancesTest {
 protected:
  std::unique_ptr<Instance> start(const std::string& name, std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(), "--test-batching");
    return stored(name, flags);
  }

  // `from` sends `text` in `conversation`; `to` receives it in `expected`. Gives the message id.
  static std::string exchange(Instance& from, const std::string& conversation, Instance& to,
                              const std::string& expected, const std::string& text) {
    const std::size_t before = to.events("message-received").size();
    const json sent = from.ok("send_message", {{"conversationId", conversation}, {"plaintext", text}});
    EXPECT_TRUE(sent.contains("id")) << sent;
    EXPECT_TRUE(to.wait_events("message-received", before + 1)) << to.stderr_text();
    const auto got = to.events("message-received");
    if (got.size() > before) {
      EXPECT_EQ(got.back()["conversation_id"], expected);
      EXPECT_EQ(got.back()["text"], text);
    }
    return sent.contains("id") ? sent["id"].get<std::string>() : std::string();
  }
  static std::vector<std::string> texts(Instance& i, const std::string& conversation) {
    std::vector<std::string> out;
    for (const auto& m : i.ok("get_messages", {{"conversationId", conversation}})) out.push_back(m["text"]);
    return out;
  }
  static bool delivered(Instance& i, const std::string& conversation, const std::string& id) {
    return i.wait_until([&] {
      for (const auto& m : i.ok("get_messages", {{"conversationId", conversation}})) {
        if (m["id"] == id) return m["status"].get<std::string>().starts_with("delivered:");
      }
      return false;
    });
  }
  // Waits until `a` has seen every connection of `peer` close.
  static bool saw_close(Instance& a, const std::string& peer) {
    return a.wait_until([&] {
      for (const auto& e : a.events("peer-discovered")) {
        if (e["peer_id"] == peer && e["addresses"].empty()) return true;
      }
      return false;
    });
  }
};

TEST_F(ClaimedIdentity, AClaimantGetsNothingAndTheContactComesBackByProof) {
  auto a = start("a");
  auto b = start("b");
  a->ok("generate_identity");
  const std::string b_key = b->ok("generate_identity")["public_key_hex"];
  std::string a_addr = a->start_and_address();
  b->start_and_address();
  ASSERT_TRUE(b->call("connect_to_peer", {{"addr", a_addr}}).contains("ok"));
  ASSERT_TRUE(a->wait_events("session-established", 1)) << a->stderr_text();
  ASSERT_TRUE(b->wait_events("session-established", 1)) << b->stderr_text();
  const std::string ca = a->events("session-established")[0]["conversation_id"];
  const std::string cb = b->events("session-established")[0]["conversation_id"];
  EXPECT_EQ(a->ok("get_contacts")[0]["public_key_hex"], b_key);  // the key B's panel shows
  const std::string one = exchange(*a, ca, *b, cb, "one");
  exchange(*b, cb, *a, ca, "two");
  ASSERT_TRUE(delivered(*a, ca, one));

  // B goes away; C, which knows B's public key, connects to A and names it.
  const std::string old_b = b->peer_id();
  EXPECT_EQ(b->finish(), 0);
  ASSERT_TRUE(saw_close(*a, old_b)) << a->stderr_text();
  auto c = start("c", {"--test-claim-identity", b_key});
  c->start_and_address();
  ASSERT_TRUE(c->call("connect_to_peer", {{"addr", a_addr}}).contains("ok"));
  ASSERT_TRUE(a->wait_log("names the key of conversation " + ca.substr(0, 8))) << a->stderr_text();
  ASSERT_TRUE(c->wait_events("session-established", 1)) << c->stderr_text();
  const std::string cc = c->events("session-established")[0]["conversation_id"];

  // C's file, deletion, reaction and receipts; and a text of its own, which does not decrypt.
  c->ok("send_message", {{"conversationId", cc}, {"plaintext", "I am B"}});
  const auto file = root_ / "c-file.txt";
  std::ofstream(file) << "not from B";
  c->ok("send_file_message", {{"conversationId", cc}, {"filePath", file.string()}});
  c->call("react_to_message", {{"messageId", one}, {"conversationId", cc}, {"emoji", "x"}, {"remove", false}});
  c->call("delete_message_for_everyone", {{"messageId", one}, {"conversationId", cc}});
  c->call("mark_messages_read", {{"conversationId", cc}});
  c->call("delete_conversation", {{"conversationId", cc}, {"forEveryone", true}});
  ASSERT_TRUE(a->wait_log("[ZOLV] Decrypt failed from " + c->peer_id().substr(0, 16))) << a->stderr_text();

  // A's text written now goes to C too, which cannot read it.
  const json away = a->ok("send_message", {{"conversationId", ca}, {"plaintext", "while you were away"}});
  // (C deleted its side of the conversation above, so it may drop the text before trying.)
  ASSERT_TRUE(c->wait_until([&] {
    const std::string log = c->stderr_text(), from = a->peer_id().substr(0, 16);
    return test::count_of(log, "[ZOLV] Decrypt failed from " + from) + test::count_of(log, "[ZOLV] No conversation for peer " + from) > 0;
  })) << c->stderr_text();
  EXPECT_TRUE(c->events("message-received").empty());
  EXPECT_EQ(texts(*a, ca), (std::vector<std::string>{"one", "two", "while you were away"}));
  for (const auto& m : a->ok("get_messages", {{"conversationId", ca}})) {
    EXPECT_TRUE(m["reactions"].empty()) << m;
    if (m["id"] == one) {
      EXPECT_TRUE(m["status"].get<std::string>().starts_with("delivered:")) << m;
    }
    if (m["id"] == away["id"]) {
      EXPECT_EQ(m["status"], "sent");
    }
  }
  EXPECT_EQ(a->events("message-received").size(), 1u);
  EXPECT_TRUE(a->events("messages-deleted").empty());
  EXPECT_TRUE(a->events("message-reaction").empty());
  EXPECT_EQ(a->ok("get_contacts").size(), 1u);
  EXPECT_EQ(a->events("session-established").size(), 1u);

  // B comes back under a new network id; its first text proves the key.
  b = start("b");
  b->start_and_address();
  ASSERT_TRUE(b->call("connect_to_peer", {{"addr", a_addr}}).contains("ok"));
  ASSERT_TRUE(b->wait_events("session-established", 1)) << b->stderr_text();
  ASSERT_TRUE(a->wait_until([&] { return test::count_of(a->stderr_text(), "names the key of conversation") == 2; }));
  EXPECT_EQ(a->events("session-established").size(), 1u);
  exchange(*b, cb, *a, ca, "three");
  ASSERT_TRUE(a->wait_events("session-established", 2)) << a->stderr_text();
  EXPECT_EQ(a->events("session-established")[1]["peer_id"], b->peer_id());
  EXPECT_EQ(a->events("session-established")[1]["conversation_id"], ca);
  const std::string four = exchange(*a, ca, *b, cb, "four");
  EXPECT_TRUE(delivered(*a, ca, four));

  // A restarts: B knows A by its key only now, and links it on A's first text.
  const std::string old_a = a->peer_id();
  EXPECT_EQ(a->finish(), 0);
  ASSERT_TRUE(saw_close(*b, old_a)) << b->stderr_text();
  a = start("a");
  a_addr = a->start_and_address();
  ASSERT_TRUE(b->call("connect_to_peer", {{"addr", a_addr}}).contains("ok"));
  ASSERT_TRUE(a->wait_events("session-established", 1)) << a->stderr_text();
  ASSERT_TRUE(b->wait_log("names the key of conversation " + cb.substr(0, 8))) << b->stderr_text();
  const std::string five = exchange(*a, ca, *b, cb, "five");
  EXPECT_TRUE(delivered(*a, ca, five));
  const std::string six = exchange(*b, cb, *a, ca, "six");
  EXPECT_TRUE(delivered(*b, cb, six));

  EXPECT_EQ(texts(*a, ca), (std::vector<std::string>{"one", "two", "while you were away", "three", "four", "five", "six"}));
  EXPECT_EQ(texts(*b, cb), (std::vector<std::string>{"one", "two", "three", "four", "five", "six"}));
  EXPECT_EQ(a->ok("get_contacts").size(), 1u);
  EXPECT_EQ(b->ok("get_contacts").size(), 1u);
}

// A adds B by the key B's identity panel shows, then they connect: one conversation on each side,
// no "Peer …" contact on A's, texts both ways in it.
void added_by_the_shown_key(Instance& a, Instance& b) {
  const std::string b_key = b.ok("get_identity")["public_key_hex"];
  const json bob = a.ok("add_contact", {{"displayName", "Bob"}, {"publicKeyHex", b_key}});
  const std::string ca = bob["conversation_id"];
  b.start_and_address();
  const std::string a_addr = a.start_and_address();
  ASSERT_TRUE(b.call("connect_to_peer", {{"addr", a_addr}}).contains("ok"));
  ASSERT_TRUE(b.wait_events("session-established", 1)) << b.stderr_text();
  const std::string cb = b.events("session-established")[0]["conversation_id"];
  ASSERT_TRUE(a.wait_log("names the key of conversation " + ca.substr(0, 8))) << a.stderr_text();

  const json first = a.ok("send_message", {{"conversationId", ca}, {"plaintext", "hello Bob"}});
  ASSERT_TRUE(b.wait_events("message-received", 1)) << b.stderr_text();
  EXPECT_EQ(b.events("message-received")[0]["conversation_id"], cb);
  EXPECT_EQ(b.events("message-received")[0]["text"], "hello Bob");
  ASSERT_TRUE(a.wait_events("session-established", 1)) << a.stderr_text();
  EXPECT_EQ(a.events("session-established")[0]["conversation_id"], ca);
  EXPECT_EQ(a.events("session-established")[0]["display_name"], "Bob");
  b.ok("send_message", {{"conversationId", cb}, {"plaintext", "hello A"}});
  ASSERT_TRUE(a.wait_events("message-received", 1)) << a.stderr_text();
  EXPECT_EQ(a.events("message-received")[0]["conversation_id"], ca);

  const json contacts_a = a.ok("get_contacts"), contacts_b = b.ok("get_contacts");
  ASSERT_EQ(contacts_a.size(), 1u) << contacts_a;
  EXPECT_EQ(contacts_a[0]["display_name"], "Bob");
  ASSERT_EQ(contacts_b.size(), 1u) << contacts_b;
  EXPECT_EQ(contacts_b[0]["public_key_hex"], a.ok("get_identity")["public_key_hex"]);
  std::vector<std::string> at_a;
  for (const auto& m : a.ok("get_messages", {{"conversationId", ca}})) at_a.push_back(m["text"]);
  EXPECT_EQ(at_a, (std::vector<std::string>{"hello Bob", "hello A"}));
}

TEST_F(ClaimedIdentity, AContactAddedByTheShownKeyIsThePeerThatConnects) {
  auto a = start("a");
  auto b = start("b");
  a->ok("generate_identity");
  b->ok("generate_identity");
  added_by_the_shown_key(*a, *b);
}

// The same with B's data in the earlier layout: its shown identity was a second key that no peer
// knew. B's next start makes the shown identity the key its peers know, with nothing lost.
TEST_F(ClaimedIdentity, AContactAddedByTheShownKeyAfterTheIdentitiesAreMerged) {
  auto a = start("a");
  a->ok("generate_identity");
  std::string session_key;
  {
    auto b = start("b");
    session_key = b->ok("generate_identity")["public_key_hex"];
    b->ok("set_display_name", {{"name", "B before"}});
    EXPECT_EQ(b->finish(), 0);
  }
  // The earlier layout: a user identity of its own in the key store and its summary in the database.
  ::setenv("XDG_DATA_HOME", (root_ / "b").c_str(), 1);
  keystore::testing::reset_master_key_cache();
  const auto [secret, keypair, stored] = test::store_separate_identity();
  ASSERT_TRUE(stored);
  const auto old_public =
      zolv_crypto::primitives::x25519::public_key(zolv_crypto::SecretArray<32>(std::span<const uint8_t, 32>(secret.data(), 32)));
  const IdentityInfo old_info = IdentityInfo::from_public_key(old_public);
  {
    auto db = Persistence::open();
    ASSERT_TRUE(db) << db.error();
    ASSERT_TRUE(db->save_kv("identity_public", old_info.public_key_bytes));
    ASSERT_TRUE(db->save_kv("identity_hash", old_info.hash_bytes));
    ASSERT_TRUE(db->save_kv("identity_fingerprint", std::string_view(old_info.fingerprint)));
  }
  ASSERT_NE(old_info.public_key_hex, session_key);

  auto b = start("b");
  const json shown = b->ok("get_identity");
  EXPECT_EQ(shown["public_key_hex"], session_key);
  EXPECT_NE(shown["fingerprint"], old_info.fingerprint);
  EXPECT_EQ(shown["public_key_hash_hex"],
            zolv_crypto::hex_encode(zolv_crypto::primitives::sha256(*zolv_crypto::hex_decode(session_key))));
  EXPECT_EQ(b->ok("get_display_name"), "B before");
  added_by_the_shown_key(*a, *b);
  EXPECT_EQ(b->finish(), 0);

  // Merged once: the replaced key is kept, and the next start shows the same identity.
  auto kept = keystore::retrieve_key(kPreviousIdentityKeyEntry);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(std::equal(secret.begin(), secret.end(), kept->data()));
  auto again = start("b");
  EXPECT_EQ(again->ok("get_identity")["public_key_hex"], session_key);
}

}  // namespace
}  // namespace zolv_desktop_lib
