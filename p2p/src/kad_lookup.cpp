/*
 * Runs the bookkeeping of an iterative search for the peers nearest a target key, without sending
 * anything itself. Candidates sit in entries_ ordered by distance, so walks go nearest first. The
 * caller feeds peers in, queries those handed out by next(), reports each outcome, and repeats
 * until finished() holds.
 */
#include "zolv_p2p/kad_lookup.hpp"

namespace zolv_p2p {

KadLookup::KadLookup(const KadKey& target, std::size_t k, std::size_t parallelism)
    : target_(target), k_(k), parallelism_(parallelism == 0 ? 1 : parallelism) {}

void KadLookup::add_candidate(const PeerId& peer) {
  auto d = KadKey::from_peer(peer).distance(target_);
  // A known distance keeps its entry and state, so rediscovering a failed peer does not revive it.
  if (!entries_.try_emplace(d, Entry{peer, State::Waiting}).second) return;
  // Drop the farthest waiting candidates beyond the bound; asked peers stay so none is asked twice.
  std::size_t live = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.state == State::Failed) {
      ++it;
      continue;
    }
    // The new peer itself may be erased here if it ranks too far out.
    if (live >= k_ + kKadLookupCandidates && it->second.state == State::Waiting) {
      it = entries_.erase(it);
      continue;
    }
    ++live;
    ++it;
  }
}

std::vector<PeerId> KadLookup::next() {
  std::vector<PeerId> out;
  std::size_t rank = 0;
  for (auto& [d, e] : entries_) {
    // With k_ 20 and parallelism_ 3, a first call returns up to three peers; another returns none
    // until one settles.
    if (in_flight_ >= parallelism_ || rank >= k_) break;
    if (e.state == State::Failed) continue;
    ++rank;
    if (e.state == State::Waiting) {
      e.state = State::InFlight;
      ++in_flight_;
      out.push_back(e.peer);
    }
  }
  return out;
}

void KadLookup::settle(const PeerId& peer, State to) {
  auto it = entries_.find(KadKey::from_peer(peer).distance(target_));
  // Late or repeated reports stop here, so in_flight_ drops once per handed-out peer.
  if (it == entries_.end() || it->second.state != State::InFlight) return;
  it->second.state = to;
  --in_flight_;
}

bool KadLookup::contains(const PeerId& peer) const {
  return entries_.count(KadKey::from_peer(peer).distance(target_)) != 0;
}

void KadLookup::succeeded(const PeerId& peer) { settle(peer, State::Succeeded); }
void KadLookup::failed(const PeerId& peer) { settle(peer, State::Failed); }

bool KadLookup::finished() const {
  if (in_flight_ > 0) return false;
  std::size_t rank = 0;
  for (const auto& [d, e] : entries_) {
    // Waiting peers beyond the k_ nearest non-failed ones do not prolong the lookup.
    if (rank >= k_) break;
    if (e.state == State::Failed) continue;
    ++rank;
    if (e.state == State::Waiting) return false;
  }
  return true;
}

std::vector<PeerId> KadLookup::closest_succeeded() const {
  std::vector<PeerId> out;
  for (const auto& [d, e] : entries_) {
    if (out.size() >= k_) break;
    if (e.state == State::Succeeded) out.push_back(e.peer);
  }
  return out;
}

}  // namespace zolv_p2p
