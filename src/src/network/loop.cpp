// The network loop's life, its tick, and the four node events other than received payloads.
#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/ranges.h>
#include <zolv_crypto/clock.hpp>
#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/utf8.hpp>
#include <zolv_runtime/text_time.hpp>

#include "network/loop_util.hpp"
#include "zolv_desktop_lib/network.hpp"
#include "zolv_desktop_lib/text.hpp"

namespace zolv_desktop_lib::network {

using protocol::WireKind;
using zolv_network::NodeCommand;
using zolv_network::NodeEvent;

// --- helpers ---------------------------------------------------------------------------------

std::string short_peer(std::string_view peer_id) { return std::string(peer_id.substr(0, 16)); }

// True when `peer` sorts before `local`: the arguments go to the comparison swapped. Equal ids
// give false, so for two different ids exactly one side gets true, and that side starts the
// handshake.
bool peer_id_greater(std::string_view local, std::string_view peer) {
  // std::string_view compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
  return std::lexicographical_compare(peer.begin(), peer.end(), local.begin(), local.end(), [](char a, char b) {
    // Without the casts a byte of 0x80 or above would sort below ASCII wherever char is signed,
    // and the two sides could disagree on who starts.
    return static_cast<unsigned char>(a) < static_cast<unsigned char>(b);
  });
}

// Reads the digits between the first "/udp/" and the next slash: "/udp/4001/quic" gives 4001. No
// such part, an empty or non-digit port, or a value above 65535 gives nullopt, while "0" is
// returned as 0.
std::optional<uint16_t> udp_port_of(std::string_view address) {
  const auto at = address.find("/udp/");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = address.substr(at + 5);
  // With no further slash, find gives npos and substr keeps the whole rest.
  rest = rest.substr(0, rest.find('/'));
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so the value is at most 65535 before the next multiplication and a
    // long run of digits cannot wrap the 32-bit number.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// Copies the name code point by code point without control characters, trims it, cuts it to
// kMaxDisplayNameChars and trims once more. A name made of nothing but control characters comes
// out empty.
std::string sanitize_display_name(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    uint32_t cp = 0;
    std::size_t len = zolv_crypto::utf8::decode(name, i, cp);
    if (len == 0) {  // not reachable for a record text (checked UTF-8), but never copy a bad byte
      ++i;
      continue;
    }
    // Covers 0x00-0x1F and 0x7F-0x9F. Tabs and line breaks are removed, not turned into spaces, so
    // "a", newline, "b" becomes "ab".
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
    if (!control) kept.append(name.substr(i, len));
    i += len;
  }
  std::string trimmed = trim_white_space(kept);
  // Trimmed before the cut so that leading white space does not use up the character limit; the
  // second trim is for a cut that lands just after a space.
  std::string out(zolv_runtime::utf8_prefix_chars(trimmed, kMaxDisplayNameChars));
  return trim_white_space(out);
}

// --- inputs ----------------------------------------------------------------------------------

LoopInputs LoopInputs::from_state(ZolvState& state, zolv_network::NodeEventReceiver events,
                                  zolv_network::NodeCommandSender commands, AppHandle app,
                                  std::string local_peer_id) {
  // start_discovery is left empty and kept_peers is not set here. start_network fills in both
  // before it builds the loop, and the loop tests each of them before use.
  return LoopInputs{
      .events = std::move(events),
      .commands = std::move(commands),
      .app = std::move(app),
      .local_peer_id = std::move(local_peer_id),
      .known_peers = state.known_peers,
      .listen_addresses = state.listen_addresses,
      .running_peer_id = state.local_peer_id,
      .sessions = state.sessions,
      .peer_conversations = state.peer_conversations,
      .persistence = state.persistence,
      .intake = state.peer_intake,
      .contacts = state.contacts,
      .messages = state.messages,
      .unread_counts = state.unread_counts,
      .crypto_stats = state.crypto_stats,
      .start_discovery = {},
  };
}

NetworkLoop::NetworkLoop(LoopInputs inputs) : in_(std::move(inputs)) {}

// --- life ------------------------------------------------------------------------------------

asio::awaitable<void> NetworkLoop::run(std::shared_ptr<NetworkLoop> loop) {
  // The select below races its two sides' completions; on a pool of threads that is only safe
  // when they cannot run at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Runs serve on the strand and waits for its end, so an exception thrown there comes out of run
  // and reaches the completion handler that start_network gave.
  co_await asio::co_spawn(strand, serve(std::move(loop)), asio::use_awaitable);
}

// Each event is handled to its end before the next is taken, so handlers do not overlap and can
// change the loop's own members without a lock. The shared pointer lives in the coroutine frame
// and keeps the loop alive across every wait.
asio::awaitable<void> NetworkLoop::serve(std::shared_ptr<NetworkLoop> loop) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now() + kTickInterval;
  for (;;) {
    // Looked at on each pass, ahead of the queue, so a steady stream of events cannot hold the
    // tick off.
    if (std::chrono::steady_clock::now() >= next_tick) {
      co_await loop->tick();
      // Counted from the end of the tick, not from the missed deadline: after a slow tick or
      // handler there is one tick, not a burst to catch up.
      next_tick = std::chrono::steady_clock::now() + kTickInterval;
    }
    // An event already waiting is taken without arming the timer (the common case under load).
    if (auto ready = loop->in_.events.try_receive()) {
      co_await loop->handle(std::move(*ready));
      continue;
    }
    timer.expires_at(next_tick);
    // Waits without taking, so an event can never go down with the losing side.
    auto got = co_await (loop->in_.events.ready() || timer.async_wait(asio::use_awaitable));
    // Index 0 is the event side, 1 the timer. In both cases the next pass does the work, either by
    // ticking or by taking the event with try_receive.
    if (got.index() == 0 && loop->in_.events.is_finished()) break;  // the node has ended
  }
}

