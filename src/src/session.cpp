/*
 * Holds the local key material and one session per peer, and takes each session from handshake to
 * encrypted messages. The initiator stores a pending session with create_handshake_init and
 * completes it in handle_handshake_ack; the responder goes straight to an established one in
 * handle_handshake_init. Both derive the same secret and seed a send and a receive ratchet from
 * it, which encrypt_for_peer and decrypt_from_peer then use. Ratchets can be serialized and later
 * restored, but a restored session counts as established and not as agreed, so a new handshake may
 * replace it.
 */
#include "zolv_desktop_lib/session.hpp"

#include <algorithm>
#include <cstring>

#include <zolv_crypto/random.hpp>
#include <zolv_runtime/text_time.hpp>

#include "zolv_desktop_lib/logging.hpp"

namespace zolv_desktop_lib::session {

namespace prim = zolv_crypto::primitives;
namespace messaging = zolv_ffi::messaging;

namespace {

// Both sides must feed the same 17 bytes into the key derivation, or their secrets differ.
// Spelling out the characters keeps a terminating zero out of the array.
constexpr std::array<uint8_t, 17> kHandshakeInfo = {'z', 'o', 'l', 'v', '-', 'h', 'a', 'n', 'd',
                                                    's', 'h', 'a', 'k', 'e', '-', 'v', '1'};

// At most 16 characters of the peer id reach the log; a shorter id is used whole.
std::string short_id(std::string_view peer_id) { return std::string(peer_id.substr(0, 16)); }

// `line` is a format string with one {} for the shortened peer id. It is known only at run time,
// hence fmt::runtime.
void log_info(std::string_view line, std::string_view peer_id) {
  logging::logger(kLogTarget)->info(fmt::runtime(line), short_id(peer_id));
}

// The span points into `b`, so the bundle or message it came from must stay alive while the key is
// in use.
std::optional<std::span<const uint8_t, 32>> key32(const protocol::Bytes& b) {
  if (b.size() != 32) return std::nullopt;
  return std::span<const uint8_t, 32>(b.data(), 32);
}

// A peer's name cut where it is read, so a stranger's init cannot park megabytes in a session.
std::optional<std::string> kept_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  // The limit counts characters, so the cut cannot leave half of a multi-byte one behind.
  return std::string(zolv_runtime::utf8_prefix_chars(*name, kMaxPeerNameChars));
}

std::array<uint8_t, 32> to_array(std::span<const uint8_t, 32> s) {
  std::array<uint8_t, 32> a;
  std::copy(s.begin(), s.end(), a.begin());
  return a;
}

// dh1 || dh2 -> session secret, with each agreement refusing a low-order peer key.
std::expected<SecretArray<32>, std::string> handshake_secret(const SecretArray<32>& secret1,
                                                             std::span<const uint8_t, 32> public1,
                                                             const char* what1, const SecretArray<32>& secret2,
                                                             std::span<const uint8_t, 32> public2,
                                                             const char* what2) {
  // `what1` and `what2` only label the error, so the caller can tell which of the two keys was
  // refused.
  auto dh1 = prim::x25519::agree(secret1, public1);
  if (!dh1) return std::unexpected(std::string(what1) + ": " + dh1.error().to_string());
  auto dh2 = prim::x25519::agree(secret2, public2);
  if (!dh2) return std::unexpected(std::string(what2) + ": " + dh2.error().to_string());
  SecretArray<64> both;
  // The order is part of the protocol: the agreement between ephemeral key and prekey fills bytes
  // 0-31, the one between the two identity keys bytes 32-63. Swapping them on one side gives
  // different secrets.
  std::memcpy(both.data(), dh1->data(), 32);
  std::memcpy(both.data() + 32, dh2->data(), 32);
  return derive_shared_secret(both.span());
}

}  // namespace

// Draws three independent secrets: the identity key, the signing seed and the prekey. The public
// halves are computed from them, so only the secrets need storing.
LocalIdentity LocalIdentity::generate() {
  LocalIdentity id;
  zolv_crypto::random_bytes(id.identity_secret_.span());
  SecretArray<32> seed;
  zolv_crypto::random_bytes(seed.span());
  zolv_crypto::random_bytes(id.prekey_secret_.span());
  id.identity_public_ = prim::x25519::public_key(id.identity_secret_);
  id.signing_key_ = prim::ed25519::SigningKey::from_seed(seed.span());
  id.prekey_public_ = prim::x25519::public_key(id.prekey_secret_);
  return id;
}

