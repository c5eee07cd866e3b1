/*
 * Assembles files that peers send as one metadata record and numbered chunks, which may arrive in
 * any order. Each transfer is keyed by peer and transfer id; chunks wait in its map until the
 * metadata is known and their turn comes, then leave in file order while both whole-file hashes
 * are updated. The caller receives ready chunks before the file is verified, so only a completed
 * outcome confirms the content. Failed or cancelled transfers are dropped and their keys
 * remembered for a while, so that late payloads do not start them again. The free functions reduce
 * a peer's file name, type and extension to restricted forms.
 */
#include "zolv_desktop_lib/file_transfers.hpp"

#include <fmt/format.h>
#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/primitives.hpp>
#include <zolv_crypto/utf8.hpp>

namespace zolv_desktop_lib::network {
namespace {

bool is_control(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The index must be below the chunk count, or the subtraction wraps around. For a file of two and
// a half chunk sizes, index 0 and 1 give a full chunk and index 2 gives the half. The cast keeps
// the product in 64 bits.
uint64_t expected_chunk_size(const protocol::FileMetadata& m, uint32_t index) {
  const uint64_t start = static_cast<uint64_t>(index) * zolv_files::kChunkSize;
  return std::min<uint64_t>(zolv_files::kChunkSize, m.total_size - start);
}

// Returns the reason for refusal, or nothing when the record is usable. The count must be exactly
// what the size implies, since expected_chunk_size and the end of the transfer rely on it. The
// hash must be 64 hex digits, the length of a SHA-256.
std::optional<std::string> metadata_fault(const protocol::FileMetadata& m) {
  if (m.transfer_id.empty() || m.transfer_id.size() > kMaxTransferIdBytes) return "bad transfer id";
  if (m.total_size > zolv_files::kMaxFileSize) {
    return fmt::format("size {} is over the {} byte limit", m.total_size, zolv_files::kMaxFileSize);
  }
  const uint64_t count = zolv_files::chunk_count(m.total_size);
  if (m.chunk_count != count) return fmt::format("{} chunks do not fit {} bytes", m.chunk_count, m.total_size);
  if (m.file_hash.size() != 64 || !zolv_crypto::hex_decode(m.file_hash)) return "malformed file hash";
  return std::nullopt;
}

}  // namespace

// Keeps the part after the last slash or backslash, then drops control characters and undecodable
// bytes, so "C:\docs\x.pdf" becomes "x.pdf". The length limit cuts between whole characters, never
// inside one. Names that end up empty or mean a folder get a fixed name.
std::string sanitize_file_name(std::string_view name) {
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string kept;
  for (std::size_t i = 0; i < name.size();) {
    uint32_t cp = 0;
    const std::size_t len = zolv_crypto::utf8::decode(name, i, cp);
    if (len == 0) {
      ++i;
      continue;
    }
    if (!is_control(cp)) {
      if (kept.size() + len > kMaxFileNameBytes) break;
      kept.append(name.substr(i, len));
    }
    i += len;
  }
  if (kept.empty() || kept == "." || kept == "..") return "received_file";
  return kept;
}

// Accepts a plain type/subtype pair only. Parameters fail on the semicolon or space, so
// "text/plain; charset=utf-8" becomes the fallback, and a second slash fails because token does
// not allow it.
std::string sanitize_mime_type(std::string_view mime) {
  constexpr std::string_view kFallback = "application/octet-stream";
  auto token = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
  };
  const auto slash = mime.find('/');
  if (mime.size() > 127 || slash == std::string_view::npos || slash == 0 || slash + 1 == mime.size()) {
    return std::string(kFallback);
  }
  for (std::size_t i = 0; i < mime.size(); ++i) {
    if (i != slash && !token(mime[i])) return std::string(kFallback);
  }
  return std::string(mime);
}

// The result has only ASCII letters and digits, so it can go into a file name. "a.tar.gz" gives
// "gz" and "a." gives "bin"; a name without a dot is tested as a whole.
std::string extension_or_bin(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);
  if (ext.empty()) return "bin";
  for (char c : ext) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) return "bin";
  }
  return std::string(ext);
}

FileTransfers::Transfer FileTransfers::new_transfer(Instant now, Sender sender) {
  Transfer t;
  t.started = now;
  t.last_progress = now;
  t.sender = sender;
  return t;
}

// The key is remembered even when no such transfer is running, so payloads that come later are
// refused too.
void FileTransfers::cancel(const std::string& peer, const std::string& transfer_id) {
  drop(Key{peer, transfer_id}, true);
}

