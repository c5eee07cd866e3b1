#pragma once
// Incoming files, put back together per transfer: metadata and chunks may arrive in any order
// (the batching stage shuffles), every chunk's BLAKE3 and the whole file's SHA-256 are checked,
// and everything a peer can make this side hold is bounded. Chunks are handed back in file order
// as soon as their turn comes (hashed on the way), so the caller can write them out while the
// rest arrives; only chunks ahead of their turn stay here. No I/O: the network loop feeds it
// records and the time, and writes what it gives back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zolv_crypto/primitives.hpp>
#include <zolv_files/chunk.hpp>

#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/protocol.hpp"

namespace zolv_desktop_lib::network {

// Transfers in progress from one peer, and from all peers together.
inline constexpr std::size_t kMaxTransfersPerPeer = 4;
inline constexpr std::size_t kMaxTransfers = 16;
// Transfers from strangers (peers the user has not written to) together: a handshake gives any
// generated key a conversation, so without this a few of them would hold every slot; the other
// twelve stay for contacts.
inline constexpr std::size_t kMaxStrangerTransfers = 4;
// Chunks of the largest file allowed: no transfer holds more, nor a higher index.
inline constexpr uint32_t kMaxChunksPerTransfer = static_cast<uint32_t>(zolv_files::chunk_count(zolv_files::kMaxFileSize));
// Chunk bytes held for all transfers together.
inline constexpr uint64_t kMaxBufferedBytes = 256ull * 1024 * 1024;
// A transfer without a new chunk for this long is dropped.
inline constexpr std::chrono::seconds kTransferIdle{120};
// Chunks that came before their metadata wait this long for it.
inline constexpr std::chrono::seconds kEarlyChunkWait{30};
// Refused transfer ids remembered, so their remaining chunks are not buffered as early ones.
inline constexpr std::size_t kMaxRefusedRemembered = 256;
// Bytes of a transfer identifier (the sender's is a 36-character UUID).
inline constexpr std::size_t kMaxTransferIdBytes = 64;
// Bytes of a received file's name as an attachment name.
inline constexpr std::size_t kMaxFileNameBytes = 128;

// A peer's file name as an attachment name: its last component after "/" or "\", without control
// characters, at most kMaxFileNameBytes bytes; "received_file" when nothing usable is left.
std::string sanitize_file_name(std::string_view name);
// A peer's MIME type when it has the shape of one (type "/" subtype, token characters, at most
// 127 bytes), else "application/octet-stream".
std::string sanitize_mime_type(std::string_view mime);
// The media-cache extension of a (sanitised) file name: the text after the last "." (the whole
// name without one); "bin" when that is empty or holds anything but ASCII letters and digits.
std::string extension_or_bin(std::string_view file_name);
using logging::log_safe;

class FileTransfers {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // A file whose every byte was handed back and whose SHA-256 matched.
  struct Completed {
    std::string peer;
    protocol::FileMetadata metadata;
    std::array<uint8_t, 32> content{};  // BLAKE3 of the whole file (its media-cache name)
  };
  // What became of a record: refused (with the reason for the log), taken, or a finished file.
  // `ready` are the transfer's next chunks in file order, to be written after those of earlier
  // outcomes; a refusal or a completion may follow them in the same outcome.
  struct Outcome {
    std::optional<std::string> refused;
    std::optional<Completed> completed;
    std::vector<std::vector<uint8_t>> ready;
  };

  // Who the sender is to the user; it matters only when a record starts a transfer.
  enum class Sender { Contact, Stranger };

  Outcome on_metadata(const std::string& peer, protocol::FileMetadata metadata, Instant now,
                      Sender sender = Sender::Contact);
  // `data` is the chunk's decoded bytes.
  Outcome on_chunk(const std::string& peer, const protocol::FileChunk& chunk, std::vector<uint8_t> data,
                   Instant now, Sender sender = Sender::Contact);
  // Drops transfers without progress (and early chunks whose metadata never came); gives one
  // (peer, reason) per dropped transfer for the log.
  std::vector<std::pair<std::string, std::string>> expire(Instant now);
  // Ends a transfer whose bytes could not be kept; its later records are refused.
  void cancel(const std::string& peer, const std::string& transfer_id);

  std::size_t transfers() const { return transfers_.size(); }
  // Bytes received for transfers in progress (held here or handed back), all transfers together.
  uint64_t buffered_bytes() const { return buffered_; }
  // Chunks held for all transfers together (not yet handed back).
  std::size_t held_chunks() const;
  // Whether a transfer of `peer` with this id is in progress.
  bool holds(const std::string& peer, const std::string& transfer_id) const;

 private:
  using Key = std::pair<std::string, std::string>;  // peer, transfer id
  struct Transfer {
    std::optional<protocol::FileMetadata> metadata;
    std::map<uint32_t, std::vector<uint8_t>> chunks;  // not yet handed back
    uint32_t next = 0;                                // index of the next chunk to hand back
    zolv_crypto::primitives::Sha256 sha256;           // of the chunks handed back
    zolv_files::Blake3 blake3;
    uint64_t bytes = 0;
    Instant started;
    Instant last_progress;
    Sender sender = Sender::Contact;
  };

  static Transfer new_transfer(Instant now, Sender sender);
  std::optional<std::string> admit(const std::string& peer, Sender sender);
  // Checks the chunks held against the metadata, hands back those whose turn has come, and
  // completes when all were.
  Outcome settle(const Key& key);
  void drop(const Key& key, bool remember);

  std::map<Key, Transfer> transfers_;
  std::set<Key> refused_;
  std::deque<Key> refused_order_;
  uint64_t buffered_ = 0;
};

}  // namespace zolv_desktop_lib::network