std::optional<LocalIdentity> LocalIdentity::from_stored_bytes(std::span<const uint8_t> stored) {
  // The size check must come first, because the copies below read fixed offsets without looking at
  // the length.
  if (stored.size() != kStoredSize) return std::nullopt;
  LocalIdentity id;
  std::copy_n(stored.begin(), 32, id.identity_secret_.data());
  // Layout, which to_stored_bytes must match: identity secret at 0, signing seed at 32, prekey
  // secret at 64, each 32 bytes long.
  SecretArray<32> seed(std::span<const uint8_t, 32>(stored.data() + 32, 32));
  std::copy_n(stored.begin() + 64, 32, id.prekey_secret_.data());
  id.identity_public_ = prim::x25519::public_key(id.identity_secret_);
  id.signing_key_ = prim::ed25519::SigningKey::from_seed(seed.span());
  id.prekey_public_ = prim::x25519::public_key(id.prekey_secret_);
  return id;
}

// Only the public identity key is replaced; the secret stays the generated one, so the two do not
// belong together. Bundles and certificates made from this identity carry the claimed key.
LocalIdentity LocalIdentity::claiming(const std::array<uint8_t, 32>& claimed) {
  LocalIdentity id = generate();
  id.identity_public_ = claimed;
  return id;
}

SecretBytes LocalIdentity::to_stored_bytes() const {
  SecretBytes out(kStoredSize);
  std::copy_n(identity_secret_.data(), 32, out.data());
  // The seed is read back from the signing key, as it is not kept in a field of its own.
  const SecretArray<32> seed = signing_key_.seed();
  std::copy_n(seed.data(), 32, out.data() + 32);
  std::copy_n(prekey_secret_.data(), 32, out.data() + 64);
  return out;
}

protocol::PeerKeyBundle LocalIdentity::to_bundle(std::optional<std::string> display_name) const {
  const auto& vk = signing_key_.verifying_key();
  return protocol::PeerKeyBundle{
      .dh_public = protocol::Bytes(identity_public_.begin(), identity_public_.end()),
      .verifying_key = protocol::Bytes(vk.begin(), vk.end()),
      .signed_prekey = protocol::Bytes(prekey_public_.begin(), prekey_public_.end()),
      .display_name = std::move(display_name),
  };
}

SenderCertificate LocalIdentity::sender_cert() const {
  SenderCertificate c;
  c.identity_key = identity_public_;
  c.signing_public_key = signing_key_.verifying_key();
  // The signature covers 64 bytes, the identity key followed by the signing key, which ties the
  // two together. Whoever checks it must rebuild them in this order.
  std::array<uint8_t, 64> signed_part{};
  std::copy(c.identity_key.begin(), c.identity_key.end(), signed_part.begin());
  std::copy(c.signing_public_key.begin(), c.signing_public_key.end(), signed_part.begin() + 32);
  c.signature = signing_key_.sign(signed_part);
  c.expires = zolv_crypto::sealed_sender::kNeverExpires;
  return c;
}

// Returns the first problem found, or nullopt when all three keys are 32 bytes long. It checks
// lengths only, not whether the keys are usable.
std::optional<std::string> bundle_problem(const protocol::PeerKeyBundle& bundle) {
  if (bundle.dh_public.size() != 32) return "Invalid DH public key length";
  if (bundle.verifying_key.size() != 32) return "Invalid verifying key length";
  if (bundle.signed_prekey.size() != 32) return "Invalid signed prekey length";
  return std::nullopt;
}

std::expected<SecretArray<32>, std::string> derive_shared_secret(std::span<const uint8_t, 64> dh_outputs) {
  // No salt is passed, so the result depends only on the two agreements and the fixed info bytes.
  auto key = prim::hkdf::derive_key_256(std::nullopt, dh_outputs, kHandshakeInfo);
  if (!key) return std::unexpected("HKDF failed: " + key.error().to_string());
  return *key;
}

const PeerSession* SessionManager::find(std::string_view peer_id) const {
  auto it = peer_sessions_.find(peer_id);
  return it == peer_sessions_.end() ? nullptr : &it->second;
}

bool SessionManager::is_established(std::string_view peer_id) const {
  const PeerSession* s = find(peer_id);
  return s != nullptr && s->state == SessionState::Established;
}