// Call this only before adding a new entry: the comparisons count existing transfers, including
// those still without metadata. Returns the reason when there is no room.
std::optional<std::string> FileTransfers::admit(const std::string& peer, Sender sender) {
  if (transfers_.size() >= kMaxTransfers) return fmt::format("{} transfers already in progress", kMaxTransfers);
  std::size_t from_peer = 0;
  std::size_t from_strangers = 0;
  for (const auto& [key, t] : transfers_) {
    from_peer += key.first == peer;
    from_strangers += t.sender == Sender::Stranger;
  }
  if (from_peer >= kMaxTransfersPerPeer) {
    return fmt::format("{} transfers from this peer already in progress", kMaxTransfersPerPeer);
  }
  if (sender == Sender::Stranger && from_strangers >= kMaxStrangerTransfers) {
    return fmt::format("{} transfers from strangers already in progress", kMaxStrangerTransfers);
  }
  return std::nullopt;
}

std::size_t FileTransfers::held_chunks() const {
  std::size_t n = 0;
  for (const auto& [key, t] : transfers_) n += t.chunks.size();
  return n;
}

bool FileTransfers::holds(const std::string& peer, const std::string& transfer_id) const {
  return transfers_.contains(Key{peer, transfer_id});
}

// The key is still read after the erase, so it must not refer to a key inside transfers_; callers
// pass their own copy. refused_ and refused_order_ hold the same keys, and the oldest is forgotten
// once the limit is reached.
void FileTransfers::drop(const Key& key, bool remember) {
  if (auto it = transfers_.find(key); it != transfers_.end()) {
    buffered_ -= it->second.bytes;
    transfers_.erase(it);
  }
  if (remember && !refused_.contains(key)) {
    if (refused_order_.size() >= kMaxRefusedRemembered) {
      refused_.erase(refused_order_.front());
      refused_order_.pop_front();
    }
    refused_.insert(key);
    refused_order_.push_back(key);
  }
}

FileTransfers::Outcome FileTransfers::on_metadata(const std::string& peer, protocol::FileMetadata metadata,
                                                  Instant now, Sender sender) {
  Key key{peer, metadata.transfer_id};
  if (auto fault = metadata_fault(metadata)) {
    drop(key, true);
    return {std::move(fault), std::nullopt};
  }
  if (refused_.contains(key)) return {"transfer was refused earlier", std::nullopt};
  auto it = transfers_.find(key);
  // The first metadata stands and the transfer goes on; replacing it could change the count or
  // hash under chunks already handed out.
  if (it != transfers_.end() && it->second.metadata) return {"metadata repeated", std::nullopt};
  if (it == transfers_.end()) {
    if (auto full = admit(peer, sender)) {
      // Remembering the refusal turns away the chunks that follow, which would otherwise open an
      // entry waiting for metadata that has already come.
      drop(key, true);
      return {std::move(full), std::nullopt};
    }
    it = transfers_.emplace(key, new_transfer(now, sender)).first;
  }
  it->second.metadata = std::move(metadata);
  it->second.last_progress = now;
  // Early chunks may already complete the file, so it is settled at once.
  return settle(key);
}

