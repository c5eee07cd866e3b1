// Binary multiaddresses from peers (identify, Kademlia): parse, and check that what parses
// round-trips through both forms.
#include <cstdlib>

#include "zolv_p2p/multiaddr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const auto m = zolv_p2p::Multiaddr::from_bytes(in);
  if (m) {
    const auto bytes = m->to_bytes();
    if (!std::equal(bytes.begin(), bytes.end(), in.begin(), in.end())) std::abort();
    const auto text = zolv_p2p::Multiaddr::parse(m->to_string());
    if (!text || *text != *m) std::abort();
    (void)m->quic_v1_endpoint();
    (void)m->peer_id();
  }
  (void)zolv_p2p::Multiaddr::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