// Stricter than is_established: a session restored from stored ratchets does not count until a
// handshake has replaced it.
bool SessionManager::is_agreed(std::string_view peer_id) const {
  const PeerSession* s = find(peer_id);
  return s != nullptr && s->state == SessionState::Established && !s->restored;
}

bool SessionManager::remove_session(std::string_view peer_id) {
  auto it = peer_sessions_.find(peer_id);
  if (it == peer_sessions_.end()) return false;
  peer_sessions_.erase(it);
  return true;
}

// Replaces any session the peer already had, along with its proof, claim and sent ids. The number
// in `made` rises with each call, so a replaced session counts as new when drop_unlinked looks for
// the oldest.
void SessionManager::put(std::string_view peer_id, PeerSession session) {
  session.made = next_made_++;
  peer_sessions_.insert_or_assign(std::string(peer_id), std::move(session));
}

// Marks the peer as proven and hands over its claimed conversation, clearing it in the same step.
// A second call therefore returns nullopt unless a new claim was set in between.
std::optional<std::string> SessionManager::prove(std::string_view peer_id) {
  auto it = peer_sessions_.find(peer_id);
  if (it == peer_sessions_.end()) return std::nullopt;
  it->second.proven = true;
  return std::exchange(it->second.claimed_conversation, std::nullopt);
}

// One matching id is enough. Ids that have dropped out of the bounded `sent_ids` list no longer
// match.
bool SessionManager::sent_to(std::string_view peer_id, const std::vector<std::string>& ids) const {
  const PeerSession* s = find(peer_id);
  if (s == nullptr) return false;
  for (const auto& id : ids) {
    if (std::find(s->sent_ids.begin(), s->sent_ids.end(), id) != s->sent_ids.end()) return true;
  }
  return false;
}

void SessionManager::set_claim(std::string_view peer_id, std::string conversation_id) {
  // Without a session for the peer the claim is silently dropped; a later claim overwrites an
  // earlier one.
  auto it = peer_sessions_.find(peer_id);
  if (it != peer_sessions_.end()) it->second.claimed_conversation = std::move(conversation_id);
}

std::vector<std::string> SessionManager::claimants_of(std::string_view conversation_id) const {
  std::vector<std::string> out;
  for (const auto& [peer, s] : peer_sessions_) {
    // Only sessions agreed in this run and still unproven can be claimants, so a peer leaves the
    // result once prove is called for it.
    if (s.state == SessionState::Established && !s.restored && !s.proven && s.claimed_conversation &&
        *s.claimed_conversation == conversation_id) {
      out.push_back(peer);
    }
  }
  return out;
}

std::vector<std::string> SessionManager::drop_unlinked(const std::set<std::string, std::less<>>& linked,
                                                       std::size_t keep) {
  std::vector<std::pair<uint64_t, std::string>> unlinked;
  for (const auto& [peer, s] : peer_sessions_) {
    // Pairs sort by `made` first, which puts the oldest session in front.
    if (!linked.contains(peer)) unlinked.emplace_back(s.made, peer);
  }
  std::vector<std::string> dropped;
  if (unlinked.size() <= keep) return dropped;
  std::sort(unlinked.begin(), unlinked.end());
  // With five unlinked sessions and `keep` at 2, i runs over 0, 1 and 2: the three oldest go and
  // the two newest stay. Linked sessions are neither counted nor removed.
  for (std::size_t i = 0; i + keep < unlinked.size(); ++i) {
    // The erase has to come before the move on the next line, which leaves the name in an
    // unspecified state.
    peer_sessions_.erase(unlinked[i].second);
    dropped.push_back(std::move(unlinked[i].second));
  }
  return dropped;
}

protocol::HandshakeInit SessionManager::create_handshake_init(std::string_view peer_id) {
  SecretArray<32> ephemeral = prim::x25519::generate_secret();
  // The public half is computed now because the secret is moved into the pending session below.
  const auto ephemeral_public = prim::x25519::public_key(ephemeral);
  PeerSession pending;
  pending.sender_certificate = local_identity_.sender_cert();
  pending.pending_ephemeral = std::move(ephemeral);
  pending.state = SessionState::PendingOutbound;
  // The session is stored before the message is returned, since handle_handshake_ack needs the
  // ephemeral secret kept in it. Any earlier session for this peer is replaced.
  put(peer_id, std::move(pending));
  return protocol::HandshakeInit{
      .sender_bundle = local_identity_.to_bundle(std::nullopt),
      .ephemeral_public = protocol::Bytes(ephemeral_public.begin(), ephemeral_public.end()),
  };
}

