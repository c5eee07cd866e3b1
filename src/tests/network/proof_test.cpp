// A peer that names a contact's identity key is linked to the contact's conversation only once it
// proves it holds the key (a text of it decrypts, or its receipt names a text sent to it); until
// then nothing but the user's texts reaches it. And what strangers' handshakes leave behind stays
// small.
#include <fstream>

#include <zolv_crypto/hex.hpp>

#include "loop_fixture.hpp"
#include "zolv_desktop_lib/protocol.hpp"

namespace zolv_desktop_lib {
namespace {

using namespace std::chrono_literals;
using test::LoopTest;
using json = nlohmann::ordered_json;
using protocol::WireKind;

constexpr uint8_t kInit = 3, kAck = 4, kText = 5;

std::vector<uint8_t> payload(WireKind kind, std::string_view body) { return protocol::build_payload(kind, body); }

// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

class ProofTest : public LoopTest {
 protected:
  std::array<uint8_t, 32> identity_of(int at) {
    return with(peers_[at].state->sessions, [](SessionManager& s) { return s.local_identity().identity_public(); });
  }
  LocalIdentity same_identity_as(int at) {
    auto stored = with(peers_[at].state->sessions, [](SessionManager& s) { return s.local_identity().to_stored_bytes(); });
    return *LocalIdentity::from_stored_bytes(stored.span());
  }
  // A peer id below peer `than`'s, so that one initiates towards it.
  zolv_p2p::PeerId lower_id(int than) {
    zolv_p2p::PeerId id = zolv_p2p::PeerId::random();
    while (!(id.to_string() < peers_[than].text)) id = zolv_p2p::PeerId::random();
    return id;
  }
  int decrypt_failures(int from) { return network_log().count("[ZOLV] Decrypt failed from " + peers_[from].text.substr(0, 16)); }
  bool agreed(int at, int other) {
    return with(peers_[at].state->sessions, [&](SessionManager& s) { return s.is_agreed(peers_[other].text); });
  }
  std::size_t sessions_held(int at) {
    return with(peers_[at].state->sessions, [](SessionManager& s) { return s.peer_sessions().size(); });
  }
};

// Everything but a text that a peer can send about a conversation.
std::vector<std::vector<uint8_t>> non_texts(const std::string& message_id) {
  const protocol::FileMetadata meta{"t1", "x.txt", "text/plain", 3, 1, std::string(64, 'a')};
  const protocol::FileChunk chunk{"t1", 0, std::string(64, 'b'), "YWJj"};
  return {
      payload(WireKind::KIND_FILE_METADATA, protocol::write_file_metadata(meta)),
      payload(WireKind::KIND_FILE_CHUNK, protocol::write_file_chunk(chunk)),
      payload(WireKind::KIND_REACTION, protocol::write_message_reaction({message_id, "x", false})),
      payload(WireKind::KIND_READ_RECEIPT, protocol::write_read_receipt({{message_id}, 99})),
      payload(WireKind::KIND_DELIVERY_ACK, protocol::write_delivery_ack({{message_id}, 98})),
      payload(WireKind::KIND_DELETE_MESSAGES, protocol::write_delete_request({{message_id}, false})),
      payload(WireKind::KIND_DELETE_CONVERSATION, protocol::write_delete_request({{}, true})),
      {12},
      payload(WireKind::KIND_PRESENCE, R"({"status":"here","timestamp":1})"),
  };
}

TEST_F(ProofTest, AClaimedKeyTouchesNothingUntilItsHolderProvesIt) {
  enum class Proof { Receipt, Text };
  for (const Proof proof : {Proof::Receipt, Proof::Text}) {
    SCOPED_TRACE(proof == Proof::Receipt ? "proved by a receipt" : "proved by a text");
    const int a = add_peer();
    const int b = add_peer();
    connect_both(a, b);
    ASSERT_TRUE(wait_for([&] { return events(a, "session-established").size() == 1 && events(b, "session-established").size() == 1; }));
    const std::string ca = conversation_of(a, b);
    auto before = send(a, ca, "before");
    ASSERT_TRUE(before) << before.error();
    ASSERT_TRUE(wait_for([&] { return messages(a, ca)[0].status.starts_with("delivered:"); }));

    // C names B's key without holding it. B is gone.
    const int c = add_peer(lower_id(a), LocalIdentity::claiming(identity_of(b)));
    closed(a, b);
    connect_both(a, c);
    ASSERT_TRUE(wait_for([&] { return agreed(a, c) && agreed(c, a); }));
    for (auto& p : non_texts(before->id)) receive(a, peers_[c].id, std::move(p));
    settle();
    EXPECT_EQ(conversation_of(a, c), "");
    EXPECT_EQ(conversation_of(a, b), ca);
    EXPECT_EQ(events(a, "session-established").size(), 1u);
    EXPECT_EQ(contacts(a).size(), 1u);
    ASSERT_EQ(messages(a, ca).size(), 1u);
    EXPECT_TRUE(messages(a, ca)[0].status.starts_with("delivered:")) << messages(a, ca)[0].status;
    EXPECT_TRUE(messages(a, ca)[0].reactions.empty());
    for (const char* name : {"message-received", "messages-deleted", "message-reaction", "peer-typing", "peer-presence"}) {
      EXPECT_TRUE(events(a, name).empty()) << name;
    }

    // The user's text goes to C as well, which cannot read it; C's own text does not decrypt.
    ASSERT_TRUE(send(a, ca, "while away"));
    ASSERT_TRUE(wait_for([&] { return decrypt_failures(a) == 1; }));
    const std::string cc = conversation_of(c, a);
    ASSERT_FALSE(cc.empty());
    ASSERT_TRUE(send(c, cc, "I am B"));
    ASSERT_TRUE(wait_for([&] { return decrypt_failures(c) == 1; }));
    settle();
    EXPECT_TRUE(events(c, "message-received").empty());
    EXPECT_TRUE(events(a, "message-received").empty());
    EXPECT_EQ(conversation_of(a, c), "");

    // B comes back under a new id and proves the key: linked at once, C stays out.
    const int back = add_peer(lower_id(a), same_identity_as(b));
    connect_both(a, back);
    ASSERT_TRUE(wait_for([&] { return agreed(a, back) && agreed(back, a); }));
    EXPECT_EQ(conversation_of(a, back), "");
    if (proof == Proof::Receipt) {
      auto m = send(a, ca, "are you back?");
      ASSERT_TRUE(m) << m.error();
      ASSERT_TRUE(wait_for([&] { return conversation_of(a, back) == ca; }));
      ASSERT_TRUE(wait_for([&] {
        for (const auto& held : messages(a, ca))
          if (held.id == m->id) return held.status.starts_with("delivered:");
        return false;
      }));
    } else {
      // The initiator agrees on the session before it makes the conversation.
      ASSERT_TRUE(wait_for([&] { return !conversation_of(back, a).empty(); }));
      const std::string cb = conversation_of(back, a);
      ASSERT_TRUE(send(back, cb, "it is me"));
      ASSERT_TRUE(wait_for([&] { return events(a, "message-received").size() == 1; }));
      EXPECT_EQ(events(a, "message-received")[0].payload["conversation_id"], ca);
      EXPECT_EQ(conversation_of(a, back), ca);
    }
    ASSERT_EQ(events(a, "session-established").size(), 2u);
    EXPECT_EQ(events(a, "session-established")[1].payload["peer_id"], peers_[back].text);
    EXPECT_EQ(conversation_of(a, b), "");
    EXPECT_EQ(conversation_of(a, c), "");
    EXPECT_EQ(contacts(a).size(), 1u);

    // The conversation goes on with the proven peer; C's traffic still changes nothing.
    for (auto& p : non_texts(before->id)) receive(a, peers_[c].id, std::move(p));
    const std::size_t got = events(back, "message-received").size();
    ASSERT_TRUE(send(a, ca, "welcome back"));
    ASSERT_TRUE(wait_for([&] { return events(back, "message-received").size() == got + 1; }));
    settle();
    EXPECT_EQ(messages(a, ca).front().text, "before");
    EXPECT_TRUE(messages(a, ca).front().reactions.empty());
    EXPECT_TRUE(events(a, "messages-deleted").empty());
  }
}

TEST_F(ProofTest, AContactAddedByKeyGetsThePeerThatProvesIt) {
  const int a = add_peer();
  const int b = add_peer();
  const int c = add_peer(lower_id(a), LocalIdentity::claiming(identity_of(b)));
  const std::string key = zolv_crypto::hex_encode(identity_of(b));
  ASSERT_TRUE(sync(peers_[a].state->generate_identity()));
  auto added = command(a, "add_contact", {{"displayName", "Bob"}, {"publicKeyHex", key}});
  ASSERT_TRUE(added) << added.error();
  const std::string conversation = (*added)["conversation_id"];

  // A peer merely naming the key first: no conversation of its own, none of Bob's.
  connect_both(a, c);
  ASSERT_TRUE(wait_for([&] { return agreed(a, c); }));
  connect_both(a, b);
  ASSERT_TRUE(wait_for([&] { return agreed(a, b) && agreed(b, a); }));
  settle();
  EXPECT_EQ(contacts(a).size(), 1u);
  EXPECT_EQ(conversation_of(a, b), "");
  EXPECT_EQ(conversation_of(a, c), "");
  // Not linked by key alone: a second add_contact makes no link either.
  EXPECT_TRUE(events(a, "session-established").empty());

  auto first = send(a, conversation, "hi Bob");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(wait_for([&] { return conversation_of(a, b) == conversation; }));
  const std::string at_b = conversation_of(b, a);
  ASSERT_TRUE(send(b, at_b, "hi A"));
  ASSERT_TRUE(wait_for([&] { return events(a, "message-received").size() == 1; }));
  EXPECT_EQ(events(a, "message-received")[0].payload["conversation_id"], conversation);
  const auto held = messages(a, conversation);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_TRUE(held[0].status.starts_with("delivered:")) << held[0].status;
  EXPECT_EQ(held[1].text, "hi A");
  ASSERT_EQ(contacts(a).size(), 1u);
  EXPECT_EQ(contacts(a)[0].display_name, "Bob");
  EXPECT_EQ(conversation_of(a, c), "");

  // Once proven, add_contact names the peer's conversation instead of opening another.
  auto again = command(a, "add_contact", {{"displayName", "Robert"}, {"publicKeyHex", key}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["conversation_id"], conversation);
  EXPECT_EQ(contacts(a).size(), 1u);
}

TEST_F(ProofTest, AddContactDoesNotNameAPeerThatOnlyClaimsTheKey) {
  const int a = add_peer();
  const int b = add_peer();
  const int c = add_peer(lower_id(a), LocalIdentity::claiming(identity_of(b)));
  connect_both(a, c);
  ASSERT_TRUE(wait_for([&] { return events(a, "session-established").size() == 1; }));
  const std::string stranger = conversation_of(a, c);
  ASSERT_TRUE(sync(peers_[a].state->generate_identity()));
  auto added = command(a, "add_contact", {{"displayName", "Bob"}, {"publicKeyHex", zolv_crypto::hex_encode(identity_of(b))}});
  ASSERT_TRUE(added) << added.error();
  EXPECT_NE((*added)["conversation_id"], stranger);
  ASSERT_EQ(contacts(a).size(), 2u);
  EXPECT_EQ(contacts(a)[0].display_name, "Peer " + peers_[c].text.substr(0, 8));
}

// --- What strangers' handshakes leave behind -------------------------------------------------

TEST_F(ProofTest, BundlesWithKeysOfTheWrongLengthAreRefused) {
  const int a = add_peer();
  struct Case {
    const char* name;
    std::function<void(protocol::PeerKeyBundle&)> spoil;
  };
  const std::vector<Case> cases = {
      {"short verifying key", [](protocol::PeerKeyBundle& b) { b.verifying_key.resize(31); }},
      {"long verifying key", [](protocol::PeerKeyBundle& b) { b.verifying_key.resize(4096, 1); }},
      {"no signed prekey", [](protocol::PeerKeyBundle& b) { b.signed_prekey.clear(); }},
      {"long signed prekey", [](protocol::PeerKeyBundle& b) { b.signed_prekey.resize(33, 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionManager theirs(LocalIdentity::generate());
    auto init = theirs.create_handshake_init(peers_[a].text);
    c.spoil(init.sender_bundle);
    receive(a, zolv_p2p::PeerId::random(), payload(WireKind::KIND_HANDSHAKE_INIT, protocol::write_handshake_init(init)));
  }
  settle();
  EXPECT_TRUE(sent_kind(a, kAck).empty());
  EXPECT_TRUE(contacts(a).empty());
  EXPECT_EQ(sessions_held(a), 0u);
  EXPECT_EQ(network_log().count("[ZOLV] Refusing handshake from"), static_cast<int>(cases.size()));

  // Also in an ack: the session stays pending.
  const int b = add_peer();
  wire_on = false;
  connected(a, b);
  ASSERT_TRUE(wait_for([&] { return sent_kind(a, kInit).size() == 1; }));
  SessionManager theirs(LocalIdentity::generate());
  protocol::HandshakeAck bad{theirs.local_identity().to_bundle(std::nullopt), protocol::Bytes(32, 9)};
  bad.responder_bundle.signed_prekey.resize(5);
  receive(a, peers_[b].id, payload(WireKind::KIND_HANDSHAKE_ACK, protocol::write_handshake_ack(bad)));
  settle();
  EXPECT_FALSE(agreed(a, b));
  EXPECT_TRUE(contacts(a).empty());
}

TEST_F(ProofTest, InitsWithHugeNamesLeaveNothingBig) {
  const int a = add_peer();
  // Twelve inits with a 4 MB name each (the limit on new conversations answers ten of them).
  const std::string huge(4'000'000, 'n');
  std::vector<std::vector<uint8_t>> inits;
  for (int i = 0; i < 12; ++i) {
    SessionManager theirs(LocalIdentity::generate());
    auto init = theirs.create_handshake_init(peers_[a].text);
    init.sender_bundle.display_name = huge;
    inits.push_back(payload(WireKind::KIND_HANDSHAKE_INIT, protocol::write_handshake_init(init)));
  }
  settle();
  const std::size_t before = resident_bytes();
  for (auto& p : inits) receive(a, zolv_p2p::PeerId::random(), std::move(p));
  inits.clear();
  settle();
  ASSERT_EQ(sent_kind(a, kAck).size(), 10u);
  // Whole bodies kept would be 40 MB and names kept as many again.
  const std::size_t after = resident_bytes();
#ifndef __SANITIZE_ADDRESS__
  // The address sanitizer's quarantine keeps freed blocks resident, so the size says nothing there.
  EXPECT_LT(after, before + 16'000'000) << "grew by " << (after - before) << " bytes";
#else
  (void)before;
  (void)after;
#endif
  with(peers_[a].state->sessions, [](SessionManager& s) {
    for (const auto& [peer, session] : s.peer_sessions()) {
      ASSERT_TRUE(session.display_name);
      EXPECT_EQ(session.display_name->size(), session::kMaxPeerNameChars);
    }
  });
}

TEST_F(ProofTest, SessionsOfPeersWithoutAConversationAreBounded) {
  const int a = add_peer();
  const int b = add_peer();
  connect_both(a, b);
  ASSERT_TRUE(wait_for([&] { return events(a, "session-established").size() == 1; }));
  // Peers claiming B's key (no limit on new conversations holds them back), and peers A starts a
  // handshake with that never answer.
  const auto claimed = identity_of(b);
  const std::size_t extra = network::kMaxUnlinkedSessions + 44;
  for (std::size_t i = 0; i < extra; ++i) {
    SessionManager theirs(LocalIdentity::claiming(claimed));
    receive(a, zolv_p2p::PeerId::random(),
            payload(WireKind::KIND_HANDSHAKE_INIT, protocol::write_handshake_init(theirs.create_handshake_init(peers_[a].text))));
  }
  for (std::size_t i = 0; i < extra; ++i) push(a, zolv_network::NodeEvent::PeerConnected{lower_id(a)});
  settle();
  EXPECT_EQ(sessions_held(a), network::kMaxUnlinkedSessions + 1);  // B's stays
  EXPECT_TRUE(agreed(a, b));
  EXPECT_EQ(conversation_of(a, b), events(a, "session-established")[0].payload["conversation_id"]);
}

}  // namespace
}  // namespace zolv_desktop_lib