// Sends the event to the handler for its kind; a kind without a branch here is dropped silently.
// The event is held by value in this coroutine's frame, so the references given to the handlers
// stay valid while they wait.
asio::awaitable<void> NetworkLoop::handle(NodeEvent event) {
  if (auto* m = std::get_if<NodeEvent::MessageReceived>(&event.value)) {
    co_await on_message(*m);
  } else if (auto* d = std::get_if<NodeEvent::PeerDiscovered>(&event.value)) {
    co_await on_peer_discovered(*d);
  } else if (auto* r = std::get_if<NodeEvent::DhtRecordFound>(&event.value)) {
    on_dht_record(*r);
  } else if (auto* c = std::get_if<NodeEvent::PeerConnected>(&event.value)) {
    co_await on_peer_connected(*c);
  } else if (auto* l = std::get_if<NodeEvent::ListeningOn>(&event.value)) {
    co_await on_listening(*l);
  }
}

asio::awaitable<void> NetworkLoop::tick() {
  // One reading of the clock serves the whole tick. book_.tick below must judge the same inits due
  // as inits_due does here, or an init whose session was not looked up would be dropped.
  const Instant now = in_.now();

  if (in_.kept_peers) {
    std::vector<std::string> linked;
    {
      // The ids are copied out and the lock is released before assign is called.
      auto p = co_await in_.peer_conversations.lock();
      linked.reserve(p->size());
      for (const auto& [peer, conversation] : *p) linked.push_back(peer);
    }
    in_.kept_peers->assign(linked);
  }

  for (const auto& [peer, why] : transfers_.expire(now)) {
    log()->warn("[ZOLV] File transfer from {} dropped: {}", short_peer(peer), why);
  }

  // Inits that got no ack go again (the same init: a second one would mean a second secret), to
  // peers whose sessions are still pending; redials that are due.
  std::set<std::string, std::less<>> pending;
  // The sessions lock is taken only when some init is due, so an idle tick does not touch it.
  if (const auto due = book_.inits_due(now); !due.empty()) {
    auto s = co_await in_.sessions.lock();
    for (const auto& peer : due) {
      const PeerSession* session = s->find(peer);
      // A due peer whose session is gone or in another state stays out of the set, and book_.tick
      // then drops its held init instead of sending it again.
      if (session != nullptr && session->state == SessionState::PendingOutbound) pending.insert(peer);
    }
  }
  co_await carry_out(book_.tick(now, pending));
}

