// The network loop with the node replaced by the test: handshakes, texts and receipts between two
// loops over a wire the test controls, and the bounds on what peers can make the loop do.
#include <zolv_crypto/hex.hpp>

#include "../storage/database_queries.hpp"
#include "loop_fixture.hpp"
#include "zolv_desktop_lib/protocol.hpp"

namespace zolv_desktop_lib {
namespace {

using namespace std::chrono_literals;
using test::LoopTest;
using json = nlohmann::ordered_json;
using protocol::WireKind;
using zolv_network::NodeEvent;

// The first byte of a payload is its kind; the wire filters below compare p[0] with these. They
// are plain numbers, so they do not follow if the values behind WireKind change.
constexpr uint8_t kInit = 3, kAck = 4, kText = 5, kDeliveryAck = 8;

// Writes a payload out by hand, kind byte first, for input that should not pass through
// build_payload: unknown kinds, surplus bytes, ciphertext that is not one.
std::vector<uint8_t> bytes(std::initializer_list<uint8_t> b) { return std::vector<uint8_t>(b); }
std::vector<uint8_t> payload(WireKind kind, std::string_view body) { return protocol::build_payload(kind, body); }

// Peers are addressed by their index in peers_, in the order add_peer made them. The tests rely on
// peer 0 having the greater network id, since that decides who sends the init.
class NetworkLoopTest : public LoopTest {
 protected:
  // Two peers that completed one handshake; gives their conversation ids (peer 0, peer 1).
  std::pair<std::string, std::string> handshake(int a = 0, int b = 1) {
    // Works only for two peers with no earlier session: the wait asks for exactly one
    // "session-established" on each side, so an older event on either would make it run out.
    connect_both(a, b);
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and this
    // function returns one. After a failure the caller still goes on with whatever ids
    // conversation_of gives.
    EXPECT_TRUE(wait_for([&] { return events(a, "session-established").size() == 1 &&
                                      events(b, "session-established").size() == 1; }));
    return {conversation_of(a, b), conversation_of(b, a)};
  }
  // The session identity key in hex, as a contact holds it in public_key_hex. It is separate from
  // the network id in peers_[at].text, and a peer can keep it under a new network id.
  std::string identity_hex(int at) {
    return with(peers_[at].state->sessions,
                [](SessionManager& s) { return zolv_crypto::hex_encode(s.local_identity().identity_public()); });
  }
};

TEST_F(NetworkLoopTest, OneHandshakeOpensOneConversationOnEachSide) {
  add_peer();
  add_peer();
  const auto& log = network_log();
  auto [c0, c1] = handshake();
  // Let both loops run dry before counting, so that a surplus init or ack would be seen and not
  // missed.
  settle();

  EXPECT_EQ(sent_kind(0, kInit).size(), 1u);  // the greater id initiates
  EXPECT_EQ(sent_kind(1, kInit).size(), 0u);
  EXPECT_EQ(sent_kind(1, kAck).size(), 1u);
  ASSERT_EQ(contacts(0).size(), 1u);
  ASSERT_EQ(contacts(1).size(), 1u);
  EXPECT_EQ(contacts(0)[0].public_key_hex, identity_hex(1));
  EXPECT_EQ(contacts(1)[0].public_key_hex, identity_hex(0));
  EXPECT_EQ(contacts(0)[0].display_name, "Peer " + peers_[1].text.substr(0, 8));
  // Each side makes its own conversation id. A test must use c0 for calls on peer 0 and c1 for
  // calls on peer 1; one side's id means nothing to the other.
  EXPECT_NE(c0, c1);

  const auto e = events(1, "session-established")[0].payload;
  // Comparing the dumped text also fixes the order of the keys, as ordered_json writes them in the
  // order given here.
  EXPECT_EQ(e.dump(), json({{"conversation_id", c1}, {"display_name", "Peer " + peers_[0].text.substr(0, 8)},
                            {"peer_id", peers_[0].text}})
                          .dump());
  EXPECT_EQ(log.count("[ZOLV] Session fully established with " + peers_[1].text.substr(0, 16)), 1);
  EXPECT_EQ(log.count("[ZOLV] Peer " + peers_[0].text.substr(0, 16) + " has higher PeerId"), 0);
}

TEST_F(NetworkLoopTest, TextsBothWaysWithReceipts) {
  add_peer();
  add_peer();
  auto [c0, c1] = handshake();

  auto m = send(0, c0, "hello there");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->status, "sent");
  ASSERT_TRUE(wait_for([&] { return events(1, "message-received").size() == 1; }));
  EXPECT_EQ(events(1, "message-received")[0].payload.dump(),
            json({{"conversation_id", c1}, {"from", peers_[0].text}, {"text", "hello there"}}).dump());
  // Stored under the sender's identifier; the ack names it and the sender's status follows.
  ASSERT_EQ(messages(1, c1).size(), 1u);
  EXPECT_EQ(messages(1, c1)[0].id, m->id);
  // The receiver's copy holds the bare word "delivered", while the sender's copy goes from "sent"
  // to "delivered:" with something after the colon. Code that looks at the status has to tell the
  // two forms apart.
  EXPECT_EQ(messages(1, c1)[0].status, "delivered");
  ASSERT_TRUE(wait_for([&] { return messages(0, c0)[0].status.starts_with("delivered:"); }));
  // operator[] gives 0 for a conversation without an entry, so a missing count fails the
  // comparison and does not throw.
  EXPECT_EQ(with(peers_[1].state->unread_counts, [&](std::map<std::string, uint32_t>& u) { return u[c1]; }), 1u);

