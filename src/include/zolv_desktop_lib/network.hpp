#pragma once
// The application's side of the network: starting the node with its two tasks, and the network
// loop, the one consumer of the node's events. The loop turns events into sessions, stored
// messages, commands back to the node and front-end events, one event at a time; a tick between
// events re-sends unanswered handshakes and runs the backed-off redials.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <zolv_network/config.hpp>
#include <zolv_network/node.hpp>

#include "zolv_desktop_lib/app_handle.hpp"
#include "zolv_desktop_lib/file_transfers.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/peer_book.hpp"
#include "zolv_desktop_lib/protocol.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib::network {

inline constexpr std::string_view kLogTarget = logging::kDesktopNetwork;

// --- Bounds (each table a peer can grow has one) --------------------------------------------

// Known peers kept; beyond it the oldest peer without a conversation goes.
inline constexpr std::size_t kMaxKnownPeers = 1024;
// Addresses kept per known peer, newest first (mDNS reports each address of a peer on its own).
inline constexpr std::size_t kMaxAddressesPerPeer = 8;
// A presence text longer than this is cut (at a character boundary).
inline constexpr std::size_t kMaxPresenceBytes = 256;
// Characters of a peer's display name kept for its contact.
inline constexpr std::size_t kMaxDisplayNameChars = 64;
// Sessions of peers without a conversation (strangers, pending handshakes, peers that claim a
// contact's key and have not proved it): about one per connection the node admits.
inline constexpr std::size_t kMaxUnlinkedSessions = 256;
// How often the loop looks at its timers while no event arrives.
inline constexpr std::chrono::milliseconds kTickInterval{1000};

// --- Small helpers shared with the commands ----------------------------------------------------

// The first 16 characters of a peer identifier text (all of it when shorter).
std::string short_peer(std::string_view peer_id);
// Byte-wise comparison of identifier texts: true when `local` is strictly greater.
bool peer_id_greater(std::string_view local, std::string_view peer);
// The UDP port after the first "/udp/" of a multiaddress text, when it parses as 0..65535.
std::optional<uint16_t> udp_port_of(std::string_view address);
// Whether a received payload is taken under `mode`: the node answers the rest "not accepted".
// While the decoy is shown only what is kept out of sight is taken (texts, files, deletions).
bool intake_accepts(PeerIntake::Mode mode, std::span<const uint8_t> payload);
// A peer's display name as a contact name: control characters removed, white space trimmed,
// at most kMaxDisplayNameChars characters.
std::string sanitize_display_name(std::string_view name);

// --- Node settings -------------------------------------------------------------------------

// Test-only: batch size 1 and no delay, so two-instance tests are not paced by the 5 s tick.
void set_test_batching(bool on);
bool test_batching();
// The configuration start_network builds the node with.
zolv_network::NetworkConfig node_config();

// --- DNS service discovery hook ----------------------------------------------------------------

// What the loop hands to DNS service discovery on its first listen address with a UDP port.
struct DiscoveryStart {
  std::string local_peer_id;
  uint16_t port = 0;
  zolv_network::NodeCommandSender commands;
  AsyncField<std::vector<PeerInfo>> known_peers;
  AppHandle app;
};
using DiscoveryStarter = std::function<void(DiscoveryStart)>;

// The starter the next start_network gives its loop (none: discovery is not started).
void set_discovery_starter(DiscoveryStarter starter);
DiscoveryStarter discovery_starter();

// --- The loop --------------------------------------------------------------------------------

using Instant = std::chrono::steady_clock::time_point;

