#pragma once
// One iterative Kademlia lookup as a state machine without I/O: it says which peers to ask next
// (at most `parallelism` in flight, only among the k closest live peers seen) and when the k
// closest have all answered. Peers feed the candidates, so they are bounded.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "zolv_p2p/kad_routing.hpp"
#include "zolv_p2p/peer_id.hpp"

namespace zolv_p2p {

// Candidates a lookup keeps beyond the k closest, for when near ones fail.
inline constexpr std::size_t kKadLookupCandidates = 3 * kKadBucketSize;

class KadLookup {
 public:
  KadLookup(const KadKey& target, std::size_t k = kKadBucketSize, std::size_t parallelism = 3);

  // A peer to ask; a peer already known to the lookup is ignored, as is one beyond the bound.
  void add_candidate(const PeerId& peer);
  // Peers to send a request to now; they count as in flight until answered or failed.
  std::vector<PeerId> next();
  void succeeded(const PeerId& peer);
  void failed(const PeerId& peer);
  // Nothing in flight and no peer left to ask among the k closest live ones.
  bool finished() const;
  // Up to k peers that answered, nearest first.
  std::vector<PeerId> closest_succeeded() const;
  std::size_t in_flight() const { return in_flight_; }
  std::size_t known() const { return entries_.size(); }
  bool contains(const PeerId& peer) const;

 private:
  enum class State : uint8_t { Waiting, InFlight, Succeeded, Failed };
  struct Entry {
    PeerId peer;
    State state;
  };
  void settle(const PeerId& peer, State to);

  KadKey target_;
  std::size_t k_;
  std::size_t parallelism_;
  std::size_t in_flight_ = 0;
  // By distance to the target; distinct peers have distinct hashes.
  std::map<std::array<uint8_t, 32>, Entry> entries_;
};

}  // namespace zolv_p2p
