#pragma once
// The Kademlia routing table without I/O: keys are SHA-256 of peer-id bytes (or of record keys),
// distance is their XOR, and peers sit in 256 k-buckets by the length of the prefix they share
// with the local key. Peers feed it, so buckets, addresses per peer and the table are bounded.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "zolv_p2p/kad_message.hpp"
#include "zolv_p2p/multiaddr.hpp"
#include "zolv_p2p/peer_id.hpp"

namespace zolv_p2p {

// k: peers per bucket and the width of every lookup (the common Kademlia choice).
inline constexpr std::size_t kKadBucketSize = 20;
// One bucket per bit of the 256-bit key space.
inline constexpr std::size_t kKadBucketCount = 256;

// A point in the key space: SHA-256 of the bytes it stands for.
class KadKey {
 public:
  static KadKey from_bytes(std::span<const uint8_t> bytes);
  static KadKey from_peer(const PeerId& peer) { return from_bytes(peer.to_bytes()); }
  const std::array<uint8_t, 32>& hash() const { return hash_; }
  // XOR of the two hashes, big-endian: compares like the distance.
  std::array<uint8_t, 32> distance(const KadKey& other) const;
  // Leading bits shared with `other` (256 for the same key).
  std::size_t common_prefix_length(const KadKey& other) const;
  friend bool operator==(const KadKey&, const KadKey&) = default;

 private:
  std::array<uint8_t, 32> hash_{};
};

struct KadEntry {
  PeerId peer;
  KadKey key;
  std::vector<Multiaddr> addrs;  // most recent last, at most kMaxKadPeerAddresses
};

class KadRoutingTable {
 public:
  enum class Outcome { Inserted, AddressAdded, Unchanged, BucketFull, IsLocal };

  explicit KadRoutingTable(const PeerId& local, std::size_t bucket_size = kKadBucketSize);

  // Adds `peer` with `address` (an address without /p2p/, or with the peer's own). A full bucket
  // keeps its peers (long-lived peers are the reliable ones); a known peer gets the address,
  // dropping its oldest address beyond the bound.
  Outcome insert(const PeerId& peer, const Multiaddr& address);
  bool remove(const PeerId& peer);
  const KadEntry* find(const PeerId& peer) const;
  // Up to `count` peers, nearest to `target` first.
  std::vector<const KadEntry*> closest(const KadKey& target, std::size_t count) const;
  std::vector<PeerId> peers() const;
  std::size_t size() const { return size_; }
  const KadKey& local_key() const { return local_key_; }
  // Bucket index for a key: 255 - shared prefix length; nullopt for the local key itself.
  std::optional<std::size_t> bucket_index(const KadKey& key) const;
  std::size_t bucket_size(std::size_t index) const { return buckets_.at(index).size(); }

 private:
  PeerId local_;
  KadKey local_key_;
  std::size_t bucket_size_;
  std::size_t size_ = 0;
  std::array<std::deque<KadEntry>, kKadBucketCount> buckets_;
};

}  // namespace zolv_p2p