// Does what the peer book decided, in the order resends, new inits, dials. The unlink list, which
// on_proven fills, is not read here.
asio::awaitable<void> NetworkLoop::carry_out(PeerBook::Actions actions) {
  for (auto& [peer, payload] : actions.send) {
    // The first payload byte is the wire kind. It is read before the payload is moved away in the
    // next call, as the log line below depends on it.
    const bool init = !payload.empty() && payload.front() == static_cast<uint8_t>(WireKind::KIND_HANDSHAKE_INIT);
    co_await send_payload(peer, std::move(payload));
    if (init) {
      log()->info("[ZOLV] Handshake init sent to {} again", short_peer(peer));
    } else {
      log()->info("[ZOLV] Sent handshake ack to {} again", short_peer(peer));
    }
  }
  for (const auto& peer : actions.init) {
    log()->info("[ZOLV] Initiating handshake with {} (on connection)", short_peer(peer));
    co_await send_handshake_init(peer);
  }
  for (const auto& peer : actions.dial) {
    // The addresses are copied under the lock so that it is not held while dialling. A peer no
    // longer in known_peers leaves the list empty and nothing is dialled.
    std::vector<std::string> addresses;
    {
      auto k = co_await in_.known_peers.lock();
      for (const auto& info : *k) {
        if (info.peer_id == peer) {
          addresses = info.addresses;
          break;
        }
      }
    }
    // Every stored address that parses is dialled, not only the first. dial parses the text again
    // itself; the check here keeps the log from naming an address that is then skipped.
    for (const auto& text : addresses) {
      if (!zolv_p2p::Multiaddr::parse(text)) continue;
      log()->info("[ZOLV] Reconnecting to {} at {}", short_peer(peer), text);
      co_await dial(text);
    }
  }
}

// --- events ----------------------------------------------------------------------------------

asio::awaitable<void> NetworkLoop::on_listening(const NodeEvent::ListeningOn& e) {
  const std::string address = e.address.to_string();
  log()->info("[ZOLV] Listening on: {}", address);
  // Zero means that no port is held yet, so an address without a UDP port, or with port 0, leaves
  // the place open for a later one.
  if (auto port = udp_port_of(address); port && first_listen_port_ == 0) first_listen_port_ = *port;
  {
    const std::string full = fmt::format("{}/p2p/{}", address, in_.local_peer_id);
    // This coroutine lambda captures by reference. That holds because it is awaited at once, while
    // the lambda and `full` are still in scope.
    auto record = [&]() -> asio::awaitable<void> {
      auto l = co_await in_.listen_addresses.lock();
      if (std::find(l->begin(), l->end(), full) == l->end()) l->push_back(full);
    };
    if (in_.running_peer_id) {
      // Held while recording, so the node task's clearing cannot fall in between.
      auto running = co_await in_.running_peer_id->lock();
      // If the field is empty or names another node, the address is not recorded, but the event
      // below is still emitted.
      if (*running == in_.local_peer_id) co_await record();
    } else {
      co_await record();
    }
  }
  ordered_json payload = ordered_json::object();
  payload["address"] = address;
  in_.app.emit("network-listening", payload);
  if (!dnssd_started_) {
    dnssd_started_ = true;
    if (first_listen_port_ != 0 && in_.start_discovery) {
      in_.start_discovery(DiscoveryStart{in_.local_peer_id, first_listen_port_, in_.commands, in_.known_peers, in_.app});
    }
  }
}

asio::awaitable<void> NetworkLoop::on_peer_discovered(const NodeEvent::PeerDiscovered& e) {
  const std::string peer = e.peer.to_string();
  std::vector<std::string> texts;
  texts.reserve(e.addresses.size());
  for (const auto& a : e.addresses) texts.push_back(a.to_string());
  // The clock value is signed. A time before 1970 is raised to 0, since converting a negative
  // number to uint64_t would give a huge one.
  const PeerInfo info{peer, texts, static_cast<uint64_t>(std::max<int64_t>(0, zolv_crypto::now_unix_millis()))};

  // Must come before the schedule_redial at the end, which does nothing while a live connection is
  // still counted for the peer.
  if (texts.empty()) book_.disconnected(peer);  // a closed connection

  // With an empty address list a known entry keeps its old addresses, and these are what a later
  // redial uses.
  const bool known = !co_await remember_peer(info);
  if (!known) log()->info("[ZOLV] Peer discovered: {} at [{}]", peer, fmt::join(quoted(texts), ", "));
  in_.app.emit("peer-discovered", ordered_json(info));

  if (!known) {
    // A new peer is dialled at its first address only. The handshake does not start here but in
    // on_peer_connected; the lines below just log which side will begin it.
    if (!texts.empty()) {
      log()->info("[ZOLV] Dialing discovered peer {} at {}", short_peer(peer), texts.front());
      co_await dial(texts.front());
    }
    bool established = false;
    established = co_await in_.sessions.read([&](const auto& v) { return v.is_agreed(peer); });
    if (established) co_return;
    if (peer_id_greater(in_.local_peer_id, peer)) {
      log()->info("[ZOLV] We have higher PeerId — will handshake with {} when connected", short_peer(peer));
    } else {
      log()->info("[ZOLV] Peer {} has higher PeerId — waiting for their handshake", short_peer(peer));
    }
    co_return;
  }
  // Reached for known peers only. One announced again with addresses has had them merged and is
  // not dialled; one whose connection closed gets a redial.
  if (texts.empty()) schedule_redial(peer);
}

