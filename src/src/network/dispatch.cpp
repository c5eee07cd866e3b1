// Received payloads: dispatch by kind byte, texts, receipts, typing and presence.
#include <filesystem>

#include <zolv_crypto/uuid.hpp>
#include <zolv_runtime/text_time.hpp>

#include "network/loop_util.hpp"
#include "zolv_desktop_lib/blocking.hpp"
#include "zolv_desktop_lib/network.hpp"

namespace zolv_desktop_lib::network {

using protocol::WireKind;
using zolv_network::NodeEvent;

namespace {

// Whether a message with this identifier is stored anywhere (identifiers are database-wide keys).
bool stored_anywhere(Persistence& db, const std::string& id) {
  return db.message_exists(id).value_or(true);  // cannot tell: do not take the sender's identifier
}

bool held_anywhere(const std::map<std::string, std::vector<Message>>& all, const std::string& id) {
  for (const auto& [conversation, list] : all) {
    for (const auto& m : list) {
      if (m.id == id) return true;
    }
  }
  return false;
}

// A peer's decrypted text as this side keeps it.
Message received_message(session::DecryptedTextMessage decrypted, const std::string& conversation,
                         std::size_t encrypted_size) {
  Message m;
  m.id = std::move(decrypted.message_id);
  m.conversation_id = conversation;
  m.text = std::move(decrypted.text);
  m.timestamp = zolv_runtime::now_millis();
  m.is_mine = false;
  m.status = "delivered";
  m.encrypted_size = encrypted_size;
  m.reply_to_id = std::move(decrypted.reply_to_id);
  return m;
}

// Characters of the answered message's text a received reply quotes, as a sent reply keeps them.
constexpr std::size_t kReplyQuoteChars = 100;

// The quote of a received reply comes from this side's own copy of the answered message, never
// from the peer, so a reply cannot put words into an earlier message.
void quote_answered(Message& m, const std::vector<Message>& conversation) {
  if (!m.reply_to_id) return;
  for (const auto& held : conversation) {
    if (held.id == *m.reply_to_id) {
      m.reply_to_text = std::string(zolv_runtime::utf8_prefix_chars(held.text, kReplyQuoteChars));
      return;
    }
  }
}

// The message and both ratchet states in one transaction; the sender's identifier is replaced
// when a stored message already has it.
std::expected<void, std::string> store_received(
    Persistence& db, Message& m, const std::optional<std::pair<session::SecretBytes, session::SecretBytes>>& states) {
  if (stored_anywhere(db, m.id)) m.id = zolv_crypto::new_uuid_v4();
  WriteTransaction tx(db);
  (void)db.save_message(m);
  if (states) {
    (void)db.save_ratchet_state(m.conversation_id, "send", states->first.span());
    (void)db.save_ratchet_state(m.conversation_id, "recv", states->second.span());
  }
  return tx.commit();
}

}  // namespace

bool intake_accepts(PeerIntake::Mode mode, std::span<const uint8_t> payload) {
  switch (mode) {
    case PeerIntake::Mode::Open: return true;
    case PeerIntake::Mode::Closed: return false;
    case PeerIntake::Mode::OutOfSight: break;
  }
  const auto c = protocol::classify_payload(payload);
  if (c.payload_class != protocol::PayloadClass::Known) return false;
  switch (*c.kind) {
    case WireKind::KIND_ENCRYPTED_TEXT:
    case WireKind::KIND_FILE_METADATA:
    case WireKind::KIND_FILE_CHUNK:
    case WireKind::KIND_DELETE_CONVERSATION:
    case WireKind::KIND_DELETE_MESSAGES: return true;
    default: return false;
  }
}

asio::awaitable<void> NetworkLoop::on_message(const NodeEvent::MessageReceived& e) {
  const std::string peer = e.peer.to_string();
  // Held for the whole payload: a switch to the decoy or to panic mode comes wholly before or
  // after it, so nothing handled in the open meets a database closed under it.
  AsyncMutex::Guard gate;
  PeerIntake::Mode mode = PeerIntake::Mode::Open;
  if (in_.intake) {
    gate = co_await in_.intake->gate.lock();
    mode = in_.intake->mode.load();
  }
  if (mode == PeerIntake::Mode::Closed) {
    log()->debug("[ZOLV] Payload from {} dropped: nothing is kept after panic mode", short_peer(peer));
    co_return;
  }
  const auto payload = protocol::classify_payload(e.data);
  switch (payload.payload_class) {
    case protocol::PayloadClass::Empty:
      warn_payload(fmt::format("[ZOLV] Received invalid wire message from {}", short_peer(peer)));
      co_return;
    case protocol::PayloadClass::Unknown:
      warn_payload(fmt::format("[ZOLV] Unknown wire message type {} from {}", payload.kind_byte, short_peer(peer)));
      co_return;
    case protocol::PayloadClass::Known:
      break;
  }
  const auto body = payload.body;
  if (mode == PeerIntake::Mode::OutOfSight) {
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{out_of_sight_};
    out_of_sight_ = true;
    co_await on_message_during_decoy(peer, *payload.kind, body);
    co_return;
  }
  switch (*payload.kind) {
    case WireKind::KIND_HANDSHAKE_INIT: co_await on_handshake_init(peer, body); break;
    case WireKind::KIND_HANDSHAKE_ACK: co_await on_handshake_ack(peer, body); break;
    case WireKind::KIND_ENCRYPTED_TEXT: co_await on_text(peer, body); break;
    case WireKind::KIND_FILE_METADATA: co_await on_file_metadata(peer, body); break;
    case WireKind::KIND_FILE_CHUNK: co_await on_file_chunk(peer, body); break;
    case WireKind::KIND_DELIVERY_ACK: co_await on_receipt(peer, body, false); break;
    case WireKind::KIND_READ_RECEIPT: co_await on_receipt(peer, body, true); break;
    case WireKind::KIND_DELETE_CONVERSATION:
    case WireKind::KIND_DELETE_MESSAGES: co_await on_delete_request(peer, body); break;
    case WireKind::KIND_TYPING_STARTED: co_await on_typing(peer, true); break;
    case WireKind::KIND_TYPING_STOPPED: co_await on_typing(peer, false); break;
    case WireKind::KIND_PRESENCE: co_await on_presence(peer, body); break;
    case WireKind::KIND_REACTION: co_await on_reaction(peer, body); break;
    case WireKind::KIND_SCREENSHOT_ALERT: break;  // never classified as known
  }
}

asio::awaitable<void> NetworkLoop::on_message_during_decoy(const std::string& peer, WireKind kind,
                                                           std::span<const uint8_t> body) {
  switch (kind) {
    case WireKind::KIND_ENCRYPTED_TEXT: co_await on_text_out_of_sight(peer, body); break;
    case WireKind::KIND_FILE_METADATA: co_await on_file_metadata(peer, body); break;
    case WireKind::KIND_FILE_CHUNK: co_await on_file_chunk(peer, body); break;
    case WireKind::KIND_DELETE_CONVERSATION:
    case WireKind::KIND_DELETE_MESSAGES: co_await on_delete_request(peer, body); break;
    default:
      // Taken by the node before the decoy was shown (it refuses these now). A handshake would
      // add a conversation to what is shown; its sender tries again later.
      log()->debug("[ZOLV] Decoy shown: payload kind {} from {} left unanswered", static_cast<int>(kind),
                   short_peer(peer));
      break;
  }
}

asio::awaitable<Persistence*> NetworkLoop::out_of_sight_db() {
  std::optional<Persistence>& held = in_.intake->out_of_sight;  // the gate is held
  if (!held) {
    auto opened = co_await run_blocking([]() -> std::expected<Persistence, std::string> {
      auto path = db_path();
      if (!path) return std::unexpected(path.error());
      std::error_code ec;
      if (!std::filesystem::exists(*path, ec)) return std::unexpected(std::string("no database to keep it in"));
      return Persistence::open();
    });
    if (!opened) {
      log()->error("[ZOLV] Decoy shown: cannot keep a received message: {}", opened.error());
      co_return nullptr;
    }
    held.emplace(std::move(*opened));
  }
  co_return &*held;
}

asio::awaitable<void> NetworkLoop::on_text_out_of_sight(const std::string& peer, std::span<const uint8_t> body) {
  const auto conversation = co_await conversation_of(peer);
  if (!conversation) {
    log()->warn("[ZOLV] No conversation for peer {}", short_peer(peer));
    co_return;
  }
  Persistence* db = co_await out_of_sight_db();
  if (db == nullptr) co_return;
  const std::string& c = *conversation;

  Message m;
  {
    auto s = co_await in_.sessions.lock();
    auto decrypted = s->decrypt_from_peer(peer, body, c);
    if (!decrypted) {
      s.unlock();
      log()->error("[ZOLV] Decrypt failed from {}: {}", short_peer(peer), decrypted.error());
      co_return;
    }
    const auto states = s->serialize_ratchets(peer);
    m = received_message(std::move(*decrypted), c, body.size());
    if (auto r = store_received(*db, m, states); !r) {
      // Not acknowledged: the sender keeps it as not delivered.
      log()->error("[ZOLV] Decoy shown: received message not stored: {}", r.error());
      co_return;
    }
  }
  session_works(peer);
  const protocol::DeliveryAck ack{{m.id}, zolv_runtime::now_millis()};
  co_await send_payload(peer, protocol::build_payload(WireKind::KIND_DELIVERY_ACK, protocol::write_delivery_ack(ack)));
}

asio::awaitable<void> NetworkLoop::on_text(const std::string& peer, std::span<const uint8_t> body) {
  log()->info("[ZOLV] Received encrypted message from {} ({} bytes)", short_peer(peer), body.size());
  auto conversation = co_await conversation_of(peer);
  bool claimed = false;
  if (!conversation) {
    // A peer that names a contact's key may send into that contact's conversation only a text
    // that decrypts: only the key's holder can make one, and it then takes the conversation.
    auto s = co_await in_.sessions.lock();
    if (const PeerSession* held = s->find(peer); held != nullptr && !held->proven && held->claimed_conversation) {
      conversation = *held->claimed_conversation;
      claimed = true;
    }
  }
  if (!conversation) {
    log()->warn("[ZOLV] No conversation for peer {}", short_peer(peer));
    co_return;
  }
  const std::string c = *conversation;

  // Decrypt, then store the message and both ratchet states before the session lock goes: a
  // send meanwhile would otherwise store its newer send state and then see it overwritten.
  Message m;
  {
    auto s = co_await in_.sessions.lock();
    auto decrypted = s->decrypt_from_peer(peer, body, c);
    if (!decrypted) {
      s.unlock();
      log()->error("[ZOLV] Decrypt failed from {}: {}", short_peer(peer), decrypted.error());
      co_return;
    }
    const auto states = s->serialize_ratchets(peer);
    m = received_message(std::move(*decrypted), c, body.size());
    {
      auto all = co_await in_.messages.lock();
      if (held_anywhere(*all, m.id)) m.id = zolv_crypto::new_uuid_v4();
      if (auto it = all->find(c); it != all->end()) quote_answered(m, it->second);
    }
    auto db = co_await in_.persistence.lock();
    // A claimant's states go with the conversation once it is linked (below), not before.
    const decltype(states) none;
    if (db->has_value()) (void)store_received(**db, m, claimed ? none : states);
  }
  co_await proven(peer);
  session_works(peer);
  co_await in_.messages.modify([&](auto& v) { v[c].push_back(m); });
  {
    auto u = co_await in_.unread_counts.lock();
    auto& n = (*u)[c];
    if (n < UINT32_MAX) ++n;
  }
  {
    auto stats = co_await in_.crypto_stats.lock();
    stats->messages_decrypted += 1;
    stats->ratchet_steps += 1;
  }
  ordered_json payload = ordered_json::object();
  payload["conversation_id"] = c;
  payload["from"] = peer;
  payload["text"] = m.text;
  in_.app.emit("message-received", payload);
  log()->info("[ZOLV] Decrypted message from {}", short_peer(peer));

  const protocol::DeliveryAck ack{{m.id}, zolv_runtime::now_millis()};
  co_await send_payload(peer, protocol::build_payload(WireKind::KIND_DELIVERY_ACK, protocol::write_delivery_ack(ack)));
}

asio::awaitable<void> NetworkLoop::on_receipt(const std::string& peer, std::span<const uint8_t> body, bool read) {
  std::vector<std::string> ids;
  uint64_t timestamp = 0;
  if (read) {
    auto r = protocol::read_read_receipt(body);
    if (!r) co_return;
    ids = std::move(r->message_ids);
    timestamp = r->timestamp;
  } else {
    auto r = protocol::read_delivery_ack(body);
    if (!r) co_return;
    ids = std::move(r->message_ids);
    timestamp = r->timestamp;
  }
  // A receipt that names a text sent under this session proves the key: only its holder could
  // read the identifier.
  bool proof = false;
  proof = co_await in_.sessions.modify([&](auto& v) { return v.sent_to(peer, ids); });
  if (proof) co_await proven(peer);
  if (const auto conversation = co_await conversation_of(peer)) {
    const std::set<std::string> listed(ids.begin(), ids.end());
    const std::string status = fmt::format("{}:{}", read ? "read" : "delivered", timestamp);
    auto all = co_await in_.messages.lock();
    if (auto it = all->find(*conversation); it != all->end()) {
      for (auto& m : it->second) {
        // A peer's receipt speaks only of messages this side sent it.
        if (!m.is_mine || !listed.contains(m.id)) continue;
        if (read || m.status == "sent") m.status = status;
      }
    }
  }
  if (read) {
    log()->info("[ZOLV] Read receipt from {}: {} messages", short_peer(peer), ids.size());
  } else {
    log()->info("[ZOLV] Delivery ack from {}: {} messages", short_peer(peer), ids.size());
  }
}

asio::awaitable<void> NetworkLoop::on_typing(const std::string& peer, bool typing) {
  if (!co_await has_conversation(peer)) co_return;  // strangers' indicators are dropped
  ordered_json payload = ordered_json::object();
  payload["is_typing"] = typing;
  payload["peer_id"] = peer;
  in_.app.emit("peer-typing", payload);
}

asio::awaitable<void> NetworkLoop::on_presence(const std::string& peer, std::span<const uint8_t> body) {
  auto record = protocol::read_presence_update(body);
  if (!record) co_return;
  if (!co_await has_conversation(peer)) co_return;
  ordered_json payload = ordered_json::object();
  payload["peer_id"] = peer;
  payload["status"] = std::string(zolv_runtime::utf8_prefix_bytes(record->status, kMaxPresenceBytes));
  payload["timestamp"] = record->timestamp;
  in_.app.emit("peer-presence", payload);
}

}  // namespace zolv_desktop_lib::network