  auto r = send(1, c1, "and back");
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(wait_for([&] { return events(0, "message-received").size() == 1; }));
  EXPECT_EQ(messages(0, c0).back().text, "and back");

  // A read receipt from the peer turns the listed own messages "read:{t}" and nothing else.
  const protocol::ReadReceipt receipt{{m->id, r->id, "unknown"}, 77};
  // The list mixes the three cases: m is peer 0's own text, r was written by peer 1, and "unknown"
  // is held by nobody. The receipt's time 77 ends up in the status as "read:77"; the id nobody
  // holds must not upset the other two.
  receive(0, peers_[1].id, payload(WireKind::KIND_READ_RECEIPT, protocol::write_read_receipt(receipt)));
  settle();
  const auto held = messages(0, c0);
  EXPECT_EQ(held[0].status, "read:77");
  EXPECT_EQ(held[1].status, "delivered");  // the peer's own message is not the peer's to mark
}

TEST_F(NetworkLoopTest, ConnectionsCloseTogetherGiveOneInit) {
  add_peer();
  add_peer();
  // Both dialled at once, and a discovery dialled too: three connections before any ack.
  wire_on = false;
  // With the wire off no ack can come back, so each later connection finds the first init still
  // unanswered. Peer 0 must see that one is pending and send no other.
  connected(0, 1);
  connected(0, 1);
  connected(1, 0);
  connected(0, 1);
  settle();
  EXPECT_EQ(sent_kind(0, kInit).size(), 1u);
  EXPECT_EQ(sent_kind(1, kInit).size(), 0u);
}

TEST_F(NetworkLoopTest, UnansweredInitIsSentAgainUnchanged) {
  add_peer();
  add_peer();
  // The first init is lost.
  std::atomic<int> inits{0};
  // Returning false loses the payload. The && counts only inits: the first finds inits at 0 and is
  // dropped, the second finds 1 and passes, and payloads of other kinds leave the counter alone.
  wire_filter = [&](int, int, const std::vector<uint8_t>& p) { return !(p[0] == kInit && inits++ == 0); };
  connect_both(0, 1);
  settle();
  EXPECT_TRUE(events(0, "session-established").empty());
  advance(31s);  // the loop's tick looks once a second
  ASSERT_TRUE(wait_for([&] {
    return events(0, "session-established").size() == 1 && events(1, "session-established").size() == 1;
  }));
  const auto all = sent_kind(0, kInit);
  ASSERT_EQ(all.size(), 2u);
  // The repeat has to be the same bytes, not a new handshake: a responder whose ack was lost
  // recognises the init it has already answered, which the next test depends on.
  EXPECT_EQ(all[0].payload, all[1].payload);
}

TEST_F(NetworkLoopTest, LostAckIsAnsweredAgainForTheSameInit) {
  add_peer();
  add_peer();
  std::atomic<int> acks{0};
  wire_filter = [&](int, int, const std::vector<uint8_t>& p) { return !(p[0] == kAck && acks++ == 0); };
  connect_both(0, 1);
  // The responder opens its session on the init, before it can know whether its ack arrived. Until
  // the init is repeated the two sides therefore disagree, as the empty event list of peer 0
  // shows.
  ASSERT_TRUE(wait_for([&] { return events(1, "session-established").size() == 1; }));
  settle();
  EXPECT_TRUE(events(0, "session-established").empty());
  advance(31s);
  ASSERT_TRUE(wait_for([&] { return events(0, "session-established").size() == 1; }));
  // Answering the repeated init sends the ack again but opens nothing new: still one event on peer
  // 1.
  EXPECT_EQ(events(1, "session-established").size(), 1u);
  // Both sides agree: a text decrypts.
  auto c0 = conversation_of(0, 1);
  // This text decrypts only if the second ack belongs to the session peer 1 already holds. Had the
  // repeat started another session on one side, the keys would differ.
  ASSERT_TRUE(send(0, c0, "after a lost ack"));
  ASSERT_TRUE(wait_for([&] { return events(1, "message-received").size() == 1; }));
}

TEST_F(NetworkLoopTest, PeerBackUnderNewIdKeepsItsConversation) {
  add_peer();
  add_peer();
  auto [c0, c1] = handshake();
  ASSERT_TRUE(send(0, c0, "before"));
  ASSERT_TRUE(wait_for([&] { return events(1, "message-received").size() == 1; }));

  // Peer 1 comes back under a new network id with the same session identity.
  auto stored = with(peers_[1].state->sessions, [](SessionManager& s) { return s.local_identity().to_stored_bytes(); });
  // Rebuilt from the stored bytes, which gives a second object with the same keys while peer 1's
  // own session manager keeps its identity.
  LocalIdentity same = *LocalIdentity::from_stored_bytes(stored.span());
  // Drawn again until it sorts below peer 0's id, so that peer 0 is the initiator towards the new
  // id as it was towards the old one.
  zolv_p2p::PeerId new_id = zolv_p2p::PeerId::random();
  while (!(new_id.to_string() < peers_[0].text)) new_id = zolv_p2p::PeerId::random();
  const int back = add_peer(new_id, std::move(same));

  // Naming the key is no proof: the conversation stays with the old id, also while that one is
  // still connected.
  connected(0, 1);
  connect_both(0, back);
  // No event tells of this handshake, because the conversation does not move yet, so the test
  // waits on the session state itself.
  ASSERT_TRUE(wait_for([&] {
    return with(peers_[0].state->sessions, [&](SessionManager& s) { return s.is_agreed(peers_[back].text); });
  }));
  settle();
  EXPECT_EQ(events(0, "session-established").size(), 1u);
  EXPECT_EQ(conversation_of(0, back), "");
  EXPECT_EQ(conversation_of(0, 1), c0);

  // The old connection closes; the next text reaches the new id too, whose receipt proves the key.
  closed(0, 1);
  // Peer 0 has two connections to the old id, one from handshake() and one added above. Both must
  // close before the old id counts as gone; one close alone would leave it connected.
  closed(0, 1);
  auto after = send(0, c0, "after");
  ASSERT_TRUE(after) << after.error();
  ASSERT_TRUE(wait_for([&] { return events(back, "message-received").size() == 1; }));
  ASSERT_TRUE(wait_for([&] { return events(0, "session-established").size() == 2; }));
  // The contact is kept, not made anew: the same conversation id, and a display name still built
  // from the old network id. Only peer_id is new.
  EXPECT_EQ(events(0, "session-established")[1].payload.dump(),
            json({{"conversation_id", c0}, {"display_name", "Peer " + peers_[1].text.substr(0, 8)},
                  {"peer_id", peers_[back].text}})
                .dump());
  EXPECT_EQ(contacts(0).size(), 1u);
  EXPECT_EQ(conversation_of(0, 1), "");
  EXPECT_EQ(conversation_of(0, back), c0);
  // The old id's session goes once the conversation has moved, so that a later text has a single
  // peer to go to.
  EXPECT_FALSE(with(peers_[0].state->sessions, [&](SessionManager& s) { return s.find(peers_[1].text) != nullptr; }));
  ASSERT_TRUE(send(0, c0, "again"));
  ASSERT_TRUE(wait_for([&] { return events(back, "message-received").size() == 2; }));
  const auto held = messages(0, c0);
  // "before", "after" and "again": the history stays in one conversation across the change of id.
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0].text, "before");
}

