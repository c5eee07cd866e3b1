// Adding a contact: the name of a peer's conversation when the key given is that peer's identity
// key, otherwise a new conversation with a local loopback session.
#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/primitives.hpp>
#include <zolv_crypto/random.hpp>
#include <zolv_crypto/uuid.hpp>

#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib {
namespace {

namespace prim = zolv_crypto::primitives;

auto log() { return logging::logger(logging::kDesktopState); }

// The HKDF info input for the loopback root key. Any change to this text yields a different root
// from the same input.
constexpr std::string_view kLoopbackInfo = "zolv-x3dh-loopback-v1";

std::string_view peer_log_text(std::string_view peer_id) { return peer_id.substr(0, std::min<std::size_t>(16, peer_id.size())); }

// The 32 bytes of a key text, when it is one.
std::optional<std::array<uint8_t, 32>> key_bytes(std::string_view text) {
  // Text that does not decode, or decodes to another length, gives nullopt: 64 hex digits make 32
  // bytes and pass, 62 make 31 and do not.
  const auto decoded = zolv_crypto::hex_decode(text);
  if (!decoded || decoded->size() != 32) return std::nullopt;
  std::array<uint8_t, 32> out{};
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

zolv_crypto::SecretArray<32> random_secret() {
  zolv_crypto::SecretArray<32> s;
  zolv_crypto::random_bytes(s.span());
  return s;
}

}  // namespace

// A key text that key_bytes cannot read is not refused: no peer can match it, so the call takes
// the loopback road and stores the text as given.
asio::awaitable<std::expected<Contact, std::string>> ZolvState::add_contact(std::string display_name,
                                                                           std::string public_key_hex) {
  // 1. An established session whose peer has proved that it holds the given identity key. Any
  // other peer's conversation is not this contact's: naming it so would show messages under a
  // wrong name, and a peer that merely names the key proves nothing.
  const auto wanted = key_bytes(public_key_hex);
  // Holds copies of both ids, because the map entries may only be referred to while the locks of
  // the block below are held.
  std::optional<std::pair<std::string, std::string>> chosen;  // peer id, conversation id
  if (wanted) {
    // Both locks are held across the search, so the mapping and the session state it is checked
    // against belong together. They are released before contacts is locked.
    auto map = co_await peer_conversations.lock();
    auto s = co_await sessions.lock();
    for (const auto& [peer, conversation] : *map) {
      // A mapped peer need not have a session, so a null result simply moves on to the next one.
      const PeerSession* session = s->find(peer);
      if (session != nullptr && session->state == SessionState::Established && session->proven &&
          session->peer_identity_key == *wanted) {
        chosen.emplace(peer, conversation);
        break;
      }
    }
  }

  // 2. Link road.
  if (chosen) {
    const auto& [peer, conversation] = *chosen;
    // Copied out under the contacts lock, so that the database write below runs after that lock is
    // released.
    std::optional<Contact> renamed;
    {
      auto list = co_await contacts.lock();
      for (auto& c : *list) {
        if (c.conversation_id != conversation) continue;
        log()->info("[ZOLV] Renaming contact '{}' → '{}' (linked to peer {})", c.display_name, display_name,
                    peer_log_text(peer));
        c.display_name = display_name;
        if (!public_key_hex.empty()) c.public_key_hex = public_key_hex;
        renamed = c;
        break;
      }
    }
    // Saved with the contact: init_persistence looks for the contact stored with this peer when it
    // restores the peer's session.
    std::optional<std::string> peer_id = peer;
    if (renamed) {
      co_await persist_contact(*renamed, peer_id);
      co_return *renamed;
    }
    log()->info("[ZOLV] Linking new contact '{}' to existing network session with peer {}", display_name,
                peer_log_text(peer));
    // Reuses the peer's conversation id, so messages already filed under it appear with this
    // contact.
    Contact contact{zolv_crypto::new_uuid_v4(), display_name, public_key_hex.empty() ? peer : public_key_hex,
                    conversation};
    co_await contacts.modify([&](auto& v) { v.push_back(contact); });
    // try_emplace leaves an existing message list alone; an assignment here would drop what the
    // peer has already sent.
    co_await messages.modify([&](auto& v) { v.try_emplace(conversation); });
    co_await persist_contact(contact, peer_id);
    co_return contact;
  }

  // 3. Loopback road.
  const std::string contact_id = zolv_crypto::new_uuid_v4();
  // This lock stays held until the explicit unlock below, because `me` refers to the value inside
  // it.
  auto identity = co_await crypto_identity.lock();
  if (!identity->has_value()) co_return std::unexpected(std::string("Generate identity first"));
  const CryptoIdentity& me = **identity;
  const std::string conversation_id = zolv_crypto::new_uuid_v4();

  zolv_crypto::SecretArray<32> peer_secret = random_secret();
  const auto peer_public = prim::x25519::public_key(peer_secret);
  const auto spare_signing = prim::ed25519::SigningKey::from_seed(random_secret().span());
  // The two ratchets share this key pair: the sender gets the public half, the receiver the
  // secret. The public half must be computed first, since the secret is moved away below.
  zolv_crypto::SecretArray<32> ratchet_secret = random_secret();
  const auto ratchet_public = prim::x25519::public_key(ratchet_secret);

  auto agreement = prim::x25519::agree(me.identity_secret(), ratchet_public);
  if (!agreement) co_return std::unexpected("HKDF failed: " + agreement.error().to_string());
  // Input for the root key: bytes 0 to 31 are the X25519 result, bytes 32 to 63 our own public
  // key.
  zolv_crypto::SecretBytes ikm(64);
  std::copy(agreement->data(), agreement->data() + 32, ikm.data());
  std::copy(me.public_key().begin(), me.public_key().end(), ikm.data() + 32);
  const std::span<const uint8_t> info(reinterpret_cast<const uint8_t*>(kLoopbackInfo.data()), kLoopbackInfo.size());
  auto root = prim::hkdf::derive_key(std::nullopt, ikm.span(), info, 32);
  if (!root) co_return std::unexpected("HKDF failed: " + root.error().to_string());
  // A view into root, not a copy, so root must outlive both ratchet initializations. The length
  // matches the 32 bytes requested above.
  const std::span<const uint8_t, 32> root_key(root->data(), 32);

  auto send = zolv_crypto::ratchet::DoubleRatchet::initialize_sender(root_key, ratchet_public);
  if (!send) co_return std::unexpected("ratchet init (sender): " + send.error().to_string());
  auto recv = zolv_crypto::ratchet::DoubleRatchet::initialize_receiver(root_key, std::move(ratchet_secret));

  zolv_crypto::sealed_sender::SenderCertificate certificate;
  certificate.identity_key = me.public_key();
  certificate.signing_public_key = me.verifying_key();
  // The signature covers exactly these 64 bytes, identity key first and signing key second; a
  // verifier has to rebuild the same order.
  std::array<uint8_t, 64> signed_part{};
  std::copy(certificate.identity_key.begin(), certificate.identity_key.end(), signed_part.begin());
  std::copy(certificate.signing_public_key.begin(), certificate.signing_public_key.end(), signed_part.begin() + 32);
  certificate.signature = me.signing_key().sign(signed_part);
  certificate.expires = zolv_crypto::sealed_sender::kNeverExpires;

  {
    auto held = co_await conversation_sessions.lock();
    // The session is stored before the contact is added, so a conversation that shows up in the
    // list already has its ratchets.
    ConversationSession session{peer_public, std::move(peer_secret), certificate, std::move(*send), std::move(recv)};
    held->insert_or_assign(conversation_id, std::move(session));
  }
  // With no key given, the contact shows the verifying key of the spare pair, whose signing half
  // is not kept.
  const std::string key_text =
      public_key_hex.empty() ? zolv_crypto::hex_encode(spare_signing.verifying_key()) : public_key_hex;
  Contact contact{contact_id, display_name, key_text, conversation_id};
  co_await contacts.modify([&](auto& v) { v.push_back(contact); });
  co_await messages.modify([&](auto& v) { v[conversation_id] = std::vector<Message>{}; });
  log()->info("[ZOLV] Contact '{}' added (loopback mode). Conversation: {}", display_name, conversation_id);
  // Saved without a peer: init_persistence falls back to such a contact only if its conversation
  // id matches and no contact is stored with the peer itself.
  const std::optional<std::string> no_peer;
  co_await persist_contact(contact, no_peer);
  identity.unlock();
  if (wanted) {
    // Peers of this run that name the key without having proved it: the first to prove it gets
    // this conversation.
    auto s = co_await sessions.lock();
    // Peers are collected first and claimed afterwards, so set_claim never runs while the sessions
    // are being iterated.
    std::vector<std::string> naming;
    for (const auto& [peer, session] : s->peer_sessions()) {
      if (s->is_agreed(peer) && !session.proven && session.peer_identity_key == *wanted) naming.push_back(peer);
    }
    for (const auto& peer : naming) s->set_claim(peer, conversation_id);
  }
  co_return contact;
}

}  // namespace zolv_desktop_lib
