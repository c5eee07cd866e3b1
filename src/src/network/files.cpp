// Received files (put back together per transfer, checked, bounded), deletions and reactions.
// Each applies only inside the conversation mapped to the sending peer.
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

// Whether the user has written in `conversation`: a handshake gives any peer a conversation, so
// only a word from us makes it a contact for the transfer slots.
asio::awaitable<bool> user_wrote_in(const AsyncField<std::map<std::string, std::vector<Message>>>& messages,
                                    const std::string& conversation) {
  // The lock is held for the whole scan. A conversation missing from the map counts as one the
  // user has not written in, and one own message anywhere in it is enough.
  auto all = co_await messages.lock();
  auto it = all->find(conversation);
  co_return it != all->end() && std::any_of(it->second.begin(), it->second.end(), [](const Message& m) { return m.is_mine; });
}

}  // namespace

// Sorts the peer for the transfer slots. A peer without a conversation, or with one that holds
// only its own messages, is a Stranger. The held check takes peer and transfer id together, so an
// id held for another peer does not count.
asio::awaitable<FileTransfers::Sender> NetworkLoop::transfer_sender(const std::string& peer,
                                                                   const std::string& transfer_id) {
  if (transfers_.holds(peer, transfer_id)) co_return FileTransfers::Sender::Contact;  // decided when it started
  const auto conversation = co_await conversation_of(peer);
  if (conversation && co_await user_wrote_in(in_.messages, *conversation)) co_return FileTransfers::Sender::Contact;
  co_return FileTransfers::Sender::Stranger;
}

// Starts a transfer. An unreadable record is dropped quietly and a peer without a conversation
// gets a warning; both happen before transfers_ is touched, so such a peer takes up no slot.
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
  const auto now = in_.now();
  // Copied because the record is moved into on_metadata below, while take_outcome still needs the
  // id afterwards.
  const std::string transfer_id = record->transfer_id;
  // Chunks that came early are hashed now: on the blocking pool, while the loop waits (so the
  // transfers are never touched from two threads at once).
  FileTransfers::Outcome outcome =
      co_await run_blocking([&] { return transfers_.on_metadata(peer, std::move(*record), now, sender); });
  // Chunks that arrived before the metadata may already yield pieces to write, or even the whole
  // file, so metadata goes through the same step as a chunk.
  co_await take_outcome(peer, transfer_id, std::move(outcome), "File transfer");
}

// Takes one chunk in two trips to the blocking pool, first to parse and then to decode and hash.
// Between them the loop checks the conversation and the size, so a chunk from an unknown peer is
// not decoded.
asio::awaitable<void> NetworkLoop::on_file_chunk(const std::string& peer, std::span<const uint8_t> body) {
  // 700 KB of Base64 in a full chunk: read, decoded and hashed on the blocking pool.
  std::optional<protocol::FileChunk> record;
  // The lambda writes into locals of this coroutine by reference. That holds because the coroutine
  // stays suspended here, with its frame alive, until the pool is done.
  co_await run_blocking([&] {
    if (auto r = protocol::read_file_chunk(body)) record = std::move(*r);
  });
  if (!record) co_return;
  // The index starts at zero, so chunk 0 is logged as 1. The total is shown as "?" because a chunk
  // record is handled here without its metadata.
  log()->info("[ZOLV] Received file chunk {}/? from {} ({} bytes)", static_cast<uint32_t>(record->chunk_index + 1),
              short_peer(peer), record->data_base64.size());
  if (!co_await has_conversation(peer)) co_return;
  // The limit is on the encoded text, so an oversized chunk is turned away before any decoding.
  // The formula rounds up to whole groups: a 4-byte chunk would give (4 + 2) / 3 * 4 = 8
  // characters.
  if (record->data_base64.size() > kMaxChunkBase64) {
    warn_payload(fmt::format("[ZOLV] File chunk from {} refused: larger than a chunk", short_peer(peer)));
    co_return;
  }
  const auto sender = co_await transfer_sender(peer, record->transfer_id);
  const auto now = in_.now();
  // Stays empty when the Base64 does not decode; the chunk is then dropped below without reaching
  // transfers_.
  std::optional<FileTransfers::Outcome> outcome;
  co_await run_blocking([&] {
    auto data = zolv_files::decode_base64(record->data_base64);
    if (!data) return;
    // Swapping with a new string gives the memory back, which clear() need not do. The encoded
    // text is then gone while the decoded bytes are worked on.
    std::string().swap(record->data_base64);
    outcome = transfers_.on_chunk(peer, *record, std::move(*data), now, sender);
  });
  if (!outcome) co_return;
  co_await take_outcome(peer, record->transfer_id, std::move(*outcome), "File chunk");
}

