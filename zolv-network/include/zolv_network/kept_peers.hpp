#pragma once
// The peers the application keeps (those linked to a conversation): the host never refuses
// their connections for want of a slot, and closes a stranger's to make room. The application's
// network loop fills the set; the host asks it from its own strand, so a plain mutex guards it.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <zolv_p2p/peer_id.hpp>

namespace zolv_network {

class KeptPeers {
 public:
  // Replaces the set; texts that are no peer id are skipped.
  void assign(const std::vector<std::string>& peer_ids);
  bool contains(const zolv_p2p::PeerId& peer) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::set<zolv_p2p::PeerId> peers_;
};

}  // namespace zolv_network
