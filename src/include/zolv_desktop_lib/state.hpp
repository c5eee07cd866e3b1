#pragma once
// The one application state object. Every field sits behind its own asynchronous mutex, allocated
// on its own and shared: a copied handle shares the mutex and the value. Fields held together are
// taken in rank order (the numbers below); spawn_task() tasks have that checked.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <zolv_crypto/ratchet.hpp>
#include <zolv_crypto/sealed_sender.hpp>
#include <zolv_crypto/secret.hpp>

#include "zolv_desktop_lib/async_mutex.hpp"
#include "zolv_desktop_lib/crypto_identity.hpp"
#include "zolv_desktop_lib/models.hpp"
#include "zolv_desktop_lib/persistence.hpp"
#include "zolv_desktop_lib/pin_auth.hpp"
#include "zolv_desktop_lib/responses.hpp"
#include "zolv_desktop_lib/session.hpp"

namespace zolv_network {
class NodeCommandSender;
}

namespace zolv_desktop_lib {

class AppHandle;

// Key-store entry of the session identity (identity, signing and prekey secrets): made once,
// like the PIN salts, so peers find the same identity after a restart.
inline constexpr std::string_view kSessionIdentityEntry = "zolv_session_identity";
// The user's identity as generate_identity keeps it: the same identity secret and signing key as
// the session identity, so the key a user hands out is the key peers see.
inline constexpr std::string_view kIdentityKeyEntry = "zolv_identity_key";
inline constexpr std::string_view kSigningKeyEntry = "zolv_signing_key";
// Where the two entries of an identity made before the merge are kept.
inline constexpr std::string_view kPreviousIdentityKeyEntry = "zolv_previous_identity_key";
inline constexpr std::string_view kPreviousSigningKeyEntry = "zolv_previous_signing_key";

// The stored session identity; a new one (stored) only when the entry is missing, made from the
// user's identity when the key store holds one. An entry that exists but cannot be read is left
// alone and this run uses a temporary identity. A user identity of the earlier layout that differs
// from the stored session identity is replaced by it (once; the replaced entries are kept).
LocalIdentity load_or_create_session_identity();

// The sending end of the node's bounded command channel (zolv_network/node.hpp).
using NodeCommandSender = zolv_network::NodeCommandSender;

// The local loopback session of a conversation without a network peer (in memory only).
struct ConversationSession {
  std::array<uint8_t, 32> peer_identity_key{};
  zolv_crypto::SecretArray<32> peer_identity_secret;
  zolv_crypto::sealed_sender::SenderCertificate sender_certificate;
  zolv_crypto::ratchet::DoubleRatchet send_ratchet;
  zolv_crypto::ratchet::DoubleRatchet recv_ratchet;
};

// What becomes of what peers send. The network loop holds `gate` while it handles one received
// payload, and the switches to the decoy and to panic mode take it too, so each payload is handled
// wholly before or wholly after a switch. The node reads `mode` without waiting, to refuse at once
// ("not accepted") what would not be kept.
struct PeerIntake {
  enum class Mode : uint8_t {
    Open,        // stored, held in memory and shown
    OutOfSight,  // the decoy is shown: texts, files and deletions reach the real database only
    Closed,      // after panic mode: nothing is kept until the next launch
  };
  AsyncMutex gate{0, "peer_intake"};
  std::atomic<Mode> mode{Mode::Open};
  // The loop's own connection to the real database while the decoy is shown (under `gate`).
  std::optional<Persistence> out_of_sight;
};

// Lock ranks: a task holding a field may take only fields of a higher rank. This order keeps
// every pairing the application uses (network_started before local_peer_id; peer_conversations
// before sessions; crypto_identity before conversation_sessions, contacts, messages and
// persistence; conversation_sessions before crypto_stats; contacts before messages before
// unread_counts; persistence after whatever its callers hold).
namespace lock_rank {
enum : unsigned {
  identity_ready = 1,
  network_started,
  local_peer_id,
  known_peers,
  listen_addresses,
  peer_conversations,
  sessions,
  display_name,
  pin_auth,
  identity_info,
  crypto_identity,
  conversation_sessions,
  contacts,
  messages,
  unread_counts,
  crypto_stats,
  privacy_mode,
  travel_mode,
  decoy_active,
  persistence,
  node_commands,
};
}  // namespace lock_rank

// Messages removed from memory and from the database alike, by the user's commands and by a
// peer's deletion request.
struct MessageDeletion {
  std::string conversation_id;
  // The listed messages of the conversation; every message of it when `whole_conversation`.
  std::vector<std::string> ids;
  bool whole_conversation = false;
  // A peer's request: only the messages it sent, and the stored ones only in its conversation.
  // Otherwise stored copies go by identifier alone (identifiers are database-wide keys).
  bool peer_sent = false;
};

// The database side alone (the decoy keeps the real database out of sight); failures are dropped.
void delete_stored_messages(Persistence& db, const MessageDeletion& deletion);
// Memory first, then the open database, if any.
asio::awaitable<void> delete_messages(AsyncField<std::map<std::string, std::vector<Message>>> messages,
                                      AsyncField<std::optional<Persistence>> persistence,
                                      MessageDeletion deletion);

class ZolvState {
 public:
  // Draws a fresh local session identity, then reads the PIN state from the key store. Opens no
  // database and starts nothing. Never fails.
  static std::shared_ptr<ZolvState> create();
  // The same with a given session identity (several peers in one test process).
  static std::shared_ptr<ZolvState> create(LocalIdentity session_identity);