// Carries out what the transfers decided: ready pieces go to a temporary file, a refusal is
// logged, files of ended transfers are swept away, and a completed file goes on to
// store_received_file. A failed write turns a completion into a cancelled transfer.
asio::awaitable<void> NetworkLoop::take_outcome(const std::string& peer, const std::string& transfer_id,
                                                FileTransfers::Outcome outcome, const char* what) {
  const std::pair<std::string, std::string> key{peer, transfer_id};
  std::string store_error;
  // A completed outcome enters even with no ready pieces, so the file is opened and the entry
  // taken out below exists. A refused outcome writes nothing.
  if (!outcome.refused && (!outcome.ready.empty() || outcome.completed)) {
    // The lookup creates a null entry for a transfer seen for the first time; the file itself is
    // opened on the pool, and later pieces are appended to the same one.
    std::unique_ptr<media_cache::IncomingFile>& file = incoming_[key];
    store_error = co_await run_blocking([&file, &outcome]() -> std::string {
      if (!file) {
        auto opened = media_cache::IncomingFile::open();
        if (!opened) return opened.error();
        file = std::move(*opened);
      }
      // Pieces are appended in the order given. The first failure ends the loop, so nothing is
      // written after a gap.
      for (const auto& piece : outcome.ready) {
        if (auto w = file->append(piece); !w) return w.error();
      }
      return {};
    });
  }
  if (outcome.refused) {
    warn_payload(fmt::format("[ZOLV] {} from {} refused: {}", what, short_peer(peer), *outcome.refused));
  }
  if (!store_error.empty()) {
    log()->error("[ZOLV] File from {} not stored: {}", short_peer(peer), store_error);
    // Cancelled before the sweep below, which keeps the temporary file of any transfer still held.
    // Resetting the completion keeps a partly written file from being delivered.
    transfers_.cancel(peer, transfer_id);
    outcome.completed.reset();
  }
  std::unique_ptr<media_cache::IncomingFile> written;
  if (outcome.completed) {
    // Ownership leaves the map before the sweep and before the wait in store_received_file, so
    // neither the sweep nor later traffic under the same key can reach this file.
    auto it = incoming_.find(key);
    written = std::move(it->second);
    incoming_.erase(it);
  }
  drop_incoming_files();
  if (outcome.completed) co_await store_received_file(std::move(*outcome.completed), std::move(written));
}

// Walks all the entries, not just the current peer's, so files of transfers that ended elsewhere
// go too. erase returns the next entry, which is why only the kept branch advances the iterator.
void NetworkLoop::drop_incoming_files() {
  for (auto it = incoming_.begin(); it != incoming_.end();) {
    if (transfers_.holds(it->first.first, it->first.second)) {
      ++it;
    } else {
      it = incoming_.erase(it);  // its temporary file goes with it
    }
  }
}

