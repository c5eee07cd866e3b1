// Received files (put back together per transfer, checked, bounded), deletions and reactions.
// Each applies only inside the conversation mapped to the sending peer.
#include <sodium.h>

#include <zolv_crypto/uuid.hpp>
#include <zolv_runtime/text_time.hpp>

#include "network/loop_util.hpp"
#include "zolv_desktop_lib/blocking.hpp"
#include "zolv_desktop_lib/media_cache.hpp"
#include "zolv_desktop_lib/network.hpp"

namespace zolv_desktop_lib::network {

namespace {

// Base64 characters of a full chunk (4 per 3 bytes, padded).
constexpr std::size_t kMaxChunkBase64 = (zolv_files::kChunkSize + 2) / 3 * 4;

// Standard Base64 with padding, nothing else allowed (no white space).
std::optional<std::vector<uint8_t>> decode_base64(std::string_view text) {
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Whether the user has written in `conversation`: a handshake gives any peer a conversation, so
// only a word from us makes it a contact for the transfer slots.
asio::awaitable<bool> user_wrote_in(const AsyncField<std::map<std::string, std::vector<Message>>>& messages,
                                    const std::string& conversation) {
  auto all = co_await messages.lock();
  auto it = all->find(conversation);
  co_return it != all->end() && std::any_of(it->second.begin(), it->second.end(), [](const Message& m) { return m.is_mine; });
}

}  // namespace

asio::awaitable<FileTransfers::Sender> NetworkLoop::transfer_sender(const std::string& peer,
                                                                   const std::string& transfer_id) {
  if (transfers_.holds(peer, transfer_id)) co_return FileTransfers::Sender::Contact;  // decided when it started
  const auto conversation = co_await conversation_of(peer);
  if (conversation && co_await user_wrote_in(in_.messages, *conversation)) co_return FileTransfers::Sender::Contact;
  co_return FileTransfers::Sender::Stranger;
}

asio::awaitable<void> NetworkLoop::on_file_metadata(const std::string& peer, std::span<const uint8_t> body) {
  log()->info("[ZOLV] Received file metadata from {}", short_peer(peer));
  auto record = protocol::read_file_metadata(body);
  if (!record) co_return;
  log()->info("[ZOLV] File transfer starting: {} ({} bytes, {} chunks)", log_safe(record->filename),
              record->total_size, record->chunk_count);
  if (!co_await has_conversation(peer)) {
    warn_payload(fmt::format("[ZOLV] File metadata from {} ignored: no conversation with this peer", short_peer(peer)));
    co_return;
  }
  const auto sender = co_await transfer_sender(peer, record->transfer_id);
  auto outcome = transfers_.on_metadata(peer, std::move(*record), in_.now(), sender);
  if (outcome.refused) {
    warn_payload(fmt::format("[ZOLV] File transfer from {} refused: {}", short_peer(peer), *outcome.refused));
  }
  if (outcome.completed) co_await store_received_file(std::move(*outcome.completed));
}

asio::awaitable<void> NetworkLoop::on_file_chunk(const std::string& peer, std::span<const uint8_t> body) {
  auto record = protocol::read_file_chunk(body);
  if (!record) co_return;
  log()->info("[ZOLV] Received file chunk {}/? from {} ({} bytes)", static_cast<uint32_t>(record->chunk_index + 1),
              short_peer(peer), record->data_base64.size());
  if (!co_await has_conversation(peer)) co_return;
  if (record->data_base64.size() > kMaxChunkBase64) {
    warn_payload(fmt::format("[ZOLV] File chunk from {} refused: larger than a chunk", short_peer(peer)));
    co_return;
  }
  auto data = decode_base64(record->data_base64);
  if (!data) co_return;
  const auto sender = co_await transfer_sender(peer, record->transfer_id);
  auto outcome = transfers_.on_chunk(peer, *record, std::move(*data), in_.now(), sender);
  if (outcome.refused) {
    warn_payload(fmt::format("[ZOLV] File chunk from {} refused: {}", short_peer(peer), *outcome.refused));
  }
  if (outcome.completed) co_await store_received_file(std::move(*outcome.completed));
}

asio::awaitable<void> NetworkLoop::store_received_file(FileTransfers::Completed file) {
  const std::string& peer = file.peer;
  // The conversation is looked up again: the peer's mapping may have changed meanwhile.
  const auto conversation = co_await conversation_of(peer);
  if (!conversation) {
    warn_payload(fmt::format("[ZOLV] File from {} dropped: no conversation with this peer", short_peer(peer)));
    co_return;
  }
  const std::string name = sanitize_file_name(file.metadata.filename);
  const std::string extension = extension_or_bin(name);
  const std::vector<uint8_t>& bytes = file.bytes;
  auto stored = co_await run_blocking([&bytes, &extension] { return media_cache::store_file(bytes, extension); });
  if (!stored) {
    log()->error("[ZOLV] File from {} not stored: {}", short_peer(peer), stored.error());
    co_return;
  }

  Message m;
  m.id = zolv_crypto::new_uuid_v4();
  m.conversation_id = *conversation;
  m.text = fmt::format("File received ({} bytes)", bytes.size());
  m.timestamp = zolv_runtime::now_millis();
  m.is_mine = false;
  m.status = "delivered";
  m.attachment_path = sanitize_utf8(stored->string());
  m.attachment_name = name;
  m.attachment_mime = sanitize_mime_type(file.metadata.mime_type);
  m.encrypted_size = bytes.size();
  if (out_of_sight_) {
    // The decoy is shown: into the real database only, with no event.
    Persistence* db = co_await out_of_sight_db();
    if (db == nullptr) co_return;
    if (auto r = db->save_message(m); !r) {
      log()->error("[ZOLV] File from {} not stored: {}", short_peer(peer), r.error());
      co_return;
    }
    log()->info("[ZOLV] File received from {}: {} ({} bytes, {} chunks)", short_peer(peer), log_safe(name),
                bytes.size(), file.metadata.chunk_count);
    co_return;
  }
  co_await in_.messages.modify([&](auto& v) { v[*conversation].push_back(m); });
  co_await in_.persistence.modify([&](auto& v) { if (v.has_value()) (void)v->save_message(m); });
  {
    auto u = co_await in_.unread_counts.lock();
    auto& n = (*u)[*conversation];
    if (n < UINT32_MAX) ++n;
  }
  log()->info("[ZOLV] File received from {}: {} ({} bytes, {} chunks)", short_peer(peer), log_safe(name),
              bytes.size(), file.metadata.chunk_count);
  ordered_json payload = ordered_json::object();
  payload["conversation_id"] = *conversation;
  payload["from"] = peer;
  payload["type"] = "file";
  in_.app.emit("message-received", payload);
}

asio::awaitable<void> NetworkLoop::on_delete_request(const std::string& peer, std::span<const uint8_t> body) {
  auto record = protocol::read_delete_request(body);
  if (!record) co_return;
  const auto conversation = co_await conversation_of(peer);
  if (!conversation) co_return;
  const std::string& c = *conversation;
  // A peer deletes only what it sent: its copies here are the ones not marked as ours.
  MessageDeletion deletion{c, record->message_ids, record->delete_conversation, true};
  if (out_of_sight_) {
    // The decoy is shown: the real database only, with no event.
    if (Persistence* db = co_await out_of_sight_db()) delete_stored_messages(*db, deletion);
  } else {
    co_await delete_messages(in_.messages, in_.persistence, std::move(deletion));
  }
  if (record->delete_conversation) {
    log()->info("[ZOLV] Peer {} deleted conversation", short_peer(peer));
  } else {
    log()->info("[ZOLV] Peer {} deleted {} messages", short_peer(peer), record->message_ids.size());
  }
  if (out_of_sight_) co_return;
  ordered_json payload = ordered_json::object();
  payload["conversation_id"] = c;
  payload["deleted_conversation"] = record->delete_conversation;
  payload["message_ids"] = record->message_ids;
  in_.app.emit("messages-deleted", payload);
}

asio::awaitable<void> NetworkLoop::on_reaction(const std::string& peer, std::span<const uint8_t> body) {
  auto record = protocol::read_message_reaction(body);
  if (!record) co_return;
  const auto conversation = co_await conversation_of(peer);
  if (!conversation) co_return;
  if (record->emoji.size() > kMaxEmojiBytes) {
    warn_payload(fmt::format("[ZOLV] Reaction from {} ignored: emoji longer than {} bytes", short_peer(peer),
                             kMaxEmojiBytes));
    co_return;
  }
  auto all = co_await in_.messages.lock();
  if (auto it = all->find(*conversation); it != all->end()) {
    for (auto& m : it->second) {
      if (m.id != record->message_id) continue;
      if (record->remove) {
        remove_peer_reaction(m.reactions, record->emoji);
      } else {
        add_peer_reaction(m.reactions, record->emoji);
      }
      break;
    }
  }
  ordered_json payload = ordered_json::object();
  payload["conversation_id"] = *conversation;
  payload["emoji"] = record->emoji;
  payload["message_id"] = record->message_id;
  in_.app.emit("message-reaction", payload);
}

}  // namespace zolv_desktop_lib::network