  AsyncField<bool> identity_ready{lock_rank::identity_ready, "identity_ready", false};
  AsyncField<bool> network_started{lock_rank::network_started, "network_started", false};
  AsyncField<std::optional<std::string>> local_peer_id{lock_rank::local_peer_id, "local_peer_id"};
  AsyncField<std::shared_ptr<NodeCommandSender>> node_commands{lock_rank::node_commands, "node_commands"};
  AsyncField<std::vector<PeerInfo>> known_peers{lock_rank::known_peers, "known_peers"};
  AsyncField<std::vector<std::string>> listen_addresses{lock_rank::listen_addresses, "listen_addresses"};
  AsyncField<SessionManager> sessions;
  AsyncField<std::map<std::string, std::string>> peer_conversations{lock_rank::peer_conversations,
                                                                     "peer_conversations"};
  AsyncField<std::string> display_name{lock_rank::display_name, "display_name", std::string("ZOLV User")};
  AsyncField<std::optional<Persistence>> persistence{lock_rank::persistence, "persistence"};
  AsyncField<PinAuth> pin_auth;
  AsyncField<std::optional<IdentityInfo>> identity_info{lock_rank::identity_info, "identity_info"};
  AsyncField<std::optional<CryptoIdentity>> crypto_identity{lock_rank::crypto_identity, "crypto_identity"};
  AsyncField<std::map<std::string, ConversationSession>> conversation_sessions{lock_rank::conversation_sessions,
                                                                               "conversation_sessions"};
  AsyncField<std::vector<Contact>> contacts{lock_rank::contacts, "contacts"};
  AsyncField<std::map<std::string, std::vector<Message>>> messages{lock_rank::messages, "messages"};
  AsyncField<PrivacyMode> privacy_mode{lock_rank::privacy_mode, "privacy_mode", PrivacyMode::Standard};
  AsyncField<bool> travel_mode{lock_rank::travel_mode, "travel_mode", false};
  AsyncField<bool> decoy_active{lock_rank::decoy_active, "decoy_active", false};
  AsyncField<std::map<std::string, uint32_t>> unread_counts{lock_rank::unread_counts, "unread_counts"};
  AsyncField<CryptoStats> crypto_stats{lock_rank::crypto_stats, "crypto_stats"};
  // Shared with the network loop and the node (not a ranked field: its gate is taken first).
  std::shared_ptr<PeerIntake> peer_intake = std::make_shared<PeerIntake>();

  // A copy of the held identity, or "No identity generated yet".
  asio::awaitable<std::expected<IdentityInfo, std::string>> get_identity() const;

  // The held identity; else the one whose keys the key store already holds (never overwritten);
  // else a new one, installed only once both key-store entries are written. Calls are serialised.
  asio::awaitable<std::expected<IdentityInfo, std::string>> generate_identity();

  // Names the conversation of the peer whose established session has `public_key_hex` as its
  // identity key, or opens a conversation with a local loopback session.
  asio::awaitable<std::expected<Contact, std::string>> add_contact(std::string display_name,
                                                                  std::string public_key_hex);

  // Saves to the open database, if any; a failure is logged, never returned.
  // GCC 12 destroys twice a temporary that a co_await'ed call's argument needs (an aggregate
  // such as Contact{...}, or a std::string converted to std::optional): pass named values.
  asio::awaitable<void> persist_contact(Contact contact, std::optional<std::string> peer_id) const;
  asio::awaitable<void> persist_message(Message message) const;