TEST_F(NetworkLoopTest, TypingAndPresenceOnlyFromPeersWithAConversation) {
  add_peer();
  add_peer();
  const auto stranger = zolv_p2p::PeerId::random();
  // Sent before the handshake, from an id without a conversation. Neither this nor the stranger's
  // presence may show among the events counted at the end.
  receive(1, stranger, bytes({12}));
  receive(1, stranger, payload(WireKind::KIND_PRESENCE, R"({"status":"here","timestamp":1})"));
  handshake();
  receive(1, peers_[0].id, bytes({12, 1, 2}));  // bytes after the kind are ignored
  receive(1, peers_[0].id, bytes({13}));
  const std::string long_status(300, 'a');
  receive(1, peers_[0].id,
          payload(WireKind::KIND_PRESENCE, R"({"status":")" + long_status + R"(","timestamp":5})"));
  receive(1, peers_[0].id, payload(WireKind::KIND_PRESENCE, R"({"status":"x"})"));  // no timestamp
  settle();
  const auto typing = events(1, "peer-typing");
  // Two events for three typing payloads: 12 and 13 from peer 0 give true and false, and the
  // stranger's 12 gives none.
  ASSERT_EQ(typing.size(), 2u);
  EXPECT_EQ(typing[0].payload.dump(), json({{"is_typing", true}, {"peer_id", peers_[0].text}}).dump());
  EXPECT_EQ(typing[1].payload.dump(), json({{"is_typing", false}, {"peer_id", peers_[0].text}}).dump());
  const auto presence = events(1, "peer-presence");
  // One event for three presence payloads. The stranger's and the one without a timestamp are
  // dropped whole; the long status is kept but cut from 300 to 256 characters.
  ASSERT_EQ(presence.size(), 1u);
  EXPECT_EQ(presence[0].payload.dump(),
            json({{"peer_id", peers_[0].text}, {"status", std::string(256, 'a')}, {"timestamp", 5}}).dump());
}

