/*
 * Runs SessionManager objects against each other in one process, handing each handshake record and
 * envelope from one to the other as a plain return value. A handshake goes init, ack, then
 * encrypted texts, and Pair performs its first two steps so that a test can start with an
 * established session. Refusals are checked by comparing the bytes of both ratchets before and
 * after the call, which state() provides. ScriptedRandom makes key generation repeatable, and
 * there the order of calls has to match the order of the scripted draws. LogCapture hooks into the
 * logger that the whole process shares, so it has to be gone before the next test.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <deque>
#include <string>

#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/primitives.hpp>
#include <zolv_crypto/random.hpp>
#include <zolv_crypto/uuid.hpp>

#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/session.hpp"

using namespace zolv_desktop_lib;
using namespace zolv_desktop_lib::session;
namespace prim = zolv_crypto::primitives;
using zolv_crypto::hex_encode;

namespace {

// The managers use these names as plain lookup keys; "peer-d" works as well further down. Log
// lines show the first 16 characters, which is why the tests expect 12D3KooWAliceAli and
// 12D3KooWBobBobBo.
const std::string kA = "12D3KooWAliceAliceAliceAliceAlice";
const std::string kB = "12D3KooWBobBobBobBobBobBobBobBob";

// Copies the secret into an ordinary vector, which can be compared and kept after the secret
// itself is gone.
std::vector<uint8_t> bytes_of(const zolv_crypto::SecretBytes& s) { return {s.span().begin(), s.span().end()}; }

// Both ratchets of a peer's session, as bytes, for "nothing changed" checks.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> state(const SessionManager& m, const std::string& peer) {
  // A session without ratchets gives two empty vectors. Two such results compare equal, so a
  // "nothing changed" check means something only when the session was established beforehand.
  auto r = m.serialize_ratchets(peer);
  if (!r) return {};
  return {bytes_of(r->first), bytes_of(r->second)};
}

// Each side files the other under its name: a holds a session for kB and b one for kA. Mixing up
// the two constants gives "No session for this peer".
struct Pair {
  SessionManager a = SessionManager::create();
  SessionManager b = SessionManager::create();
  // Failures are thrown because ASSERT cannot be used in a constructor; gtest then reports the
  // exception as a failed test. b is established as soon as it has handled the init, a only after
  // the ack.
  Pair() {
    auto init = a.create_handshake_init(kB);
    auto ack = b.handle_handshake_init(kA, init);
    if (!ack) throw std::runtime_error(ack.error());
    if (auto r = a.handle_handshake_ack(kB, *ack); !r) throw std::runtime_error(r.error());
  }
  // Every call moves a's send chain on by one, so the order of calls fixes the message numbers,
  // whatever the order of delivery. The default id is made anew for each call.
  std::vector<uint8_t> a_to_b(const std::string& text, const std::string& id = zolv_crypto::new_uuid_v4()) {
    auto env = a.encrypt_for_peer(kB, text, "conv", id);
    if (!env) throw std::runtime_error(env.error());
    return *env;
  }
};

// Collects the session target's log lines for one test.
class LogCapture {
 public:
  // The buffer keeps the last 32 lines, so a test that logs more loses the oldest ones. The
  // pattern "%v" leaves the bare message, without time or level, so that lines can be compared
  // exactly.
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32)) {
    sink_->set_pattern("%v");
    // sinks() hands out the logger's own vector and this changes it without a lock, so no other
    // thread may be logging at that moment.
    logging::logger(kLogTarget)->sinks().push_back(sink_);
  }
  // Removes just the sink this object added, found by its pointer. Without this, the logger would
  // keep the sink alive and go on filling it in later tests.
  ~LogCapture() {
    auto& sinks = logging::logger(kLogTarget)->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  // The sink returns lines with their line ending, which has to go before they can be compared
  // with a literal.
  std::vector<std::string> lines() const {
    auto out = sink_->last_formatted();
    for (auto& l : out) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Hands out prepared byte strings in the order they were pushed, one for each draw.
class ScriptedRandom final : public zolv_crypto::RandomSource {
 public:
  void push(std::vector<uint8_t> b) { q_.push_back(std::move(b)); }
  void push_fill(std::size_t n, uint8_t v) { q_.emplace_back(n, v); }
  void fill(std::span<uint8_t> out) override {
    // A draw must match the next entry in length exactly. An extra draw or one of another size
    // throws at once, so a change in how keys are drawn shows up here and not just as a wrong
    // result.
    if (q_.empty() || q_.front().size() != out.size()) throw std::logic_error("unexpected random draw");
    std::copy(q_.front().begin(), q_.front().end(), out.begin());
    q_.pop_front();
  }

 private:
  std::deque<std::vector<uint8_t>> q_;
};

}  // namespace

TEST(Handshake, TwoManagersExchangeTextsBothWays) {
  Pair p;
  EXPECT_TRUE(p.a.is_established(kB));
  EXPECT_TRUE(p.b.is_established(kA));
  const std::string id = zolv_crypto::new_uuid_v4();
  // The conversation id in the result is the one the receiver passes in, "conv-b", and not the
  // "conv" used when sealing. The message id does come from the sender.
  auto at_b = p.b.decrypt_from_peer(kA, p.a_to_b("hi Bob", id), "conv-b");
  ASSERT_TRUE(at_b) << at_b.error();
  EXPECT_EQ(at_b->text, "hi Bob");
  EXPECT_EQ(at_b->message_id, id);
  EXPECT_EQ(at_b->conversation_id, "conv-b");
  EXPECT_EQ(at_b->sender_identity, hex_encode(p.a.local_identity().identity_public()));

  // The replies use b's send chain, which is separate from the one a has used so far. Three in a
  // row show that the chain moves on correctly past its first message.
  for (int i = 0; i < 3; ++i) {
    auto env = p.b.encrypt_for_peer(kA, "reply " + std::to_string(i), "conv-a", zolv_crypto::new_uuid_v4());
    ASSERT_TRUE(env) << env.error();
    auto at_a = p.a.decrypt_from_peer(kB, *env, "conv-a");
    ASSERT_TRUE(at_a) << at_a.error();
    EXPECT_EQ(at_a->text, "reply " + std::to_string(i));
    EXPECT_EQ(at_a->sender_identity, hex_encode(p.b.local_identity().identity_public()));
  }
  EXPECT_FALSE(p.a.find(kB)->display_name);
}

TEST(Handshake, InjectedKeysGiveTheSharedVector) {
  const auto alice = zolv_crypto::hex_decode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const auto bob = zolv_crypto::hex_decode("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  ScriptedRandom script;
  // Declared after script and so destroyed before it: the replaced random source never points at a
  // dead object.
  zolv_crypto::ScopedRandomSource scope(script);
  script.push(*alice);
  script.push_fill(32, 0xa1);
  script.push_fill(32, 0xa2);
  // Creating a manager takes three draws of 32 bytes, which must already be in the queue. The
  // handshake then takes one more for each of its three calls.
  SessionManager a = SessionManager::create();
  script.push(*bob);
  script.push_fill(32, 0xb1);
  script.push_fill(32, 0x04);  // B prekey
  SessionManager b = SessionManager::create();

  script.push_fill(32, 0x03);  // A ephemeral
  auto init = a.create_handshake_init(kB);
  script.push_fill(32, 0xb2);  // B send ratchet key
  auto ack = b.handle_handshake_init(kA, init);
  ASSERT_TRUE(ack);
  script.push_fill(32, 0xa3);  // A send ratchet key
  ASSERT_TRUE(a.handle_handshake_ack(kB, *ack));

  // A fresh receive ratchet's root key is the session secret (bytes 65..96 of its state).
  const char* expected = "647b6f0be0752a25409e130d0839406530ce7fd2e00358b301f6a7c52817a7b9";
  // The second half of state() is the receive ratchet. The two sides computed the secret
  // independently, so finding the same expected value in both shows that they agree with each
  // other and with the fixed vector.
  const auto a_recv = state(a, kB).second, b_recv = state(b, kA).second;
  EXPECT_EQ(hex_encode(std::span(a_recv).subspan(65, 32)), expected);
  EXPECT_EQ(hex_encode(std::span(b_recv).subspan(65, 32)), expected);

  // Feeds the derivation a known input of the bytes 0 to 63, apart from any handshake. If only the
  // check above fails, the fault lies in what goes into the derivation and not in the derivation
  // itself.
  std::array<uint8_t, 64> counting{};
  for (int i = 0; i < 64; ++i) counting[i] = static_cast<uint8_t>(i);
  auto secret = derive_shared_secret(counting);
  ASSERT_TRUE(secret);
  EXPECT_EQ(hex_encode(secret->span()), "5b5c7f2a3099adf7b40bea7c57f7c20d7906a415b1adc189f3906d6ed71dddd3");
}

TEST(Handshake, BundleAndCertificateCarryTheSessionIdentity) {
  SessionManager m = SessionManager::create();
  const auto& id = m.local_identity();
  auto bundle = id.to_bundle(std::nullopt);
  EXPECT_EQ(bundle.dh_public, protocol::Bytes(id.identity_public().begin(), id.identity_public().end()));
  EXPECT_EQ(bundle.verifying_key, protocol::Bytes(id.verifying_key().begin(), id.verifying_key().end()));
  EXPECT_EQ(bundle.signed_prekey, protocol::Bytes(id.prekey_public().begin(), id.prekey_public().end()));
  EXPECT_FALSE(bundle.display_name);
  auto cert = id.sender_cert();
  EXPECT_EQ(cert.identity_key, id.identity_public());
  EXPECT_EQ(cert.expires, UINT64_MAX);
  // The signature covers 64 bytes, the identity key followed by the signing key. With the two
  // swapped, verification fails.
  std::array<uint8_t, 64> signed_part{};
  std::copy(cert.identity_key.begin(), cert.identity_key.end(), signed_part.begin());
  std::copy(cert.signing_public_key.begin(), cert.signing_public_key.end(), signed_part.begin() + 32);
  EXPECT_TRUE(prim::ed25519::verify(cert.signing_public_key, signed_part, cert.signature));
}

TEST(Handshake, RepeatedRecordsAndMissingSessions) {
  Pair p;
  LogCapture log;
  // A second init from an established peer is refused and changes nothing.
  SessionManager c = SessionManager::create();
  const auto before = state(p.b, kA);
  auto again = p.b.handle_handshake_init(kA, c.create_handshake_init(kB));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Session already established");
  EXPECT_EQ(state(p.b, kA), before);
  // Equal bytes show that the state is untouched; this shows that the session is also still usable
  // with the first peer.
  EXPECT_TRUE(p.b.decrypt_from_peer(kA, p.a_to_b("still here"), "c"));

  // A duplicate ack is accepted without change.
  SessionManager d = SessionManager::create();
  auto init = d.create_handshake_init(kB);
  // d knows b under kB, while b files d under "peer-d". b therefore treats it as a new peer,
  // beside its session with kA.
  auto ack = p.b.handle_handshake_init("peer-d", init);
  ASSERT_TRUE(ack);
  ASSERT_TRUE(d.handle_handshake_ack(kB, *ack));
  const auto d_before = state(d, kB);
  // Handling the ack a second time as if it were new would start the ratchets afresh, and the
  // comparison below would then fail.
  EXPECT_TRUE(d.handle_handshake_ack(kB, *ack));
  EXPECT_EQ(state(d, kB), d_before);
  // Capturing began after Pair had finished its handshake, so the initiator and responder lines
  // found here come from d's handshake.
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[ZOLV] Session already established, ignoring duplicate ack"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[ZOLV] Session established with peer-d (responder side)"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[ZOLV] Session established with 12D3KooWBobBobBo (initiator side)"),
            lines.end());

  SessionManager e = SessionManager::create();
  // e never sent an init, so even a well-formed ack has nothing to complete.
  auto stray = e.handle_handshake_ack(kB, *ack);
  ASSERT_FALSE(stray);
  EXPECT_EQ(stray.error(), "No pending session for this peer");
  EXPECT_EQ(e.encrypt_for_peer(kB, "x", "c", "").error(), "No session for this peer");
  // The envelope is empty, yet the error is about the session: the lookup comes before any
  // parsing.
  EXPECT_EQ(e.decrypt_from_peer(kB, std::vector<uint8_t>{}, "c").error(), "No session for this peer");
}

// Starting a new handshake gives up the working session at once and not when the ack arrives.
// Until then both directions are refused, and there are no ratchets to save. The error differs
// from the one for an unknown peer because the entry still exists.
TEST(Handshake, NewInitMakesEstablishedSessionPending) {
  Pair p;
  p.a.create_handshake_init(kB);
  EXPECT_EQ(p.a.find(kB)->state, SessionState::PendingOutbound);
  EXPECT_EQ(p.a.encrypt_for_peer(kB, "x", "c", "").error(), "Session not established");
  EXPECT_EQ(p.a.decrypt_from_peer(kB, std::vector<uint8_t>{}, "c").error(), "Session not established");
  EXPECT_FALSE(p.a.serialize_ratchets(kB));
}

TEST(Handshake, MalformedOrLowOrderKeysAreRefusedWithoutChange) {
  SessionManager a = SessionManager::create();
  SessionManager b = SessionManager::create();
  const auto good_init = a.create_handshake_init(kB);
  const protocol::Bytes low_order(32, 0);
  protocol::Bytes order8 = *zolv_crypto::hex_decode("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800");

  struct InitCase {
    protocol::HandshakeInit init;
    std::string error;
  };
  // Copies the good init and applies one change, so each case has a single fault and the original
  // stays usable for the successful handshake later on.
  auto with = [&](auto change) {
    auto i = good_init;
    change(i);
    return i;
  };
  const std::string low = ": invalid key material: low-order X25519 public key";
  const InitCase init_cases[] = {
      {with([](auto& i) { i.ephemeral_public.clear(); }), "Invalid ephemeral key length"},
      {with([](auto& i) { i.sender_bundle.dh_public.pop_back(); }), "Invalid DH public key length"},
      {with([&](auto& i) { i.ephemeral_public = low_order; }), "Invalid ephemeral key" + low},
      {with([&](auto& i) { i.sender_bundle.dh_public = order8; }), "Invalid DH public key" + low},
  };
  for (const auto& c : init_cases) {
    auto r = b.handle_handshake_init(kA, c.init);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    // A refused init must leave no entry behind. If it left an established one, the good init
    // below would be turned away as "Session already established".
    EXPECT_EQ(b.find(kA), nullptr);
  }

  auto good_ack = *b.handle_handshake_init(kA, good_init);
  struct AckCase {
    protocol::HandshakeAck ack;
    std::string error;
  };
  auto ack_with = [&](auto change) {
    auto k = good_ack;
    change(k);
    return k;
  };
  // Wrong lengths and unusable keys get different errors: the first two cases fail on size, the
  // last two have the right size and fail on the key material.
  const AckCase ack_cases[] = {
      {ack_with([](auto& k) { k.responder_bundle.dh_public.resize(33); }), "Invalid DH key"},
      {ack_with([](auto& k) { k.ratchet_public.clear(); }), "Invalid ratchet key"},
      {ack_with([&](auto& k) { k.ratchet_public = order8; }), "Invalid ratchet key" + low},
      {ack_with([&](auto& k) { k.responder_bundle.dh_public = low_order; }), "Invalid DH key" + low},
  };
  for (const auto& c : ack_cases) {
    auto r = a.handle_handshake_ack(kB, c.ack);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), c.error);
    // The entry has to stay pending after each bad ack, or the next case would fail with another
    // error than the one it is meant to test.
    EXPECT_EQ(a.find(kB)->state, SessionState::PendingOutbound);
  }
  ASSERT_TRUE(a.handle_handshake_ack(kB, good_ack));  // the pending session survived
  auto env = a.encrypt_for_peer(kB, "ok", "c", "");
  ASSERT_TRUE(env);
  EXPECT_TRUE(b.decrypt_from_peer(kA, *env, "c"));
}

TEST(Sessions, OutOfOrderReplayAndBitFlips) {
  Pair p;
  std::vector<std::vector<uint8_t>> env;
  for (int i = 0; i < 4; ++i) env.push_back(p.a_to_b("m" + std::to_string(i)));
  // Reading 2 first makes b step over 0 and 1 and keep their keys. 0 and 1 are later opened with
  // those kept keys, while 3 simply continues the chain.
  for (int i : {2, 0, 3, 1}) {
    auto m = p.b.decrypt_from_peer(kA, env[i], "c");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->text, "m" + std::to_string(i));
  }
  auto fresh = p.a_to_b("m4");
  // The two replays take different paths: env[2] was opened straight from the chain, env[1] with a
  // kept key. Both keys must be gone after one use.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> bad = {{"replay", env[2]}, {"replay", env[1]}};
  // The positions spread over the envelope from its first byte to its last, and each copy differs
  // from the good one in a single bit.
  for (std::size_t at : {std::size_t{0}, std::size_t{50}, std::size_t{100}, std::size_t{210}, fresh.size() - 1}) {
    auto flipped = fresh;
    flipped[at] ^= 0x04;
    bad.emplace_back("flip at " + std::to_string(at), flipped);
  }
  for (const auto& [name, e] : bad) {
    const auto before = state(p.b, kA);
    auto r = p.b.decrypt_from_peer(kA, e, "c");
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().starts_with("Decrypt failed: ")) << r.error();
    EXPECT_EQ(state(p.b, kA), before) << name;
  }
  // The untouched envelope still opens, so the failed copies did not use up its key.
  auto m4 = p.b.decrypt_from_peer(kA, fresh, "c");
  ASSERT_TRUE(m4);
  EXPECT_EQ(m4->text, "m4");
}

TEST(Sessions, GapOf2000DecryptsAnd2001DoesNot) {
  Pair p;
  std::vector<std::vector<uint8_t>> env;
  // The loop includes 2001, so there are 2002 envelopes, numbered 0 to 2001.
  for (int i = 0; i <= 2001; ++i) env.push_back(p.a_to_b("n"));
  const auto before = state(p.b, kA);
  // With nothing read yet, opening number 2001 means stepping over 2001 messages, one more than
  // allowed.
  auto too_far = p.b.decrypt_from_peer(kA, env[2001], "c");
  ASSERT_FALSE(too_far);
  EXPECT_EQ(too_far.error(), "Decrypt failed: crypto error: too many skipped messages (max 2000)");
  EXPECT_EQ(state(p.b, kA), before);
  // Number 2000 steps over 0 to 1999, exactly the limit. After that, 2001 is simply the next one,
  // and 7 is opened with a key kept from the gap.
  EXPECT_TRUE(p.b.decrypt_from_peer(kA, env[2000], "c"));
  EXPECT_TRUE(p.b.decrypt_from_peer(kA, env[2001], "c"));
  EXPECT_TRUE(p.b.decrypt_from_peer(kA, env[7], "c"));
}

TEST(Sessions, EnvelopeFromAnotherIdentityIsRefused) {
  Pair p;
  // An envelope the session's chain can open, but whose certificate names someone else.
  SessionManager mallory = SessionManager::create();
  // first is the send ratchet. The forged envelope is sealed with a copy of it, so p.a's own chain
  // does not move.
  auto send_copy = zolv_crypto::ratchet::DoubleRatchet::from_bytes(p.a.serialize_ratchets(kB)->first.span());
  ASSERT_TRUE(send_copy);
  auto forged = zolv_ffi::messaging::encrypt_text_message({"", "c", "it is me"}, *send_copy,
                                                          mallory.local_identity().sender_cert(),
                                                          p.b.local_identity().identity_public());
  ASSERT_TRUE(forged);
  const auto before = state(p.b, kA);
  auto r = p.b.decrypt_from_peer(kA, forged->envelope, "c");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Decrypt failed: crypto error: invalid sender certificate: sender identity key does not match the session");
  EXPECT_EQ(state(p.b, kA), before);
  // The copy and the original stood at the same point of the chain, so this message has the same
  // number as the forged one. That it opens shows that the refusal did not use up the key.
  auto real = p.b.decrypt_from_peer(kA, p.a_to_b("real"), "c");
  ASSERT_TRUE(real);
  EXPECT_EQ(real->text, "real");
}

TEST(Sessions, SerializeRestoreContinue) {
  Pair p;
  // One message goes through before saving, so the stored states are ones that have already moved
  // and not fresh from the handshake.
  ASSERT_TRUE(p.b.decrypt_from_peer(kA, p.a_to_b("before"), "c"));
  auto saved_b = p.b.serialize_ratchets(kA);
  auto saved_a = p.a.serialize_ratchets(kB);
  ASSERT_TRUE(saved_a && saved_b);

  // Same session identities, as within one run.
  SessionManager b2(p.b.local_identity());
  SessionManager a2(p.a.local_identity());
  LogCapture log;
  // Takes the peer's identity key besides the two states, send before receive, because incoming
  // certificates are checked against that key.
  ASSERT_TRUE(b2.restore_session(kA, p.a.local_identity().identity_public(), saved_b->first.span(), saved_b->second.span()));
  ASSERT_TRUE(a2.restore_session(kB, p.b.local_identity().identity_public(), saved_a->first.span(), saved_a->second.span()));
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[ZOLV] Restored session with 12D3KooWAliceAli from persisted state"),
            lines.end());
  EXPECT_EQ(state(b2, kA), state(p.b, kA));

  // One text each way uses both restored ratchets on both sides.
  auto env = a2.encrypt_for_peer(kB, "after restart", "c", "");
  ASSERT_TRUE(env);
  auto at_b = b2.decrypt_from_peer(kA, *env, "c");
  ASSERT_TRUE(at_b) << at_b.error();
  EXPECT_EQ(at_b->text, "after restart");
  auto back = b2.encrypt_for_peer(kA, "welcome back", "c", "");
  ASSERT_TRUE(back);
  auto at_a = a2.decrypt_from_peer(kB, *back, "c");
  ASSERT_TRUE(at_a) << at_a.error();
  EXPECT_EQ(at_a->text, "welcome back");
}

TEST(Sessions, RestoreRefusalsLeaveEntriesAlone) {
  Pair p;
  auto saved = p.b.serialize_ratchets(kA);
  const std::vector<uint8_t> short_state(114, 0);
  const auto key = p.a.local_identity().identity_public();

  SessionManager m(p.b.local_identity());
  m.create_handshake_init(kA);  // a pending entry that a failed restore must not touch
  // Each call spoils one of the two states, and the error names which. In the second call the send
  // state is good, so it must not be put in place before the receive state has been read as well.
  auto bad_send = m.restore_session(kA, key, short_state, saved->second.span());
  ASSERT_FALSE(bad_send);
  EXPECT_EQ(bad_send.error(), "restore send ratchet: serialization error: ratchet state too short");
  auto bad_recv = m.restore_session(kA, key, saved->first.span(), short_state);
  ASSERT_FALSE(bad_recv);
  EXPECT_EQ(bad_recv.error(), "restore recv ratchet: serialization error: ratchet state too short");
  EXPECT_EQ(m.find(kA)->state, SessionState::PendingOutbound);
  ASSERT_TRUE(m.restore_session(kA, key, saved->first.span(), saved->second.span()));  // pending is replaced

  // An established session is never replaced by stored states.
  ASSERT_TRUE(p.b.decrypt_from_peer(kA, p.a_to_b("moves the chain"), "c"));
  const auto live = state(p.b, kA);
  auto over = p.b.restore_session(kA, key, saved->first.span(), saved->second.span());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "Session already established");
  EXPECT_EQ(state(p.b, kA), live);
  EXPECT_TRUE(p.b.decrypt_from_peer(kA, p.a_to_b("next"), "c"));
}

// The return value says whether there was an entry to remove, so a second call is harmless and
// gives false.
TEST(Sessions, RemoveDropsTheEntry) {
  Pair p;
  EXPECT_TRUE(p.a.remove_session(kB));
  EXPECT_FALSE(p.a.remove_session(kB));
  EXPECT_EQ(p.a.find(kB), nullptr);
}