// Adds the peer to known_peers, or merges new addresses into its entry (newest first, no
// duplicates, bounded). True when the peer was not known before.
asio::awaitable<bool> NetworkLoop::remember_peer(const PeerInfo& info) {
  // Peers with a conversation are never the ones dropped to make room.
  std::set<std::string> mapped;
  // The linked ids are copied first, so the search for an entry to drop needs no second lock while
  // known_peers is held.
  co_await in_.peer_conversations.read([&](const auto& v) {
    for (const auto& [id, conversation] : v) mapped.insert(id);
  });
  auto k = co_await in_.known_peers.lock();
  auto it = std::find_if(k->begin(), k->end(), [&](const PeerInfo& p) { return p.peer_id == info.peer_id; });
  if (it != k->end()) {
    if (!info.addresses.empty()) {
      // New [C, A] over stored [A, B] gives [C, A, B], and the resize cuts from the old end. Only
      // the addresses change: the entry's other fields and its place in the list stay as they
      // were.
      std::vector<std::string> merged = info.addresses;
      for (const auto& old : it->addresses) {
        if (std::find(merged.begin(), merged.end(), old) == merged.end()) merged.push_back(old);
      }
      if (merged.size() > kMaxAddressesPerPeer) merged.resize(kMaxAddressesPerPeer);
      it->addresses = std::move(merged);
    }
    co_return false;
  }
  bool room = k->size() < kMaxKnownPeers;
  if (!room) {
    // Entries are appended at the back, so the first one without a conversation has been listed
    // longest. If every entry has a conversation nothing is erased, the new peer is not stored,
    // and the answer is still true.
    auto oldest = std::find_if(k->begin(), k->end(), [&](const PeerInfo& p) { return !mapped.contains(p.peer_id); });
    if (oldest != k->end()) {
      k->erase(oldest);
      room = true;
    }
  }
  PeerInfo stored = info;
  if (stored.addresses.size() > kMaxAddressesPerPeer) stored.addresses.resize(kMaxAddressesPerPeer);
  if (room) k->push_back(std::move(stored));
  co_return true;
}

