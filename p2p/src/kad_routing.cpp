/*
 * Sorts known peers into buckets by how many leading bits their hashed id shares with the local
 * one, and answers which peers lie nearest to a target by XOR distance. Insert, remove and find
 * hash the peer id and go through bucket_index, so they agree on the bucket; closest and peers
 * walk all buckets. size_ mirrors the total entry count and must change with every insertion and
 * removal.
 */
#include "zolv_p2p/kad_routing.hpp"

#include <algorithm>
#include <bit>

#include <zolv_crypto/primitives.hpp>

namespace zolv_p2p {

KadKey KadKey::from_bytes(std::span<const uint8_t> bytes) {
  KadKey k;
  k.hash_ = zolv_crypto::primitives::sha256(bytes);
  return k;
}

std::array<uint8_t, 32> KadKey::distance(const KadKey& other) const {
  std::array<uint8_t, 32> d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = hash_[i] ^ other.hash_[i];
  return d;
}

std::size_t KadKey::common_prefix_length(const KadKey& other) const {
  for (std::size_t i = 0; i < hash_.size(); ++i) {
    const uint8_t x = hash_[i] ^ other.hash_[i];
    // The first differing byte decides. If byte 0 is equal and byte 1 differs by 0x10, the result
    // is 8 + 3 = 11.
    if (x != 0) return i * 8 + static_cast<std::size_t>(std::countl_zero(x));
  }
  return 256;
}

KadRoutingTable::KadRoutingTable(const PeerId& local, std::size_t bucket_size)
    : local_(local), local_key_(KadKey::from_peer(local)), bucket_size_(bucket_size) {}

std::optional<std::size_t> KadRoutingTable::bucket_index(const KadKey& key) const {
  const auto cpl = local_key_.common_prefix_length(key);
  if (cpl >= kKadBucketCount) return std::nullopt;
  // A longer shared prefix gives a lower index: with 256 buckets, keys that differ in the first
  // bit go to bucket 255, and those that differ only in the last go to bucket 0.
  return kKadBucketCount - 1 - cpl;
}

KadRoutingTable::Outcome KadRoutingTable::insert(const PeerId& peer, const Multiaddr& address) {
  if (peer == local_) return Outcome::IsLocal;
  const auto key = KadKey::from_peer(peer);
  const auto index = bucket_index(key);
  if (!index) return Outcome::IsLocal;
  auto& bucket = buckets_[*index];
  // Stored without its trailing peer id, so the same address given with and without one counts as
  // a duplicate.
  const auto plain = address.without_peer_id();
  for (auto& e : bucket) {
    if (e.peer != peer) continue;
    if (std::find(e.addrs.begin(), e.addrs.end(), plain) != e.addrs.end()) return Outcome::Unchanged;
    // Addresses stay in order of arrival, so the front one is the oldest and makes way.
    if (e.addrs.size() >= kMaxKadPeerAddresses) e.addrs.erase(e.addrs.begin());
    e.addrs.push_back(plain);
    return Outcome::AddressAdded;
  }
  // A full bucket turns the newcomer away and evicts nobody; known peers were handled above and
  // can still gain addresses.
  if (bucket.size() >= bucket_size_) return Outcome::BucketFull;
  bucket.push_back(KadEntry{peer, key, {plain}});
  ++size_;
  return Outcome::Inserted;
}

bool KadRoutingTable::remove(const PeerId& peer) {
  const auto index = bucket_index(KadKey::from_peer(peer));
  if (!index) return false;
  auto& bucket = buckets_[*index];
  auto it = std::find_if(bucket.begin(), bucket.end(), [&](const KadEntry& e) { return e.peer == peer; });
  if (it == bucket.end()) return false;
  bucket.erase(it);
  --size_;
  return true;
}

const KadEntry* KadRoutingTable::find(const PeerId& peer) const {
  const auto index = bucket_index(KadKey::from_peer(peer));
  if (!index) return nullptr;
  for (const auto& e : buckets_[*index])
    if (e.peer == peer) return &e;
  return nullptr;
}

// The returned pointers lead into the buckets, so they must not be kept across a change to the
// table.
std::vector<const KadEntry*> KadRoutingTable::closest(const KadKey& target, std::size_t count) const {
  // The table holds at most 256 × k entries: sorting all of them is cheap and plainly right.
  std::vector<std::pair<std::array<uint8_t, 32>, const KadEntry*>> all;
  all.reserve(size_);
  for (const auto& bucket : buckets_)
    for (const auto& e : bucket) all.emplace_back(e.key.distance(target), &e);
  const auto n = std::min(count, all.size());
  // Arrays compare from byte 0 on, which orders the distances as big-endian numbers. Only the
  // first n places need sorting.
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const KadEntry*> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(all[i].second);
  return out;
}

std::vector<PeerId> KadRoutingTable::peers() const {
  std::vector<PeerId> out;
  out.reserve(size_);
  for (const auto& bucket : buckets_)
    for (const auto& e : bucket) out.push_back(e.peer);
  return out;
}

}  // namespace zolv_p2p
