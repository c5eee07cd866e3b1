#pragma once
// What the network loop remembers about each peer between events: live connections, the
// handshake init it waits on, the init it answered, the redial back-off, the rate limits and which
// peers a proof moves a conversation away from. No I/O, no locks, no clock: the loop hands it
// events, what it read from the shared state and the time, and carries out the actions it returns.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zolv_desktop_lib::network {

// A pending outbound handshake younger than this is not replaced, and an init that got no ack
// within it is sent again: two inits to one peer would leave the two sides on different secrets.
inline constexpr std::chrono::seconds kHandshakeRetryAfter{30};
// Redials of a closed connection: the first after 1 s, doubling up to 5 min, reset once a
// session with the peer works.
inline constexpr std::chrono::seconds kRedialFirst{1};
inline constexpr std::chrono::seconds kRedialMax{300};
// Conversations that peers' handshakes may create per minute: peer ids cost nothing to make.
inline constexpr std::size_t kNewConversationsPerMinute = 10;
// Warnings about unknown or empty payloads per minute; the rest are counted and summed up.
inline constexpr std::size_t kPayloadWarningsPerMinute = 10;
// The window of both rate limits.
inline constexpr std::chrono::minutes kRateWindow{1};
// Peers whose last answered handshake init is kept (its digest), so a lost ack can be sent again.
inline constexpr std::size_t kMaxAnsweredInits = 1024;
// Peers with a pending init or a redial schedule.
inline constexpr std::size_t kMaxPeerTimers = 1024;

class PeerBook {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // What the loop does next. Empty when nothing is to be done.
  struct Actions {
    struct Send {
      std::string peer;
      std::vector<uint8_t> payload;
    };
    // Handshake records sent again byte for byte (a lost init or a lost ack): a new one would
    // mean a new secret on one side only.
    std::vector<Send> send;
    // Peers that get a new handshake init; the loop records it with init_sent.
    std::vector<std::string> init;
    // Peers whose known addresses are dialled.
    std::vector<std::string> dial;
    // Peers that lose their conversation and their session to a peer that proved the key.
    std::vector<std::string> unlink;

    bool empty() const { return send.empty() && init.empty() && dial.empty() && unlink.empty(); }
  };

  // --- Connections ---

  // A connection to the peer is up: a redial scheduled for it is not needed.
  void connected(std::string_view peer);
  // A connection to the peer closed.
  void disconnected(std::string_view peer);
  int live_connections(std::string_view peer) const;

  // --- Handshake, initiator side ---

  // Whether an init to the peer is held (the loop then reads whether its session is still pending).
  bool init_held(std::string_view peer) const;
  // A connection to a peer this side initiates to. `session_pending`: the peer's session is still
  // pending outbound. A held init younger than kHandshakeRetryAfter is left alone (no actions), an
  // older one is sent again; otherwise a new init is asked for.
  Actions on_connection(std::string_view peer, bool session_pending, Instant now);
  // A new init went out to the peer: kept for sending again, the oldest dropped beyond kMaxPeerTimers.
  void init_sent(std::string_view peer, std::vector<uint8_t> payload, Instant now);
  // The peer's ack was accepted: its init is no longer waited on.
  void init_answered(std::string_view peer);
  // Peers whose init waited kHandshakeRetryAfter or longer (the loop reads their sessions for tick).
  std::vector<std::string> inits_due(Instant now) const;

  // --- Handshake, responder side ---

  // An init from a peer whose session is agreed: the same init as the one answered last means the
  // ack was lost, and the same ack goes again; anything else is ignored (no actions).
  Actions on_init_again(std::string_view peer, std::span<const uint8_t> init_body) const;
  // The peer's init was answered with `ack_payload`: kept (the init's digest only) up to
  // kMaxAnsweredInits peers, the earliest answered dropped first.
  void init_answered_with(std::string_view peer, std::span<const uint8_t> init_body, std::vector<uint8_t> ack_payload);

  // --- Redials ---

  // A connection to the peer closed: unless another is up or a redial is already due, one is due
  // after the current back-off, and the back-off doubles up to kRedialMax.
  void schedule_redial(std::string_view peer, Instant now);
  // A session with the peer works: the back-off starts over.
  void session_works(std::string_view peer);
  std::optional<Instant> redial_due(std::string_view peer) const;

  // --- Time ---

  // Inits due again to peers still connected whose sessions are still pending (`pending_sessions`,
  // read by the loop for the peers of inits_due; the others' inits are forgotten), and redials
  // that are due to peers not connected meanwhile.
  Actions tick(Instant now, const std::set<std::string, std::less<>>& pending_sessions);

  // --- Rate limits ---

  // Whether a handshake may create one more conversation now (kNewConversationsPerMinute).
  bool allow_new_conversation(Instant now);
  // Whether a payload warning may be written now (kPayloadWarningsPerMinute); when it may, also
  // how many were held back before it (then counted from zero again).
  std::optional<std::size_t> allow_payload_warning(Instant now);

  // --- Proof of a claimed key ---

  // The conversation a peer presenting a contact's key claims: of `conversations` (those of the
  // contacts with that key), the one another peer is linked to in `links` (the same user under
  // an earlier network id), else the first. Nothing when `conversations` is empty.
  static std::optional<std::string> claim_for(std::string_view peer, const std::vector<std::string>& conversations,
                                              const std::map<std::string, std::string>& links);
  // The peer proved the key of `conversation`: every other peer linked to it in `links` is to be
  // unlinked, and its bookkeeping is forgotten here.
  Actions on_proven(std::string_view peer, std::string_view conversation,
                    const std::map<std::string, std::string>& links);
  // The session manager dropped these peers' sessions (too many without a conversation): their
  // inits are forgotten; their redials stay.
  void sessions_dropped(const std::vector<std::string>& peers);

 private:
  struct PendingInit {
    std::vector<uint8_t> payload;
    Instant sent_at;
  };
  struct AnsweredInit {
    std::array<uint8_t, 32> init_digest{};  // SHA-256 of the init's body: the body may be megabytes
    std::vector<uint8_t> ack_payload;
  };
  struct Redial {
    std::chrono::seconds backoff = kRedialFirst;
    std::optional<Instant> due;
  };
  // At most `limit` events per kRateWindow; the rest are counted.
  struct RateWindow {
    std::size_t limit;
    std::deque<Instant> recent;
    std::size_t suppressed = 0;
    bool allow(Instant now);
  };

  void forget(std::string_view peer);

  std::map<std::string, int, std::less<>> live_;
  std::map<std::string, PendingInit, std::less<>> pending_inits_;
  std::map<std::string, AnsweredInit, std::less<>> answered_inits_;
  std::deque<std::string> answered_order_;
  std::map<std::string, Redial, std::less<>> redials_;
  RateWindow new_conversations_{kNewConversationsPerMinute, {}, 0};
  RateWindow payload_warnings_{kPayloadWarningsPerMinute, {}, 0};
};

}  // namespace zolv_desktop_lib::network