TEST_F(NetworkLoopTest, PayloadWarningsAreRateLimited) {
  add_peer();
  const auto& log = network_log();
  const auto p = zolv_p2p::PeerId::random();
  const std::string from = p.to_string().substr(0, 16);
  for (uint8_t kind : {0, 1, 2, 15, 17, 50, 255}) receive(0, p, bytes({kind}));
  // An empty payload has no kind byte to report, so it gets its own warning, but it draws on the
  // same allowance as the unknown kinds.
  receive(0, p, {});
  settle();
  for (int kind : {0, 1, 2, 15, 17, 50, 255}) {
    EXPECT_EQ(log.count(fmt::format("[ZOLV] Unknown wire message type {} from {}", kind, from)), 1) << kind;
  }
  EXPECT_EQ(log.count("[ZOLV] Received invalid wire message from " + from), 1);
  // The seven unknown kinds and the empty payload have used 8 of the 10 warnings. Of these fifty,
  // 2 are logged and 48 only counted, which is the number reported below.
  for (int i = 0; i < 50; ++i) receive(0, p, bytes({200}));
  settle();
  EXPECT_EQ(log.count("[ZOLV] Unknown wire message type 200"), 2);  // 10 a minute in all
  // Past the minute the allowance is fresh. The summary of what was held back comes out with the
  // next warning, so a payload has to follow for it to appear.
  advance(61s);
  receive(0, p, bytes({201}));
  settle();
  EXPECT_EQ(log.count("[ZOLV] 48 more payload warnings were suppressed"), 1);
  EXPECT_EQ(log.count("[ZOLV] Unknown wire message type 201"), 1);
}

TEST_F(NetworkLoopTest, NewConversationsFromHandshakesAreRateLimited) {
  add_peer();
  const auto& log = network_log();
  // Every round has its own identity and its own network id, so each init asks for a new
  // conversation. Ten are opened and two refused, and a refused one leaves neither contact nor
  // event.
  for (int i = 0; i < 12; ++i) {
    auto other = LocalIdentity::generate();
    SessionManager theirs(std::move(other));
    const auto id = zolv_p2p::PeerId::random();
    const auto init = theirs.create_handshake_init(peers_[0].text);
    receive(0, id, payload(WireKind::KIND_HANDSHAKE_INIT, protocol::write_handshake_init(init)));
  }
  settle();
  EXPECT_EQ(events(0, "session-established").size(), 10u);
  EXPECT_EQ(contacts(0).size(), 10u);
  EXPECT_EQ(log.count("[ZOLV] Too many new conversations"), 2);
  advance(61s);
  // A refusal is not lasting: after a minute a newcomer gets the eleventh contact. Its init is
  // accepted although it was created for "x" and not for peer 0's id.
  SessionManager late(LocalIdentity::generate());
  receive(0, zolv_p2p::PeerId::random(),
          payload(WireKind::KIND_HANDSHAKE_INIT, protocol::write_handshake_init(late.create_handshake_init("x"))));
  settle();
  EXPECT_EQ(contacts(0).size(), 11u);
}