std::expected<protocol::HandshakeAck, std::string> SessionManager::handle_handshake_init(
    std::string_view peer_id, const protocol::HandshakeInit& init) {
  // A restored or pending session does not block the handshake; it is replaced once the new one
  // succeeds.
  if (is_agreed(peer_id)) return std::unexpected("Session already established");
  if (auto problem = bundle_problem(init.sender_bundle)) return std::unexpected(*problem);
  const auto their_identity = key32(init.sender_bundle.dh_public);
  if (!their_identity) return std::unexpected("Invalid DH public key length");
  const auto their_ephemeral = key32(init.ephemeral_public);
  if (!their_ephemeral) return std::unexpected("Invalid ephemeral key length");

  // Mirrors the initiator's call: our prekey with their ephemeral, then identity with identity.
  // The initiator pairs its ephemeral secret with our prekey, so both sides reach the same two
  // agreements.
  auto secret = handshake_secret(local_identity_.prekey_secret(), *their_ephemeral, "Invalid ephemeral key",
                                 local_identity_.identity_secret(), *their_identity, "Invalid DH public key");
  if (!secret) return std::unexpected(secret.error());
  DoubleRatchet recv = DoubleRatchet::initialize_receiver(secret->span(), local_identity_.prekey_secret());
  // The send ratchet starts from their ephemeral key and the receive ratchet from our prekey. The
  // initiator does the reverse, so each sending side meets a matching receiver.
  auto send = DoubleRatchet::initialize_sender(secret->span(), *their_ephemeral);
  if (!send) return std::unexpected("Ratchet init failed: " + send.error().to_string());

  // Everything that can be refused has been checked by now, so a failed init leaves the stored
  // session as it was.
  PeerSession s;
  s.display_name = kept_name(init.sender_bundle.display_name);
  s.send_ratchet = std::move(*send);
  s.recv_ratchet = std::move(recv);
  s.peer_identity_key = to_array(*their_identity);
  s.sender_certificate = local_identity_.sender_cert();
  s.state = SessionState::Established;
  put(peer_id, std::move(s));
  log_info("[ZOLV] Session established with {} (responder side)", peer_id);
  // The ack carries our prekey as the ratchet key, the very key whose secret the receive ratchet
  // was started with.
  return protocol::HandshakeAck{
      .responder_bundle = local_identity_.to_bundle(std::nullopt),
      .ratchet_public = protocol::Bytes(local_identity_.prekey_public().begin(), local_identity_.prekey_public().end()),
  };
}

std::expected<void, std::string> SessionManager::handle_handshake_ack(std::string_view peer_id,
                                                                      const protocol::HandshakeAck& ack) {
  auto it = peer_sessions_.find(peer_id);
  if (it == peer_sessions_.end()) return std::unexpected("No pending session for this peer");
  PeerSession& s = it->second;
  // A repeated ack is reported as success and must not rebuild the ratchets, which may already
  // have moved on with messages.
  if (s.state == SessionState::Established) {
    logging::logger(kLogTarget)->info("[ZOLV] Session already established, ignoring duplicate ack");
    return {};
  }
  const auto their_identity = key32(ack.responder_bundle.dh_public);
  if (!their_identity) return std::unexpected("Invalid DH key");
  if (auto problem = bundle_problem(ack.responder_bundle)) return std::unexpected(*problem);
  const auto their_ratchet = key32(ack.ratchet_public);
  if (!their_ratchet) return std::unexpected("Invalid ratchet key");
  if (!s.pending_ephemeral) return std::unexpected("No pending session for this peer");  // cannot happen: pending holds it

  auto secret = handshake_secret(*s.pending_ephemeral, *their_ratchet, "Invalid ratchet key",
                                 local_identity_.identity_secret(), *their_identity, "Invalid DH key");
  if (!secret) return std::unexpected(secret.error());
  auto send = DoubleRatchet::initialize_sender(secret->span(), *their_ratchet);
  if (!send) return std::unexpected("Ratchet init failed: " + send.error().to_string());
  // Needs the ephemeral secret, so it must run before `pending_ephemeral` is reset below.
  DoubleRatchet recv = DoubleRatchet::initialize_receiver(secret->span(), *s.pending_ephemeral);

  // The session is changed only from here on. A rejected ack leaves it pending with its ephemeral
  // secret, so a valid ack can still complete it.
  s.display_name = kept_name(ack.responder_bundle.display_name);
  s.peer_identity_key = to_array(*their_identity);
  s.send_ratchet = std::move(*send);
  s.recv_ratchet = std::move(recv);
  s.pending_ephemeral.reset();
  s.state = SessionState::Established;
  log_info("[ZOLV] Session established with {} (initiator side)", peer_id);
  return {};
}