// Keeps a completed file and adds a message for it to the peer's conversation. The file is stored
// first, so no message points to a file that could not be kept.
asio::awaitable<void> NetworkLoop::store_received_file(FileTransfers::Completed file,
                                                       std::unique_ptr<media_cache::IncomingFile> written) {
  const std::string& peer = file.peer;
  // The conversation is looked up again: the peer's mapping may have changed meanwhile.
  const auto conversation = co_await conversation_of(peer);
  if (!conversation) {
    warn_payload(fmt::format("[ZOLV] File from {} dropped: no conversation with this peer", short_peer(peer)));
    co_return;
  }
  // The name comes from the peer. It is cleaned once, and both the stored extension and the name
  // shown are taken from the cleaned form.
  const std::string name = sanitize_file_name(file.metadata.filename);
  const std::string extension = extension_or_bin(name);
  const uint64_t size = file.metadata.total_size;
  auto stored = co_await run_blocking([&written, &file, &extension] {
    auto kept = written->keep(file.content, extension);
    written.reset();  // a copy not kept goes here, off the loop
    return kept;
  });
  if (!stored) {
    log()->error("[ZOLV] File from {} not stored: {}", short_peer(peer), stored.error());
    co_return;
  }

  Message m;
  m.id = zolv_crypto::new_uuid_v4();
  m.conversation_id = *conversation;
  m.text = fmt::format("File received ({} bytes)", size);
  m.timestamp = zolv_runtime::now_millis();
  // This mark has effects elsewhere: the peer may later delete the message through
  // on_delete_request, and user_wrote_in does not count it as a word from the user.
  m.is_mine = false;
  m.status = "delivered";
  m.attachment_path = sanitize_utf8(stored->string());
  m.attachment_name = name;
  m.attachment_mime = sanitize_mime_type(file.metadata.mime_type);
  m.encrypted_size = size;
  if (out_of_sight_) {
    // The decoy is shown: into the real database only, with no event.
    Persistence* db = co_await out_of_sight_db();
    if (db == nullptr) co_return;
    if (auto r = db->save_message(m); !r) {
      log()->error("[ZOLV] File from {} not stored: {}", short_peer(peer), r.error());
      co_return;
    }
    log()->info("[ZOLV] File received from {}: {} ({} bytes, {} chunks)", short_peer(peer), log_safe(name),
                size, file.metadata.chunk_count);
    co_return;
  }
  co_await in_.messages.modify([&](auto& v) { v[*conversation].push_back(m); });
  co_await in_.persistence.modify([&](auto& v) { if (v.has_value()) (void)v->save_message(m); });
  {
    auto u = co_await in_.unread_counts.lock();
    auto& n = (*u)[*conversation];
    // The counter stops at 4294967295; one more increment would wrap it to 0 and show the
    // conversation as read.
    if (n < UINT32_MAX) ++n;
  }
  log()->info("[ZOLV] File received from {}: {} ({} bytes, {} chunks)", short_peer(peer), log_safe(name),
              size, file.metadata.chunk_count);
  ordered_json payload = ordered_json::object();
  payload["conversation_id"] = *conversation;
  payload["from"] = peer;
  payload["type"] = "file";
  in_.app.emit("message-received", payload);
}

// Applies a peer's deletion to its own conversation only: the target comes from the peer's
// mapping, not from the request. A peer without a conversation is ignored.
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
    // This is the number of ids asked for, which can be higher than the number of messages
    // removed.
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
  // The limit counts UTF-8 bytes, not characters: a plain thumbs-up emoji is already 4 bytes.
  if (record->emoji.size() > kMaxEmojiBytes) {
    warn_payload(fmt::format("[ZOLV] Reaction from {} ignored: emoji longer than {} bytes", short_peer(peer),
                             kMaxEmojiBytes));
    co_return;
  }
  // Held until the function ends. Nothing after this line awaits, so the loop is not suspended
  // with the messages locked.
  auto all = co_await in_.messages.lock();
  if (auto it = all->find(*conversation); it != all->end()) {
    for (auto& m : it->second) {
      // Only the sender's conversation is searched, so the id of a message elsewhere matches
      // nothing. The first match ends the search.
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
