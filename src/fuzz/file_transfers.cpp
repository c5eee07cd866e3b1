// File-transfer reassembly driven by a peer's records in any order: each input is a script of
// metadata, chunks and clock steps from a few peers. Content comes from a seed, so the fuzzer can
// also send the right hashes and finish files. The bounds must hold after every step, and a
// finished file must be exactly the bytes its metadata describes.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <vector>

#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/primitives.hpp>
#include <zolv_files/chunk.hpp>

#include "zolv_desktop_lib/file_transfers.hpp"

namespace n = zolv_desktop_lib::network;
namespace p = zolv_desktop_lib::protocol;

namespace {

class Script {
 public:
  explicit Script(std::span<const uint8_t> in) : in_(in) {}
  bool done() const { return pos_ >= in_.size(); }
  uint8_t byte() { return pos_ < in_.size() ? in_[pos_++] : 0; }
  uint32_t u16() { return static_cast<uint32_t>(byte()) | static_cast<uint32_t>(byte()) << 8; }
  uint32_t u32() { return u16() | u16() << 16; }
  std::string text() {
    const std::size_t len = byte() % 80;
    std::string out;
    for (std::size_t i = 0; i < len && !done(); ++i) out.push_back(static_cast<char>(byte()));
    return out;
  }

 private:
  std::span<const uint8_t> in_;
  std::size_t pos_ = 0;
};

// The bytes of a file of `size` made from `seed`.
std::vector<uint8_t> content(uint8_t seed, uint64_t size) {
  std::vector<uint8_t> out(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 31 + seed * 7 + (i >> 11));
  return out;
}

// Sizes: mostly small, sometimes around the chunk size, now and then anything.
uint64_t size_from(Script& s) {
  const uint8_t mode = s.byte();
  switch (mode % 4) {
    case 0:
    case 1: return s.u16() % 4096;
    case 2: return (mode / 4 % 3) * zolv_files::kChunkSize + s.u16() % 64;
    default: return static_cast<uint64_t>(s.u32()) * (mode / 4 + 1);
  }
}

std::string transfer_id(Script& s) {
  const uint8_t b = s.byte();
  return b < 240 ? "t" + std::to_string(b % 6) : s.text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Script s(std::span<const uint8_t>(data, size));
  n::FileTransfers transfers;
  n::FileTransfers::Instant now{};
  // What each transfer handed back so far, as the loop writes it out; a finished file must be
  // exactly what its metadata describes.
  std::map<std::pair<std::string, std::string>, std::vector<uint8_t>> written;
  auto take = [&](const std::string& peer, const std::string& id, const n::FileTransfers::Outcome& outcome) {
    if (outcome.refused && outcome.completed) std::abort();
    auto& bytes = written[{peer, id}];
    for (const auto& piece : outcome.ready) bytes.insert(bytes.end(), piece.begin(), piece.end());
    if (outcome.completed) {
      const auto& done = *outcome.completed;
      if (bytes.size() != done.metadata.total_size || done.peer != peer || done.metadata.transfer_id != id) std::abort();
      if (done.content != zolv_files::blake3_digest(bytes)) std::abort();
      std::string h = done.metadata.file_hash;
      for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (zolv_crypto::hex_encode(zolv_crypto::primitives::sha256(bytes)) != h) std::abort();
    }
    // A transfer that ended starts over under the same id.
    for (auto it = written.begin(); it != written.end();) {
      it = transfers.holds(it->first.first, it->first.second) ? std::next(it) : written.erase(it);
    }
  };
  for (int step = 0; step < 64 && !s.done(); ++step) {
    const uint8_t op = s.byte();
    const std::string peer = "peer" + std::to_string((op >> 4) & 3);
    const auto sender = (op & 0x40) ? n::FileTransfers::Sender::Stranger : n::FileTransfers::Sender::Contact;
    switch (op % 4) {
      case 0: {  // metadata
        const std::string id = transfer_id(s);
        const uint8_t seed = s.byte();
        const uint64_t total = size_from(s);
        const uint8_t flags = s.byte();
        uint32_t count = static_cast<uint32_t>(zolv_files::chunk_count(total));
        if (flags & 1) count = s.u32();
        std::string hash;
        if (flags & 2) {
          hash = s.text();
        } else if (total <= 4 * zolv_files::kChunkSize) {
          hash = zolv_crypto::hex_encode(zolv_crypto::primitives::sha256(content(seed, total)));
          if (flags & 4) for (auto& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        } else {
          hash = std::string(64, 'a');
        }
        take(peer, id, transfers.on_metadata(peer, p::FileMetadata{id, s.text(), s.text(), total, count, hash}, now, sender));
        break;
      }
      case 1: {  // chunk
        const std::string id = transfer_id(s);
        const uint8_t seed = s.byte();
        const uint64_t total = size_from(s);
        const uint32_t index = (s.byte() & 0x80) != 0 ? s.u32() : s.byte() % 8u;
        const uint8_t flags = s.byte();
        std::vector<uint8_t> bytes;
        const uint64_t start = static_cast<uint64_t>(index) * zolv_files::kChunkSize;
        if (flags & 1) {
          bytes.resize(s.u16() % 2048);
          for (auto& b : bytes) b = s.byte();
        } else if (total <= 4 * zolv_files::kChunkSize && start < total) {
          const auto whole = content(seed, total);
          const uint64_t len = std::min<uint64_t>(zolv_files::kChunkSize, total - start);
          bytes.assign(whole.begin() + static_cast<std::ptrdiff_t>(start),
                       whole.begin() + static_cast<std::ptrdiff_t>(start + len));
        }
        std::string hash = zolv_crypto::hex_encode(zolv_files::blake3_digest(bytes));
        if (flags & 2) hash = s.text();
        take(peer, id, transfers.on_chunk(peer, p::FileChunk{id, index, hash, ""}, std::move(bytes), now, sender));
        break;
      }
      case 2:  // time passes
        now += std::chrono::seconds(s.byte());
        (void)transfers.expire(now);
        take(peer, "", {});
        break;
      default:  // a stranger's flood of early chunks
        for (uint32_t i = 0, k = s.byte(); i < k; ++i) {
          const std::vector<uint8_t> one(i % 2, 0x41);
          const std::string id = "f" + std::to_string(i % 3);
          take(peer, id, transfers.on_chunk(peer, p::FileChunk{id, s.u16(),
                                                               zolv_crypto::hex_encode(zolv_files::blake3_digest(one)), ""},
                                            one, now, sender));
        }
        break;
    }
    if (transfers.transfers() > n::kMaxTransfers || transfers.buffered_bytes() > n::kMaxBufferedBytes ||
        transfers.held_chunks() > n::kMaxTransfers * std::size_t{n::kMaxChunksPerTransfer}) {
      std::abort();
    }
  }
  return 0;
}