asio::awaitable<void> NetworkLoop::on_peer_connected(const NodeEvent::PeerConnected& e) {
  const std::string peer = e.peer.to_string();
  log()->info("[ZOLV] Connection established with {}", short_peer(peer));
  // Raises the live count and cancels a waiting redial. The count must be right before later
  // ticks, which resend an init only to a peer with a live connection.
  book_.connected(peer);
  // A peer reached by a typed address (or one that dialled us) is never announced by discovery:
  // listed here, so the status names every peer this side is connected to.
  {
    std::vector<std::string> addresses;
    // Stays empty when the peer dialled us. remember_peer then leaves the addresses of a known
    // entry alone.
    if (e.dialled) addresses.push_back(e.dialled->to_string());
    const PeerInfo info{peer, std::move(addresses),
                        static_cast<uint64_t>(std::max<int64_t>(0, zolv_crypto::now_unix_millis()))};
    if (co_await remember_peer(info)) log()->info("[ZOLV] Peer connected directly: {}", short_peer(peer));
  }

  // A session restored from the database was agreed under our network id of an earlier run, which
  // the peer cannot know: only one agreed in this run makes a handshake unnecessary.
  bool has_session = false;
  has_session = co_await in_.sessions.read([&](const auto& v) { return v.is_agreed(peer); });
  // Used in the log line only; a link to a conversation does not decide whether a handshake is
  // needed.
  const bool has_conv = co_await has_conversation(peer);
  if (has_session) {
    log()->info("[ZOLV] Skipping handshake with {} (session: {}, conv: {})", short_peer(peer), has_session, has_conv);
    co_return;
  }
  // The side with the lower id stops here and waits. With ids "A" and "B", the node called "B"
  // sends the init.
  if (!peer_id_greater(in_.local_peer_id, peer)) co_return;

  // One handshake per pair: a second connection (both dialled, or two discoveries) must not
  // replace an init that may already be answered.
  bool still_pending = false;
  // Sessions are looked up only when an init is held. The flag stays false if the session has gone
  // or left PendingOutbound, and on_connection then discards the held init.
  if (book_.init_held(peer)) {
    auto s = co_await in_.sessions.lock();
    const PeerSession* session = s->find(peer);
    still_pending = session != nullptr && session->state == SessionState::PendingOutbound;
  }
  // Three results: a new init when none is held or the held one is stale, the same payload again
  // when kHandshakeRetryAfter has passed since it was sent, or nothing when it is more recent.
  auto actions = book_.on_connection(peer, still_pending, in_.now());
  if (actions.empty()) log()->info("[ZOLV] Handshake with {} already pending", short_peer(peer));
  co_await carry_out(std::move(actions));
}

void NetworkLoop::on_dht_record(const NodeEvent::DhtRecordFound& e) {
  log()->info("[ZOLV] DHT get result: key={} found={}", zolv_crypto::hex_encode(e.key), e.value.has_value());
}

// --- shared helpers --------------------------------------------------------------------------

asio::awaitable<std::optional<std::string>> NetworkLoop::conversation_of(const std::string& peer) {
  // In this mode the link is read from the database instead of the in-memory map. No database or a
  // failed load gives nullopt, which a caller cannot tell from a peer without a conversation.
  if (out_of_sight_) {
    Persistence* db = co_await out_of_sight_db();
    if (db == nullptr) co_return std::nullopt;
    auto mapped = db->load_peer_conversations();
    if (!mapped) co_return std::nullopt;
    auto it = mapped->find(peer);
    if (it == mapped->end()) co_return std::nullopt;
    co_return it->second;
  }
  auto p = co_await in_.peer_conversations.lock();
  auto it = p->find(peer);
  if (it == p->end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<bool> NetworkLoop::has_conversation(const std::string& peer) {
  // Goes through conversation_of so that both answer from the same source in this mode.
  if (out_of_sight_) co_return (co_await conversation_of(peer)).has_value();
  auto p = co_await in_.peer_conversations.lock();
  co_return p->contains(peer);
}

asio::awaitable<void> NetworkLoop::send_payload(const std::string& peer, std::vector<uint8_t> payload) {
  // An id that does not parse ends the call with no error and no log line, so callers cannot learn
  // that the payload was dropped.
  auto id = zolv_p2p::PeerId::from_string(peer);
  if (!id) co_return;
  NodeCommand command(NodeCommand::SendMessage{std::move(*id), std::move(payload)});
  (void)co_await in_.commands.send(std::move(command));  // a stopped node: ignored
}

asio::awaitable<void> NetworkLoop::dial(const std::string& text) {
  // Here too, text that is not a valid address is ignored silently.
  auto address = zolv_p2p::Multiaddr::parse(text);
  if (!address) co_return;
  NodeCommand command(NodeCommand::Dial{std::move(*address)});
  (void)co_await in_.commands.send(std::move(command));
}

void NetworkLoop::session_works(const std::string& peer) { book_.session_works(peer); }

void NetworkLoop::schedule_redial(const std::string& peer) { book_.schedule_redial(peer, in_.now()); }

void NetworkLoop::warn_payload(const std::string& line) {
  // An empty result means the limit is reached and the line is only counted. Otherwise it holds
  // the number held back since the last allowed line: after 7 of them, the next allowed call logs
  // the 7 first and then its own line.
  const auto before = book_.allow_payload_warning(in_.now());
  if (!before) return;
  if (*before > 0) log()->warn("[ZOLV] {} more payload warnings were suppressed", *before);
  log()->warn("{}", line);
}

}  // namespace zolv_desktop_lib::network