TEST_F(NetworkLoopTest, DisplayNamesAreCleanedBeforeTheyNameAContact) {
  struct Case {
    std::string given;
    std::string kept;
  };
  // When adding a case, mind that a hex escape takes in every hex digit after it: a letter from a
  // to f straight after "\x01" would become part of the escape. Split the literal there.
  const std::vector<Case> cases = {
      {"Alice", "Alice"},
      {"  Bob\t ", "Bob"},
      {"\xe2\x80\x83 Eve \xe3\x80\x80", "Eve"},          // Unicode white space
      {"Mal\x01lo\x1b[31mry\x7f", "Mallo[31mry"},       // control characters go
      {"C\xc2\x85harlie", "Charlie"},                    // C1 control
      {"", ""},
      {std::string(70, 'x'), std::string(64, 'x')},
      {std::string(63, 'y') + "\xc3\xa9\xc3\xa9", std::string(63, 'y') + "\xc3\xa9"},  // characters, not bytes
  };
  // Only the control characters themselves go: of the colour sequence the escape byte is removed
  // and the printable "[31m" stays. The limit is 64 characters: 63 y and two é are 65 characters
  // in 67 bytes, and are cut to 64 characters in 65 bytes, never in the middle of an é.
  for (const auto& c : cases) EXPECT_EQ(network::sanitize_display_name(c.given), c.kept) << c.given;

  add_peer();
  SessionManager theirs(LocalIdentity::generate());
  auto init = theirs.create_handshake_init(peers_[0].text);
  // Set after the init was built, as a peer may put anything in its bundle. The leading spaces,
  // the newline, the bell and the last space all go, and the name left over is used in place of
  // the "Peer ..." default.
  init.sender_bundle.display_name = "  Mallory\n\x07 ";
  receive(0, zolv_p2p::PeerId::random(), payload(WireKind::KIND_HANDSHAKE_INIT, protocol::write_handshake_init(init)));
  ASSERT_TRUE(wait_for([&] { return contacts(0).size() == 1; }));
  EXPECT_EQ(contacts(0)[0].display_name, "Mallory");
}

TEST_F(NetworkLoopTest, AckWithABadKeyCreatesNoContact) {
  add_peer();
  add_peer();
  wire_on = false;
  connected(0, 1);
  // The bad ack must meet a pending init. Without this wait it could arrive first and be turned
  // away as unasked for, and the key length would not be tested.
  ASSERT_TRUE(wait_for([&] { return sent_kind(0, kInit).size() == 1; }));
  // An ack whose bundle key is not 32 bytes.
  SessionManager theirs(LocalIdentity::generate());
  protocol::HandshakeAck bad{theirs.local_identity().to_bundle(std::nullopt), protocol::Bytes(32, 9)};
  // One byte short is enough. The rest of the ack is well formed, so it can be written and parsed
  // and the length of the key is what remains to be refused.
  bad.responder_bundle.dh_public.resize(31);
  receive(0, peers_[1].id, payload(WireKind::KIND_HANDSHAKE_ACK, protocol::write_handshake_ack(bad)));
  // An ack for a peer this side never sent an init to.
  receive(0, zolv_p2p::PeerId::random(), payload(WireKind::KIND_HANDSHAKE_ACK, protocol::write_handshake_ack(bad)));
  settle();
  EXPECT_TRUE(contacts(0).empty());
  EXPECT_TRUE(events(0, "session-established").empty());
}

TEST_F(NetworkLoopTest, KnownPeersAreBoundedAndRefreshed) {
  add_peer();
  auto addr = [](int port) { return *zolv_p2p::Multiaddr::parse(fmt::format("/ip4/10.0.0.1/udp/{}/quic-v1", port)); };
  // A peer with a conversation is never dropped to make room.
  const auto kept = zolv_p2p::PeerId::random();
  // The entry is written straight into the map, which is what marks a peer as having a
  // conversation here; no handshake is needed for it.
  with(peers_[0].state->peer_conversations,
       [&](std::map<std::string, std::string>& p) { p[kept.to_string()] = "conv"; });
  push(0, NodeEvent::PeerDiscovered{kept, {addr(1)}});
  std::vector<zolv_p2p::PeerId> ids;
  // With the kept peer this makes kMaxKnownPeers + 6 peers, so six must go. The kept one is the
  // oldest but has a conversation, so ids[0] to ids[5] go instead and ids[6] comes second.
  for (std::size_t i = 0; i < network::kMaxKnownPeers + 5; ++i) {
    ids.push_back(zolv_p2p::PeerId::random());
    push(0, NodeEvent::PeerDiscovered{ids.back(), {addr(2)}});
  }
  // A known peer's new address comes first; a repeated one is not doubled.
  push(0, NodeEvent::PeerDiscovered{kept, {addr(3)}});
  // After addr(3) the list is 3, 1; seeing addr(1) again moves it to the front, giving 1, 3. The
  // peer itself keeps its place in the list, so it is still first.
  push(0, NodeEvent::PeerDiscovered{kept, {addr(1)}});
  settle();
  const auto known = with(peers_[0].state->known_peers, [](std::vector<PeerInfo>& k) { return k; });
  ASSERT_EQ(known.size(), network::kMaxKnownPeers);
  EXPECT_EQ(known.front().peer_id, kept.to_string());
  EXPECT_EQ(known.front().addresses,
            (std::vector<std::string>{addr(1).to_string(), addr(3).to_string()}));
  EXPECT_EQ(known[1].peer_id, ids[6].to_string());  // the six oldest without a conversation went
  EXPECT_EQ(known.back().peer_id, ids.back().to_string());
}