struct LoopInputs {
  zolv_network::NodeEventReceiver events;
  zolv_network::NodeCommandSender commands;
  AppHandle app;
  std::string local_peer_id;
  AsyncField<std::vector<PeerInfo>> known_peers;
  AsyncField<std::vector<std::string>> listen_addresses;
  // The running node's peer id in the state: once it no longer names this loop's node, late
  // listen events of the ended node are not recorded. Unset: always recorded.
  std::optional<AsyncField<std::optional<std::string>>> running_peer_id;
  AsyncField<SessionManager> sessions;
  AsyncField<std::map<std::string, std::string>> peer_conversations;
  AsyncField<std::optional<Persistence>> persistence;
  // What becomes of received payloads (the decoy keeps them out of sight, panic mode keeps none);
  // held for each one. Unset: always kept in the open.
  std::shared_ptr<PeerIntake> intake;
  AsyncField<std::vector<Contact>> contacts;
  AsyncField<std::map<std::string, std::vector<Message>>> messages;
  AsyncField<std::map<std::string, uint32_t>> unread_counts;
  AsyncField<CryptoStats> crypto_stats;
  DiscoveryStarter start_discovery;
  // Where the tick copies the peers linked to conversations, for the node's connection slots.
  std::shared_ptr<zolv_network::KeptPeers> kept_peers;
  // Monotonic time of the loop's timers and rate limits (tests move it by hand).
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };

  // The nine shared fields of `state`.
  static LoopInputs from_state(ZolvState& state, zolv_network::NodeEventReceiver events,
                               zolv_network::NodeCommandSender commands, AppHandle app, std::string local_peer_id);
};

class NetworkLoop {
 public:
  explicit NetworkLoop(LoopInputs inputs);

  // Handles events until the event channel closes; between events, ticks every kTickInterval.
  // Runs on a strand of the caller's executor, whatever that is.
  static asio::awaitable<void> run(std::shared_ptr<NetworkLoop> loop);

  // One event, to its end.
  asio::awaitable<void> handle(zolv_network::NodeEvent event);
  // Re-sends unanswered handshake inits and runs the redials that are due.
  asio::awaitable<void> tick();

