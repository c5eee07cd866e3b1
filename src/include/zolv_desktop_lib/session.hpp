#pragma once
// The session identity of this run and one session per peer: the two-record handshake that opens
// a session, text encryption and decryption through the session's two ratchets, and saving and
// restoring sessions. No locking here: the owner holds the manager behind one mutex.
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zolv_crypto/primitives.hpp>
#include <zolv_crypto/ratchet.hpp>
#include <zolv_crypto/sealed_sender.hpp>
#include <zolv_crypto/secret.hpp>
#include <zolv_ffi/messaging.hpp>

#include "zolv_desktop_lib/protocol.hpp"

namespace zolv_desktop_lib::session {

using zolv_crypto::SecretArray;
using zolv_crypto::SecretBytes;
using zolv_crypto::ratchet::DoubleRatchet;
using zolv_crypto::sealed_sender::SenderCertificate;
using zolv_ffi::messaging::DecryptedTextMessage;

inline constexpr std::string_view kLogTarget = "zolv_desktop_lib::session";

class LocalIdentity {
 public:
  // Draws the identity secret, the signing seed and the prekey secret, in that order, from the
  // current random source.
  static LocalIdentity generate();
  // The same three secrets as stored in the key store: identity secret, signing seed, prekey
  // secret (32 bytes each), so a restart keeps the identity its peers know.
  static constexpr std::size_t kStoredSize = 96;
  static std::optional<LocalIdentity> from_stored_bytes(std::span<const uint8_t> stored);
  SecretBytes to_stored_bytes() const;

  protocol::PeerKeyBundle to_bundle(std::optional<std::string> display_name) const;
  SenderCertificate sender_cert() const;

  const SecretArray<32>& identity_secret() const { return identity_secret_; }
  const std::array<uint8_t, 32>& identity_public() const { return identity_public_; }
  const zolv_crypto::primitives::ed25519::SigningKey& signing_key() const { return signing_key_; }
  const std::array<uint8_t, 32>& verifying_key() const { return signing_key_.verifying_key(); }
  const SecretArray<32>& prekey_secret() const { return prekey_secret_; }
  const std::array<uint8_t, 32>& prekey_public() const { return prekey_public_; }

 private:
  LocalIdentity() = default;
  SecretArray<32> identity_secret_;
  std::array<uint8_t, 32> identity_public_{};
  zolv_crypto::primitives::ed25519::SigningKey signing_key_;
  SecretArray<32> prekey_secret_;
  std::array<uint8_t, 32> prekey_public_{};
};

enum class SessionState { PendingOutbound, Established };

struct PeerSession {
  std::optional<std::string> display_name;
  std::optional<DoubleRatchet> send_ratchet;
  std::optional<DoubleRatchet> recv_ratchet;
  std::array<uint8_t, 32> peer_identity_key{};  // zeros while pending
  SenderCertificate sender_certificate;
  std::optional<SecretArray<32>> pending_ephemeral;
  SessionState state = SessionState::PendingOutbound;
  // Restored from the database: agreed with a network id of an earlier run, which the peer no
  // longer knows us by. A new handshake may replace it.
  bool restored = false;
};

// The 32-byte session secret from the two X25519 outputs of the handshake.
std::expected<SecretArray<32>, std::string> derive_shared_secret(std::span<const uint8_t, 64> dh_outputs);

class SessionManager {
 public:
  explicit SessionManager(LocalIdentity identity) : local_identity_(std::move(identity)) {}
  // A manager with a freshly drawn session identity and no sessions.
  static SessionManager create() { return SessionManager(LocalIdentity::generate()); }

  const LocalIdentity& local_identity() const { return local_identity_; }
  const std::map<std::string, PeerSession, std::less<>>& peer_sessions() const { return peer_sessions_; }
  const PeerSession* find(std::string_view peer_id) const;
  bool is_established(std::string_view peer_id) const;
  // Established in this run (not restored from the database).
  bool is_agreed(std::string_view peer_id) const;
  // Drops a peer's session (its secrets are wiped); false when it had none.
  bool remove_session(std::string_view peer_id);

  // Replaces any entry for the peer with a pending one.
  protocol::HandshakeInit create_handshake_init(std::string_view peer_id);
  // A restored session is replaced; one agreed in this run refuses ("Session already established").
  std::expected<protocol::HandshakeAck, std::string> handle_handshake_init(std::string_view peer_id,
                                                                           const protocol::HandshakeInit& init);
  std::expected<void, std::string> handle_handshake_ack(std::string_view peer_id, const protocol::HandshakeAck& ack);

  // `message_id` is the identifier under which the caller stores the message; it travels inside the
  // encrypted text so the peer can name the message in receipts, reactions and deletions.
  // `reply_to_id`, when a UUID, names the message this one answers, for the peer to show the quote.
  std::expected<std::vector<uint8_t>, std::string> encrypt_for_peer(std::string_view peer_id, std::string_view text,
                                                                    std::string_view conversation_id,
                                                                    std::string_view message_id,
                                                                    std::string_view reply_to_id = {});
  // Fails, with the session unchanged, unless the envelope's sender certificate names the peer's
  // identity key.
  std::expected<DecryptedTextMessage, std::string> decrypt_from_peer(std::string_view peer_id,
                                                                     std::span<const uint8_t> envelope,
                                                                     std::string_view conversation_id);

  // (send ratchet bytes, receive ratchet bytes) of an established session; nothing otherwise.
  std::optional<std::pair<SecretBytes, SecretBytes>> serialize_ratchets(std::string_view peer_id) const;
  // Never replaces an established session.
  std::expected<void, std::string> restore_session(std::string_view peer_id,
                                                   const std::array<uint8_t, 32>& peer_identity_key,
                                                   std::span<const uint8_t> send_state,
                                                   std::span<const uint8_t> recv_state);

 private:
  LocalIdentity local_identity_;
  std::map<std::string, PeerSession, std::less<>> peer_sessions_;
};

}  // namespace zolv_desktop_lib::session

namespace zolv_desktop_lib {
using session::LocalIdentity;
using session::PeerSession;
using session::SessionManager;
using session::SessionState;
}  // namespace zolv_desktop_lib
