// Kademlia messages from a peer: decode, check the bounds hold, and check that a decoded
// message survives re-encoding.
#include <cstdlib>

#include "zolv_p2p/kad_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zolv_p2p;
  const std::span<const uint8_t> in(data, size);
  if (const auto m = decode_kad_message(in)) {
    if (m->closer_peers.size() > kMaxKadMessagePeers || m->provider_peers.size() > kMaxKadMessagePeers) std::abort();
    for (const auto* list : {&m->closer_peers, &m->provider_peers})
      for (const auto& p : *list)
        if (p.addrs.size() > kMaxKadPeerAddresses) std::abort();
    const auto again = decode_kad_message(encode_kad_message(*m));
    if (!again || *again != *m) std::abort();
  }
  std::size_t consumed = 0;
  if (const auto framed = decode_kad_frame(in, &consumed); framed && *framed && consumed > size) std::abort();
  return 0;
}