  // Read-only views for tests.
  uint16_t first_listen_port() const { return first_listen_port_; }
  bool discovery_started() const { return dnssd_started_; }
  int live_connections(std::string_view peer_id) const { return book_.live_connections(peer_id); }
  std::optional<Instant> redial_due(std::string_view peer_id) const { return book_.redial_due(peer_id); }
  const FileTransfers& file_transfers() const { return transfers_; }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<NetworkLoop> loop);
  // Set while a payload is handled out of sight (the decoy is shown): the peer map and the
  // storage are the real database's, reached through the intake's own connection.
  bool out_of_sight_ = false;
  // Node events: listening, discovery, connections, DHT.
  asio::awaitable<void> on_listening(const zolv_network::NodeEvent::ListeningOn& e);
  asio::awaitable<void> on_peer_discovered(const zolv_network::NodeEvent::PeerDiscovered& e);
  asio::awaitable<void> on_peer_connected(const zolv_network::NodeEvent::PeerConnected& e);
  void on_dht_record(const zolv_network::NodeEvent::DhtRecordFound& e);

  // Payloads by kind.
  asio::awaitable<void> on_message(const zolv_network::NodeEvent::MessageReceived& e);
  asio::awaitable<void> on_text(const std::string& peer, std::span<const uint8_t> body);
  // While the decoy is shown: texts, files and deletions reach the real database through the
  // intake's own connection, with no event and nothing in memory; the node refuses every other
  // kind, and one taken before the switch is dropped.
  asio::awaitable<void> on_message_during_decoy(const std::string& peer, protocol::WireKind kind,
                                                std::span<const uint8_t> body);
  asio::awaitable<void> on_text_out_of_sight(const std::string& peer, std::span<const uint8_t> body);
  // The intake's connection to the real database, opened on first use; null when the database
  // does not exist (a new one would come with a new key) or cannot be opened.
  asio::awaitable<Persistence*> out_of_sight_db();
  asio::awaitable<void> on_receipt(const std::string& peer, std::span<const uint8_t> body, bool read);
  asio::awaitable<void> on_typing(const std::string& peer, bool typing);
  asio::awaitable<void> on_presence(const std::string& peer, std::span<const uint8_t> body);
  asio::awaitable<void> on_file_metadata(const std::string& peer, std::span<const uint8_t> body);
  asio::awaitable<void> on_file_chunk(const std::string& peer, std::span<const uint8_t> body);
  asio::awaitable<void> on_delete_request(const std::string& peer, std::span<const uint8_t> body);
  asio::awaitable<void> on_reaction(const std::string& peer, std::span<const uint8_t> body);
  // A file whose every chunk and whose whole hash checked out: media cache, message, event.
  asio::awaitable<void> store_received_file(FileTransfers::Completed file);
  asio::awaitable<FileTransfers::Sender> transfer_sender(const std::string& peer, const std::string& transfer_id);

  // Handshake.
  asio::awaitable<void> on_handshake_init(const std::string& peer, std::span<const uint8_t> body);
  asio::awaitable<void> on_handshake_ack(const std::string& peer, std::span<const uint8_t> body);
  // Why a peer's handshake may not go on now (logged by the caller), or nothing. Sets `claim` when
  // the bundle's key is a contact's: the peer then claims that contact's conversation instead of
  // getting one of its own, and is linked to it only once it proves that it holds the key.
  asio::awaitable<std::optional<std::string>> admission(const std::string& peer, const protocol::PeerKeyBundle& bundle,
                                                        std::optional<std::string>& claim);
  asio::awaitable<void> create_peer_conversation(const std::string& peer, const protocol::PeerKeyBundle& bundle);
  asio::awaitable<void> claim_conversation(const std::string& peer, const std::string& conversation);
  // The peer proved its key (a text decrypted, or a receipt named a text sent to it): its claimed
  // conversation, if any, becomes its own.
  asio::awaitable<void> proven(const std::string& peer);
  // Moves `conversation` to `peer`: the peers it was linked to lose it and their sessions.
  asio::awaitable<void> link_claimed(const std::string& peer, const std::string& conversation);
  // Keeps at most kMaxUnlinkedSessions sessions of peers without a conversation.
  asio::awaitable<void> bound_sessions();
  // A handshake with a peer whose conversation exists but whose session came from an earlier run.
  asio::awaitable<void> session_agreed_again(const std::string& peer);
  // A new init to the peer: its session becomes pending, and the book keeps the init.
  asio::awaitable<void> send_handshake_init(const std::string& peer);

  // Helpers.
  asio::awaitable<std::optional<std::string>> conversation_of(const std::string& peer);
  asio::awaitable<bool> has_conversation(const std::string& peer);
  asio::awaitable<bool> remember_peer(const PeerInfo& info);
  asio::awaitable<void> send_payload(const std::string& peer, std::vector<uint8_t> payload);
  asio::awaitable<void> dial(const std::string& text);
  void session_works(const std::string& peer);
  void schedule_redial(const std::string& peer);
  void warn_payload(const std::string& line);
  // Carries out what the peer book asked for: records sent again, new inits, dials.
  asio::awaitable<void> carry_out(PeerBook::Actions actions);

  LoopInputs in_;
  uint16_t first_listen_port_ = 0;
  bool dnssd_started_ = false;
  // Handshake and redial bookkeeping, rate limits: touched only by this loop's one task.
  PeerBook book_;
  FileTransfers transfers_;
};

// --- Start -----------------------------------------------------------------------------------

// Draws a fresh network key pair, builds the node, stores its command sender and peer id in the
// state, starts the node task and the loop, and gives the peer id. When the node task ends, the
// state's running fields are cleared, so a later start can start a new node.
asio::awaitable<std::expected<std::string, std::string>> start_network(const AppHandle& app, ZolvState& state);

// Asks a running node to shut down (its connections close) and waits up to `wait` for its task
// to end. For a process that is about to exit.
asio::awaitable<void> stop_network(ZolvState& state, std::chrono::milliseconds wait);

}  // namespace zolv_desktop_lib::network
