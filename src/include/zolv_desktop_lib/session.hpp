#pragma once
// The session identity of this run and one session per peer: the two-record handshake that opens
// a session, text encryption and decryption through the session's two ratchets, and saving and
// restoring sessions. No locking here: the owner holds the manager behind one mutex.
#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <optional>
#include <set>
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

#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/protocol.hpp"

namespace zolv_desktop_lib::session {

using zolv_crypto::SecretArray;
using zolv_crypto::SecretBytes;
using zolv_crypto::ratchet::DoubleRatchet;
using zolv_crypto::sealed_sender::SenderCertificate;
using zolv_ffi::messaging::DecryptedTextMessage;

inline constexpr std::string_view kLogTarget = logging::kDesktopSession;

// Characters of a peer's display name a session keeps (as many as its contact's name keeps).
inline constexpr std::size_t kMaxPeerNameChars = 64;
// Identifiers of the latest texts encrypted for a session that its receipts can name as proof.
inline constexpr std::size_t kMaxProofIds = 64;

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
  // Test-only: a fresh identity that presents `claimed` as its identity key without holding its
  // secret, as a peer that merely claims someone else's key would.
  static LocalIdentity claiming(const std::array<uint8_t, 32>& claimed);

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
  // The peer showed in this run that it holds `peer_identity_key`: a text of it decrypted, or a
  // receipt of it named a text sent under this session. A handshake alone proves nothing.
  bool proven = false;
  // The conversation of a contact whose key this peer claims, linked to it once it is proven.
  std::optional<std::string> claimed_conversation;
  // Identifiers of the latest texts encrypted under this session (at most kMaxProofIds).
  std::deque<std::string> sent_ids;
  // Order of making, so the oldest sessions without a conversation go first.
  uint64_t made = 0;
};

// Why a peer's bundle cannot take part in a handshake (its keys are not 32 bytes each), or nothing.
std::optional<std::string> bundle_problem(const protocol::PeerKeyBundle& bundle);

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

  // Marks the peer as holding its identity key (see PeerSession::proven) and takes its claim: the
  // conversation it claimed, now to be linked to it.
  std::optional<std::string> prove(std::string_view peer_id);
  // Whether one of `ids` names a text encrypted for this peer's session in this run.
  bool sent_to(std::string_view peer_id, const std::vector<std::string>& ids) const;
  // Records the conversation the peer claims by its key (nothing without a session).
  void set_claim(std::string_view peer_id, std::string conversation_id);
  // Peers with a session agreed in this run that claim `conversation_id` and have not proved it.
  std::vector<std::string> claimants_of(std::string_view conversation_id) const;
  // Drops sessions of peers outside `linked`, oldest first, until at most `keep` such sessions
  // remain; gives the dropped peers.
  std::vector<std::string> drop_unlinked(const std::set<std::string, std::less<>>& linked, std::size_t keep);

  // (send ratchet bytes, receive ratchet bytes) of an established session; nothing otherwise.
  std::optional<std::pair<SecretBytes, SecretBytes>> serialize_ratchets(std::string_view peer_id) const;
  // Never replaces an established session.
  std::expected<void, std::string> restore_session(std::string_view peer_id,
                                                   const std::array<uint8_t, 32>& peer_identity_key,
                                                   std::span<const uint8_t> send_state,
                                                   std::span<const uint8_t> recv_state);

 private:
  void put(std::string_view peer_id, PeerSession session);

  LocalIdentity local_identity_;
  std::map<std::string, PeerSession, std::less<>> peer_sessions_;
  uint64_t next_made_ = 0;
};

}  // namespace zolv_desktop_lib::session

namespace zolv_desktop_lib {
using session::LocalIdentity;
using session::PeerSession;
using session::SessionManager;
using session::SessionState;
}  // namespace zolv_desktop_lib
