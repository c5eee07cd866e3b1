// Peer ids as multihash bytes and as text.
#include <cstdlib>

#include "zolv_p2p/peer_id.hpp"

// Accepted bytes must be the one encoding of their value: both the id and the key have to
// serialise back to exactly the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  if (const auto id = zolv_p2p::PeerId::from_bytes(in)) {
    if (!std::equal(id->to_bytes().begin(), id->to_bytes().end(), in.begin(), in.end())) std::abort();
    const auto back = zolv_p2p::PeerId::from_string(id->to_base58());
    if (!back || *back != *id) std::abort();
    // An id need not yield a key; when it does, the key must match the id it came from.
    if (const auto key = id->public_key(); key && !id->matches(*key)) std::abort();
  }
  if (const auto key = zolv_p2p::PublicKey::from_protobuf(in)) {
    const auto proto = key->to_protobuf();
    if (!std::equal(proto.begin(), proto.end(), in.begin(), in.end())) std::abort();
  }
  (void)zolv_p2p::PeerId::from_string(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