// A peer met only by a connection (a typed address, or one that dialled us) is listed too: with
// the address dialled, else none; a later discovery adds its addresses without a second entry.
TEST_F(NetworkLoopTest, ConnectedPeersAreKnownPeers) {
  add_peer();
  const auto dialled = zolv_p2p::PeerId::random(), inbound = zolv_p2p::PeerId::random();
  const auto at = *zolv_p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/4242/quic-v1");
  const auto found = *zolv_p2p::Multiaddr::parse("/ip4/10.0.0.7/udp/4001/quic-v1");
  push(0, NodeEvent::PeerConnected{dialled, at});
  push(0, NodeEvent::PeerConnected{inbound});
  // A second connection of the same peer must not list it twice: the size of 2 below counts peers,
  // not connections.
  push(0, NodeEvent::PeerConnected{inbound});
  push(0, NodeEvent::PeerDiscovered{inbound, {found}});
  settle();
  const auto known = with(peers_[0].state->known_peers, [](std::vector<PeerInfo>& k) { return k; });
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known[0].peer_id, dialled.to_string());
  EXPECT_EQ(known[0].addresses, std::vector<std::string>{at.to_string()});
  EXPECT_EQ(known[1].peer_id, inbound.to_string());
  EXPECT_EQ(known[1].addresses, std::vector<std::string>{found.to_string()});
}

TEST_F(NetworkLoopTest, ListenAddressesAndTheFirstPort) {
  add_peer();
  auto a = *zolv_p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/4242/quic-v1");
  auto b = *zolv_p2p::Multiaddr::parse("/ip4/10.1.1.1/udp/5555/quic-v1");
  push(0, NodeEvent::ListeningOn{a});
  push(0, NodeEvent::ListeningOn{b});
  push(0, NodeEvent::ListeningOn{a});  // withdrawn and reported again
  settle();
  const auto listen = with(peers_[0].state->listen_addresses, [](std::vector<std::string>& l) { return l; });
  // The stored addresses end in /p2p/ and the own id, so that they can be handed to another peer,
  // while the event further down carries the bare address. The repeated report adds no third entry
  // here.
  EXPECT_EQ(listen, (std::vector<std::string>{a.to_string() + "/p2p/" + peers_[0].text,
                                               b.to_string() + "/p2p/" + peers_[0].text}));
  // The first address decides: 5555 came later and does not replace 4242, and discovery was
  // started with the same port.
  EXPECT_EQ(peers_[0].loop->first_listen_port(), 4242);
  ASSERT_TRUE(peers_[0].discovery.has_value());
  EXPECT_EQ(peers_[0].discovery->port, 4242);
  EXPECT_EQ(peers_[0].discovery->local_peer_id, peers_[0].text);
  const auto listening = events(0, "network-listening");
  // The event is raised for each report, the repeated one included, although the list holds only
  // two addresses.
  ASSERT_EQ(listening.size(), 3u);
  EXPECT_EQ(listening[0].payload.dump(), json({{"address", a.to_string()}}).dump());

  struct Port {
    std::string text;
    std::optional<uint16_t> port;
  };
  // The number must fill its whole path component and fit 16 bits: 65536, an empty component and
  // "1x" give nothing, while a leading plus is accepted. Port 0 is a value, not the same as no
  // port.
  for (const auto& c : std::vector<Port>{{"/ip4/1.2.3.4/udp/9/quic-v1", 9},
                                         {"/ip4/1.2.3.4/udp/+65535", 65535},
                                         {"/ip4/1.2.3.4/udp/65536", std::nullopt},
                                         {"/ip4/1.2.3.4/udp/", std::nullopt},
                                         {"/ip4/1.2.3.4/tcp/80", std::nullopt},
                                         {"/ip4/1.2.3.4/udp/0", 0},
                                         {"/ip4/1.2.3.4/udp/1x", std::nullopt}}) {
    EXPECT_EQ(network::udp_port_of(c.text), c.port) << c.text;
  }
}