FileTransfers::Outcome FileTransfers::on_chunk(const std::string& peer, const protocol::FileChunk& chunk,
                                               std::vector<uint8_t> data, Instant now, Sender sender) {
  Key key{peer, chunk.transfer_id};
  if (chunk.transfer_id.empty() || chunk.transfer_id.size() > kMaxTransferIdBytes) return {"bad transfer id", std::nullopt};
  if (refused_.contains(key)) return {"transfer was refused earlier", std::nullopt};
  if (data.size() > zolv_files::kChunkSize) return {"chunk larger than the chunk size", std::nullopt};
  // No file has an empty chunk or one past the largest file's last: either would only cost a
  // map entry while the metadata is awaited.
  if (data.empty() || chunk.chunk_index >= kMaxChunksPerTransfer) {
    if (transfers_.contains(key)) drop(key, true);
    return {data.empty() ? std::string("empty chunk")
                         : fmt::format("chunk index {} beyond any file's count", chunk.chunk_index),
            std::nullopt};
  }
  // Lowering the peer's text lets it write the hash in either case.
  if (lower(chunk.chunk_hash) != zolv_crypto::hex_encode(zolv_files::blake3_digest(data))) {
    drop(key, true);  // the file cannot come out whole any more
    return {fmt::format("chunk {} hash mismatch", chunk.chunk_index), std::nullopt};
  }
  auto it = transfers_.find(key);
  if (it == transfers_.end()) {
    if (auto full = admit(peer, sender)) return {std::move(full), std::nullopt};
    it = transfers_.emplace(key, new_transfer(now, sender)).first;
  }
  Transfer& t = it->second;
  if (t.metadata && chunk.chunk_index >= t.metadata->chunk_count) {
    std::string why = fmt::format("chunk index {} beyond the count {}", chunk.chunk_index, t.metadata->chunk_count);
    drop(key, true);  // `t` is gone from here on
    return {std::move(why), std::nullopt};
  }
  // An index below next has already been handed out and hashed, so accepting it again would leave
  // it in the map for good.
  if (chunk.chunk_index < t.next || t.chunks.contains(chunk.chunk_index)) {
    return {fmt::format("chunk {} repeated", chunk.chunk_index), std::nullopt};
  }
  // Without metadata there is no declared size to check against, so the general file limit bounds
  // the early chunks.
  if (!t.metadata && t.bytes + data.size() > zolv_files::kMaxFileSize) {
    drop(key, true);
    return {"chunks without metadata over the file size limit", std::nullopt};
  }
  if (buffered_ + data.size() > kMaxBufferedBytes) {
    drop(key, true);
    return {fmt::format("buffered file data would pass {} bytes", kMaxBufferedBytes), std::nullopt};
  }
  // The two totals rise together and drop subtracts the transfer's bytes, so buffered_ stays the
  // sum over all transfers.
  t.bytes += data.size();
  buffered_ += data.size();
  t.chunks.emplace(chunk.chunk_index, std::move(data));
  t.last_progress = now;
  if (!t.metadata) return {};
  return settle(key);
}

// Needs an existing transfer whose metadata is set. It may end by dropping the transfer, so
// callers must not use references into it afterwards.
FileTransfers::Outcome FileTransfers::settle(const Key& key) {
  Transfer& t = transfers_.at(key);
  const protocol::FileMetadata& m = *t.metadata;
  // Chunks that came early are checked now that the count and sizes are known.
  std::optional<std::string> fault;
  for (const auto& [index, bytes] : t.chunks) {
    if (index >= m.chunk_count) {
      fault = fmt::format("chunk index {} beyond the count {}", index, m.chunk_count);
    } else if (bytes.size() != expected_chunk_size(m, index)) {
      fault = fmt::format("chunk {} has {} bytes, not {}", index, bytes.size(), expected_chunk_size(m, index));
    }
    if (fault) break;
  }
  if (fault) {
    drop(key, true);  // `t` and `m` are gone from here on
    return {std::move(fault), std::nullopt};
  }
  // Chunks whose turn has come go out in file order, hashed on the way.
  Outcome out;
  // With next at 0 and chunks 0 and 2 held, only 0 goes out; when 1 arrives, 1 and 2 leave
  // together. The lookup is repeated because the erase invalidates the iterator, and hashing comes
  // before the move empties the bytes.
  for (auto it = t.chunks.find(t.next); it != t.chunks.end() && it->first == t.next; it = t.chunks.find(t.next)) {
    t.sha256.update(it->second);
    t.blake3.update(it->second);
    out.ready.push_back(std::move(it->second));
    t.chunks.erase(it);
    ++t.next;
  }
  if (t.next < m.chunk_count) return out;

  const bool whole = zolv_crypto::hex_encode(t.sha256.finish()) == lower(m.file_hash);
  // Copies the metadata while the transfer still exists, since either drop below destroys it.
  Completed done{key.first, m, t.blake3.finish()};
  if (!whole) {
    drop(key, true);
    out.refused = "file hash mismatch";
    return out;
  }
  // A finished transfer is not remembered as refused, so its id may be used again.
  drop(key, false);
  out.completed = std::move(done);
  return out;
}

// With metadata the clock restarts at each progress; without it the time counts from the start, so
// a trickle of early chunks cannot keep a transfer alive. Keys are collected first because drop
// erases from the map being walked. Returns each peer with the reason.
std::vector<std::pair<std::string, std::string>> FileTransfers::expire(Instant now) {
  std::vector<Key> gone;
  for (const auto& [key, t] : transfers_) {
    if (t.metadata ? now - t.last_progress >= kTransferIdle : now - t.started >= kEarlyChunkWait) gone.push_back(key);
  }
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& key : gone) {
    const bool had_metadata = transfers_.at(key).metadata.has_value();
    drop(key, true);
    lines.emplace_back(key.first, had_metadata ? fmt::format("no progress for {} s", kTransferIdle.count())
                                               : fmt::format("no metadata within {} s", kEarlyChunkWait.count()));
  }
  return lines;
}

}  // namespace zolv_desktop_lib::network