std::expected<std::vector<uint8_t>, std::string> SessionManager::encrypt_for_peer(std::string_view peer_id,
                                                                                  std::string_view text,
                                                                                  std::string_view conversation_id,
                                                                                  std::string_view message_id,
                                                                                  std::string_view reply_to_id) {
  // An unknown peer and an unfinished handshake give separate errors, so the caller can tell them
  // apart.
  auto it = peer_sessions_.find(peer_id);
  if (it == peer_sessions_.end()) return std::unexpected("No session for this peer");
  PeerSession& s = it->second;
  if (s.state != SessionState::Established || !s.send_ratchet) return std::unexpected("Session not established");
  const messaging::OutgoingTextMessage outgoing{std::string(message_id), std::string(conversation_id),
                                                std::string(text), std::string(reply_to_id)};
  auto out = messaging::encrypt_text_message(outgoing, *s.send_ratchet, s.sender_certificate, s.peer_identity_key);
  if (!out) return std::unexpected("Encrypt failed: " + out.error().to_string());
  // Only the holder of the peer's key can read the identifier, so a receipt naming it is proof.
  if (!message_id.empty()) {
    // Drops the oldest id once the list is full, so it stays within kMaxProofIds. Ids are added
    // only after encryption succeeded, as a failed message gives the peer nothing to acknowledge.
    if (s.sent_ids.size() >= kMaxProofIds) s.sent_ids.pop_front();
    s.sent_ids.emplace_back(message_id);
  }
  return std::move(out->envelope);
}

std::expected<DecryptedTextMessage, std::string> SessionManager::decrypt_from_peer(std::string_view peer_id,
                                                                                   std::span<const uint8_t> envelope,
                                                                                   std::string_view conversation_id) {
  auto it = peer_sessions_.find(peer_id);
  if (it == peer_sessions_.end()) return std::unexpected("No session for this peer");
  PeerSession& s = it->second;
  if (s.state != SessionState::Established || !s.recv_ratchet) return std::unexpected("Session not established");
  // The ratchet moves only for a message whose certificate names this session's peer.
  auto out = messaging::decrypt_received_message(envelope, local_identity_.identity_secret(), *s.recv_ratchet,
                                                 conversation_id, s.peer_identity_key);
  if (!out) return std::unexpected("Decrypt failed: " + out.error().to_string());
  return std::move(*out);
}

std::optional<std::pair<SecretBytes, SecretBytes>> SessionManager::serialize_ratchets(std::string_view peer_id) const {
  const PeerSession* s = find(peer_id);
  // Both ratchets must exist, so a pending session gives nullopt.
  if (s == nullptr || !s->send_ratchet || !s->recv_ratchet) return std::nullopt;
  return std::pair{s->send_ratchet->to_bytes(), s->recv_ratchet->to_bytes()};
}

std::expected<void, std::string> SessionManager::restore_session(std::string_view peer_id,
                                                                 const std::array<uint8_t, 32>& peer_identity_key,
                                                                 std::span<const uint8_t> send_state,
                                                                 std::span<const uint8_t> recv_state) {
  // A session agreed in this run is newer than anything stored.
  if (is_established(peer_id)) return std::unexpected("Session already established");
  auto send = DoubleRatchet::from_bytes(send_state);
  if (!send) return std::unexpected("restore send ratchet: " + send.error().to_string());
  auto recv = DoubleRatchet::from_bytes(recv_state);
  if (!recv) return std::unexpected("restore recv ratchet: " + recv.error().to_string());
  // Both states are parsed before the session is built, so a damaged one stores nothing.
  PeerSession s;
  s.send_ratchet = std::move(*send);
  s.recv_ratchet = std::move(*recv);
  s.peer_identity_key = peer_identity_key;
  s.sender_certificate = local_identity_.sender_cert();
  s.state = SessionState::Established;
  // Keeps is_agreed false, which lets the peer start a fresh handshake over this session and
  // leaves it out of claimants_of.
  s.restored = true;
  put(peer_id, std::move(s));
  log_info("[ZOLV] Restored session with {} from persisted state", peer_id);
  return {};
}

}  // namespace zolv_desktop_lib::session