  // A decoy message: a fresh 32-hex-digit identifier and the given values.
  static Message generate_decoy_message(const std::string& conversation_id, const std::string& text,
                                        uint64_t timestamp, bool is_mine, const std::string& status);

  // The conversation list: one summary per contact, in contact order, then stably sorted by the
  // last message's time, newest first. Holds contacts, messages and unread_counts together.
  asio::awaitable<std::vector<ConversationSummary>> get_conversations() const;

  // Opens the database once, even when called concurrently, and loads the stored world. While
  // the decoy is active it opens nothing and answers as for an open database.
  asio::awaitable<std::expected<void, std::string>> init_persistence();

  // A text into a conversation: to its mapped peer (encrypted, ratchet states stored before the
  // payload is handed to the node) or, without one, through its local loopback session.
  // `reply_to_id`: the message a reply answers, carried to the peer (not through loopback).
  // `sent_at`: the message's time when the command took it on arrival, else taken here.
  asio::awaitable<std::expected<Message, std::string>> send_network_message(std::string conversation_id,
                                                                          std::string plaintext,
                                                                          std::string reply_to_id = {},
                                                                          std::optional<uint64_t> sent_at = {});
  // The time of a message of the user's own, taken as its send starts: Unix ms, and always later
  // than the one taken before, so time order is the order the user sent them in, also after a
  // restart (the database lists by time).
  uint64_t own_message_time();
  // Puts a message into a conversation's list after every message that is not later than it.
  static void insert_by_time(std::vector<Message>& list, Message m);

  // The loopback road alone.
  asio::awaitable<std::expected<Message, std::string>> send_text_message(std::string conversation_id,
                                                                       std::string plaintext,
                                                                       std::optional<uint64_t> sent_at = {});

  // A file from the local disk into a conversation: checked (a regular file within the size
  // limit, outside the application's data folder), stripped of image metadata, kept in the media
  // cache, and sent to the mapped peer as metadata and chunks.
  asio::awaitable<std::expected<Message, std::string>> send_file_message(std::string conversation_id,
                                                                       std::string file_path);

  // Starts the node once (calls are serialised: a second one answers the same peer id); a failed
  // build leaves the network stopped so the next call tries again.
  asio::awaitable<std::expected<std::string, std::string>> start_network(const AppHandle& app);
  asio::awaitable<std::expected<void, std::string>> connect_to_peer(std::string addr);
  asio::awaitable<NetworkStatus> get_network_status() const;
  // Panic mode: stops keeping what peers send, closes the database (and the loop's own
  // connection), securely deletes the data folder and checks that it is gone, then clears the
  // identity, conversations, counters and the PIN state in memory and wipes the media cache;
  // memory is cleared even when the deletion failed ("panic delete failed: {}"). Nothing
  // re-creates the folder afterwards but the user's own start. The keychain item, the peer map,
  // the session manager, the display name, the modes and the network stay.
  asio::awaitable<std::expected<void, std::string>> execute_panic_mode();
  // The decoy vault: from now on what peers send is kept out of sight; closes the database without
  // touching any file, clears the identity and the conversations and installs three invented
  // chats. Fields are locked one at a time. Once the decoy is shown a call changes nothing.
  asio::awaitable<void> activate_decoy_vault();
  struct DecoyData {
    std::vector<Contact> contacts;
    std::map<std::string, std::vector<Message>> messages;
    std::map<std::string, uint32_t> unread_counts;
  };
  // Mom, Work Group and Alex with fresh identifiers and keys; message times are `now_ms` minus
  // fixed offsets.
  static DecoyData generate_decoy_data(uint64_t now_ms);

 private:
  ZolvState(SessionManager sessions, PinAuth pin);

  // Serialises generate_identity calls so one call's keys, entries and answer belong together.
  AsyncMutex identity_mutex_{0, "generate_identity"};
  // Serialises init_persistence calls so the database is opened once (not part of the state).
  AsyncMutex init_mutex_{0, "init_persistence"};
  // Serialises start_network calls (not part of the state).
  AsyncMutex start_mutex_{0, "start_network"};
  // The last time own_message_time() gave (not part of the state).
  std::atomic<uint64_t> last_own_time_{0};
};

}  // namespace zolv_desktop_lib