TEST_F(NetworkLoopTest, NoDiscoveryWhenTheFirstAddressHasNoPort) {
  add_peer();
  push(0, NodeEvent::ListeningOn{*zolv_p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")});
  push(0, NodeEvent::ListeningOn{*zolv_p2p::Multiaddr::parse("/ip4/127.0.0.1/udp/4242/quic-v1")});
  settle();
  // The decision is taken once, on the first address. It counts as made even when that address has
  // no UDP port, so the second address, which has one, starts nothing.
  EXPECT_TRUE(peers_[0].loop->discovery_started());
  EXPECT_FALSE(peers_[0].discovery.has_value());
}

TEST_F(NetworkLoopTest, RedialsBackOffPerPeer) {
  add_peer();
  const auto p = zolv_p2p::PeerId::random();
  const auto a = *zolv_p2p::Multiaddr::parse("/ip4/10.0.0.2/udp/7000/quic-v1");
  push(0, NodeEvent::PeerDiscovered{p, {a}});
  ASSERT_TRUE(wait_for([&] { return sent(0).size() == 1; }));  // the discovery dial

  // Counts only the commands that carry a dial, since sent() lists the other commands to the node
  // as well; has_value() adds 1 or 0.
  auto dials = [&] {
    std::size_t n = 0;
    for (const auto& c : sent(0)) n += c.dial.has_value();
    return n;
  };
  // Two connections; one closes: no redial while the other is up.
  push(0, NodeEvent::PeerConnected{p});
  push(0, NodeEvent::PeerConnected{p});
  push(0, NodeEvent::PeerDiscovered{p, {}});
  settle();
  EXPECT_FALSE(peers_[0].loop->redial_due(p.to_string()).has_value());

  // The last one closes: one redial after 1 s, then 2 s, 4 s ... for each further close.
  for (int round = 0; round < 4; ++round) {
    push(0, NodeEvent::PeerDiscovered{p, {}});
    settle();
    const std::size_t before = dials();
    EXPECT_EQ(before, 1u + round);
    // Stops 100 ms short of the round's delay of 2^round seconds, and the 200 ms further down pass
    // it. In round 2 that is 3.9 s, then 4.1 s.
    advance(std::chrono::seconds((1 << round) - 1) + 900ms);
    settle();
    EXPECT_EQ(dials(), before) << "round " << round;  // not yet
    advance(200ms);
    ASSERT_TRUE(wait_for([&] { return dials() == before + 1; })) << "round " << round;
    push(0, NodeEvent::PeerConnected{p});
  }
}

TEST_F(NetworkLoopTest, TextFromAPeerWithoutConversationOrThatDoesNotDecrypt) {
  add_peer();
  add_peer();
  const auto& log = network_log();
  receive(1, zolv_p2p::PeerId::random(), bytes({kText, 1, 2, 3}));
  auto [c0, c1] = handshake();
  receive(1, peers_[0].id, bytes({kText, 1, 2, 3}));
  settle();
  EXPECT_EQ(log.count("[ZOLV] No conversation for peer"), 1);
  EXPECT_EQ(log.count("[ZOLV] Decrypt failed from " + peers_[0].text.substr(0, 16) + ": "), 1);
  // No receipt may go out for a text that was not read, or the sender would show it as delivered.
  EXPECT_TRUE(sent_kind(1, kDeliveryAck).empty());
  EXPECT_TRUE(messages(1, c1).empty());
  // The session is untouched: the next real text decrypts.
  ASSERT_TRUE(send(0, c0, "still fine"));
  ASSERT_TRUE(wait_for([&] { return sent_kind(1, kDeliveryAck).size() == 1; }));
  // Read without waiting: the event has to be raised before the receipt goes out, or this could
  // still find none.
  EXPECT_EQ(events(1, "message-received").size(), 1u);
}

TEST_F(NetworkLoopTest, NoNodeMeansNoRatchetStep) {
  add_peer();
  add_peer();
  auto [c0, c1] = handshake();
  // The first part of the serialized ratchets, taken as bytes, so that any step on it shows as a
  // difference.
  auto send_state = [&] {
    return with(peers_[0].state->sessions,
                [&](SessionManager& s) { return s.serialize_ratchets(peers_[1].text)->first; });
  };
  const auto before = send_state();
  // Without a command sender the send has to fail before it encrypts. A step taken for a text that
  // never leaves would move this side's chain on for nothing.
  with(peers_[0].state->node_commands, [](std::shared_ptr<NodeCommandSender>& nc) { nc.reset(); });
  auto r = send(0, c0, "nowhere");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Network not started");
  const auto after = send_state();
  // The form with four iterators compares the lengths too, so a state that grew or shrank does not
  // pass.
  EXPECT_TRUE(std::equal(before.span().begin(), before.span().end(), after.span().begin(), after.span().end()));
  EXPECT_TRUE(messages(0, c0).empty());
}

TEST_F(NetworkLoopTest, FailedRatchetSaveFailsTheSend) {
  add_peer();
  add_peer();
  // Must come before the handshake and the sends, as without a database there is no ratchet save
  // that could fail.
  ASSERT_TRUE(sync(peers_[0].state->init_persistence()));
  auto [c0, c1] = handshake();
  ASSERT_TRUE(send(0, c0, "stored states"));
  const std::size_t texts_sent = sent_kind(0, kText).size();
  const bool refusing = with(peers_[0].state->persistence, [](std::optional<Persistence>& db) {
    // From here every insert into ratchet_state aborts with "disk full", the text that comes back
    // in the error of the send.
    return storage_test::run_script(
        storage_test::connection(*db),
        "CREATE TRIGGER refuse BEFORE INSERT ON ratchet_state BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  });
  ASSERT_TRUE(refusing);
  auto r = send(0, c0, "must not leave");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "save ratchet state: disk full");
  settle();
  // The state is saved before the text leaves. Otherwise a restart could load the older state and
  // encrypt another text with a message key already used.
  EXPECT_EQ(sent_kind(0, kText).size(), texts_sent);
  EXPECT_EQ(messages(0, c0).size(), 1u);
}

TEST_F(NetworkLoopTest, ReplyAndForwardCommands) {
  add_peer();
  add_peer();
  auto [c0, c1] = handshake();
  // Quotes are cut at 100 characters, not bytes: 99 q and one é stay, which is 101 bytes. The
  // reply's id is taken as given, even though no such message exists.
  const std::string quote = std::string(99, 'q') + "\xc3\xa9\xc3\xa9";  // 101 characters
  auto reply = command(0, "send_reply", {{"conversationId", c0}, {"replyToId", "not-a-message"},
                                         {"replyToText", quote}, {"text", "a reply"}});
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["reply_to_id"], "not-a-message");
  EXPECT_EQ((*reply)["reply_to_text"], std::string(99, 'q') + "\xc3\xa9");
  EXPECT_EQ(messages(0, c0).back().reply_to_text, std::string(99, 'q') + "\xc3\xa9");
  ASSERT_TRUE(wait_for([&] { return events(1, "message-received").size() == 1; }));
  EXPECT_EQ(events(1, "message-received")[0].payload["text"], "a reply");  // only the text travels

  // The source is itself a reply, yet the forwarded copy takes over only its text and the
  // forwarded mark; what it answered is left behind.
  auto forward = command(0, "forward_message", {{"messageId", (*reply)["id"]}, {"targetConversationId", c0}});
  ASSERT_TRUE(forward) << forward.error();
  EXPECT_EQ((*forward)["forwarded"], true);
  EXPECT_EQ((*forward)["text"], "a reply");
  EXPECT_FALSE(forward->contains("reply_to_id"));
  EXPECT_TRUE(messages(0, c0).back().forwarded);

  auto missing = command(0, "forward_message", {{"messageId", "nope"}, {"targetConversationId", c0}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Message nope not found");
  // The source message exists, so the wrong argument name is the only thing that can fail, and the
  // error must name the key that was expected.
  auto wrong_key = command(0, "forward_message", {{"messageId", (*reply)["id"]}, {"conversationId", c0}});
  ASSERT_FALSE(wrong_key);
  EXPECT_NE(wrong_key.error().find("targetConversationId"), std::string::npos);
  auto no_session = command(0, "send_message", {{"conversationId", "no-such-conversation"}, {"plaintext", "x"}});
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error(), "No crypto session for this conversation. Add a contact first.");

  // A reply to a message both sides hold arrives as a reply; its quote is the receiver's own copy.
  const std::string answered = (*reply)["id"];
  // The id from peer 0's reply can be used on peer 1 because a received text is stored under its
  // sender's identifier. Peer 0 then finds its own copy by that id and quotes "a reply" from it.
  auto back = command(1, "send_reply", {{"conversationId", c1}, {"replyToId", answered},
                                        {"replyToText", "words never said"}, {"text", "answer"}});
  ASSERT_TRUE(back) << back.error();
  ASSERT_TRUE(wait_for([&] { return events(0, "message-received").size() == 1; }));
  const Message got = messages(0, c0).back();
  EXPECT_EQ(got.text, "answer");
  EXPECT_EQ(got.reply_to_id, answered);
  EXPECT_EQ(got.reply_to_text, "a reply");
}

}  // namespace
}  // namespace zolv_desktop_lib
