/*
 * Keeps a set of peer ids behind a mutex; assign replaces it whole and skips texts that do not
 * parse.
 */
#include "zolv_network/kept_peers.hpp"

namespace zolv_network {

void KeptPeers::assign(const std::vector<std::string>& peer_ids) {
  std::set<zolv_p2p::PeerId> parsed;
  for (const auto& text : peer_ids)
    if (auto id = zolv_p2p::PeerId::from_string(text)) parsed.insert(std::move(*id));
  // Parsing is done before locking, so readers wait only for the swap.
  std::lock_guard lock(mutex_);
  peers_.swap(parsed);
}

bool KeptPeers::contains(const zolv_p2p::PeerId& peer) const {
  std::lock_guard lock(mutex_);
  return peers_.contains(peer);
}

std::size_t KeptPeers::size() const {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

}  // namespace zolv_network
