// The state's network operations: sending a text (to a peer or through the loopback session),
// dialling an address and the network status.
#include <zolv_crypto/clock.hpp>
#include <zolv_crypto/uuid.hpp>
#include <zolv_ffi/messaging.hpp>
#include <zolv_network/node.hpp>
#include <zolv_p2p/multiaddr.hpp>
#include <zolv_p2p/peer_id.hpp>
#include <zolv_runtime/text_time.hpp>

#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/network.hpp"
#include "zolv_desktop_lib/protocol.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger(logging::kDesktopState); }

std::string cut(std::string_view s, std::size_t n) { return std::string(zolv_runtime::utf8_prefix_chars(s, n)); }

}  // namespace

uint64_t ZolvState::own_message_time() {
  const uint64_t now = zolv_runtime::now_millis();
  uint64_t last = last_own_time_.load(std::memory_order_relaxed);
  uint64_t next = 0;
  do {
    next = std::max(now, last + 1);
  } while (!last_own_time_.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return next;
}

void ZolvState::insert_by_time(std::vector<Message>& list, Message m) {
  auto at = list.end();
  while (at != list.begin() && std::prev(at)->timestamp > m.timestamp) --at;
  list.insert(at, std::move(m));
}

asio::awaitable<std::expected<Message, std::string>> ZolvState::send_network_message(std::string conversation_id,
                                                                                   std::string plaintext,
                                                                                   std::string reply_to_id,
                                                                                   std::optional<uint64_t> sent_at) {
  log()->info("[ZOLV] send_network_message: starting for conv {}", cut(conversation_id, 8));
  std::optional<std::string> peer;
  {
    auto p = co_await peer_conversations.lock();
    for (const auto& [id, conversation] : *p) {
      if (conversation == conversation_id) {
        peer = id;
        break;
      }
    }
  }
  // Peers that name the conversation's key but have not proved it may get the text too: only the
  // key's holder can read it, and its receipt then proves the key.
  std::vector<std::string> claimants;
  claimants = co_await sessions.read([&](const auto& v) { return v.claimants_of(conversation_id); });
  if (!peer && claimants.empty()) {
    log()->info("[ZOLV] send_network_message: no peer mapping, using loopback");
    co_return co_await send_text_message(std::move(conversation_id), std::move(plaintext), sent_at);
  }
  log()->info("[ZOLV] send_network_message: encrypting for {}", cut(peer ? *peer : claimants.front(), 16));
  // Taken before anything waits, so a text sent later can never carry an earlier time.
  const uint64_t time = sent_at ? *sent_at : own_message_time();

  // Everything that can refuse the send is checked before the ratchet moves.
  std::optional<zolv_p2p::PeerId> parsed;
  if (peer) {
    auto id = zolv_p2p::PeerId::from_string(*peer);
    if (!id) co_return std::unexpected("Invalid peer ID: " + id.error().message);
    parsed = std::move(*id);
  }
  {
    auto nc = co_await node_commands.lock();
    if (!*nc) co_return std::unexpected(std::string("Network not started"));
    if ((*nc)->is_closed()) co_return std::unexpected(std::string("Send failed: channel closed"));
  }

  // The identifier travels inside the envelope, so both sides store the message under it.
  const std::string message_id = zolv_crypto::new_uuid_v4();
  std::vector<std::pair<zolv_p2p::PeerId, std::vector<uint8_t>>> envelopes;
  {
    auto s = co_await sessions.lock();
    // A restored session was agreed under our network id of an earlier run: the peer would drop
    // what it carries, so nothing goes to it until a handshake of this run replaces it.
    const PeerSession* held = peer ? s->find(*peer) : nullptr;
    if (peer && claimants.empty() && held != nullptr && held->restored) {
      co_return std::unexpected(std::string("Session not established"));
    }
    const bool peer_usable = peer && (claimants.empty() || s->is_agreed(*peer));
    if (peer_usable) {
      auto sealed = s->encrypt_for_peer(*peer, plaintext, conversation_id, message_id, reply_to_id);
      if (!sealed) co_return std::unexpected(sealed.error());
      envelopes.emplace_back(std::move(*parsed), std::move(*sealed));
      // The new states are stored before the envelope can leave: after a crash the stored send
      // ratchet must never be older than one whose message key a peer has seen.
      if (auto states = s->serialize_ratchets(*peer)) {
        auto db = co_await persistence.lock();
        if (db->has_value()) {
          WriteTransaction tx(**db);
          if (auto r = (*db)->save_ratchet_state(conversation_id, "send", states->first.span()); !r) {
            co_return std::unexpected(r.error());
          }
          if (auto r = (*db)->save_ratchet_state(conversation_id, "recv", states->second.span()); !r) {
            co_return std::unexpected(r.error());
          }
          if (auto r = tx.commit(); !r) co_return std::unexpected("save ratchet state: " + r.error());
        }
      }
    }
    // A claimant's states are stored once it proves the key and the conversation becomes its own.
    for (const auto& claimant : claimants) {
      auto id = zolv_p2p::PeerId::from_string(claimant);
      if (!id) continue;
      auto sealed = s->encrypt_for_peer(claimant, plaintext, conversation_id, message_id, reply_to_id);
      if (sealed) envelopes.emplace_back(std::move(*id), std::move(*sealed));
    }
  }
  if (envelopes.empty()) co_return std::unexpected(std::string("Session not established"));
  const std::size_t envelope_size = envelopes.front().second.size();
  log()->info("[ZOLV] send_network_message: encrypted {} bytes", envelope_size);

  Message m;
  m.id = message_id;
  m.conversation_id = conversation_id;
  m.text = std::move(plaintext);
  m.is_mine = true;
  m.status = "sent";
  m.timestamp = time;
  m.encrypted_size = envelope_size;
  // Listed before the payload can leave: the peer's acknowledgement may come back before this
  // task runs again, and it must find the message to mark it delivered.
  co_await messages.modify([&](auto& v) { insert_by_time(v[conversation_id], m); });
  {
    auto nc = co_await node_commands.lock();
    std::optional<std::string> failed;
    for (auto& [to, envelope] : envelopes) {
      if (!*nc) {
        failed = "Network not started";
        break;
      }
      auto payload = protocol::build_payload(protocol::WireKind::KIND_ENCRYPTED_TEXT, envelope);
      zolv_network::NodeCommand command(zolv_network::NodeCommand::SendMessage{std::move(to), std::move(payload)});
      if (auto sent = co_await (*nc)->send(std::move(command)); !sent) {
        failed = "Send failed: " + sent.error().to_string();
        break;
      }
    }
    if (failed) {
      nc.unlock();
      auto all = co_await messages.lock();
      std::erase_if((*all)[conversation_id], [&](const Message& held) { return held.id == message_id; });
      co_return std::unexpected(*failed);
    }
  }
  log()->info("[ZOLV] send_network_message: sent over network");

  {
    auto stats = co_await crypto_stats.lock();
    stats->messages_encrypted += 1;
    stats->ratchet_steps += 1;
    stats->sealed_sender_wraps += 1;
    stats->bytes_encrypted += envelope_size;
  }
  log()->info("[ZOLV] send_network_message: complete. {} bytes to {}", envelope_size,
              cut(peer ? *peer : claimants.front(), 16));
  co_await persist_message(m);
  co_return m;
}

asio::awaitable<std::expected<Message, std::string>> ZolvState::send_text_message(std::string conversation_id,
                                                                                std::string plaintext,
                                                                                std::optional<uint64_t> sent_at) {
  Message m;
  std::size_t envelope_size = 0;
  {
    auto sessions_held = co_await conversation_sessions.lock();
    auto it = sessions_held->find(conversation_id);
    if (it == sessions_held->end()) {
      co_return std::unexpected(std::string("No crypto session for this conversation. Add a contact first."));
    }
    ConversationSession& session = it->second;
    const uint64_t timestamp = sent_at ? *sent_at : own_message_time();
    const std::string id = zolv_crypto::new_uuid_v4();
    const zolv_ffi::messaging::OutgoingTextMessage outgoing{id, conversation_id, plaintext};
    auto encrypted = zolv_ffi::messaging::encrypt_text_message(outgoing, session.send_ratchet,
                                                              session.sender_certificate, session.peer_identity_key);
    if (!encrypted) co_return std::unexpected("encrypt failed: " + encrypted.error().to_string());
    auto decrypted = zolv_ffi::messaging::decrypt_received_message(encrypted->envelope, session.peer_identity_secret,
                                                                   session.recv_ratchet, conversation_id);
    if (!decrypted) co_return std::unexpected("decrypt failed: " + decrypted.error().to_string());
    if (decrypted->text != plaintext) {
      co_return std::unexpected(std::string("CRITICAL: decrypted text does not match plaintext"));
    }
    envelope_size = encrypted->envelope.size();
    {
      auto stats = co_await crypto_stats.lock();
      stats->messages_encrypted += 1;
      stats->messages_decrypted += 1;
      stats->ratchet_steps += 2;
      stats->sealed_sender_wraps += 1;
      stats->bytes_encrypted += envelope_size;
    }
    m.id = id;
    m.conversation_id = conversation_id;
    m.text = std::move(plaintext);
    m.timestamp = timestamp;
    m.is_mine = true;
    // Checked on this device and never sent: no peer has it, so it is neither delivered nor read.
    m.status = std::string(kLoopbackStatus);
    m.encrypted_size = envelope_size;
  }
  co_await messages.modify([&](auto& v) { insert_by_time(v[conversation_id], m); });
  log()->info("[ZOLV] Message sent. Encrypted size: {} bytes. Forward secrecy: active.", envelope_size);
  co_await persist_message(m);
  co_return m;
}

asio::awaitable<std::expected<void, std::string>> ZolvState::connect_to_peer(std::string addr) {
  auto nc = co_await node_commands.lock();
  if (!*nc) co_return std::unexpected(std::string("Network not started"));
  auto address = zolv_p2p::Multiaddr::parse(addr);
  if (!address) co_return std::unexpected("Invalid address: " + address.error().message);
  zolv_network::NodeCommand command(zolv_network::NodeCommand::Dial{std::move(*address)});
  if (auto sent = co_await (*nc)->send(std::move(command)); !sent) {
    co_return std::unexpected("Failed to send dial command: " + sent.error().to_string());
  }
  log()->info("[ZOLV] Dialing peer at {}", addr);
  co_return std::expected<void, std::string>();
}

asio::awaitable<NetworkStatus> ZolvState::get_network_status() const {
  bool running = false;
  std::optional<std::string> id;
  std::vector<PeerInfo> peers;
  std::vector<std::string> listen;
  running = co_await network_started.read();
  id = co_await local_peer_id.read();
  peers = co_await known_peers.read();
  listen = co_await listen_addresses.read();
  co_return make_network_status(running, std::move(id), std::move(peers), std::move(listen));
}

}  // namespace zolv_desktop_lib
