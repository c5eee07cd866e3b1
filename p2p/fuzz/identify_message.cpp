// Identify messages from a peer: decode, and check that a decoded message survives re-encoding.
#include <cstdlib>

#include "zolv_p2p/identify.hpp"

// Input the decoder rejects is fine; an accepted message is compared field by field, not as bytes,
// because unknown fields and unparsable addresses are skipped and so cannot reappear.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  if (const auto info = zolv_p2p::decode_identify(in)) {
    const auto again = zolv_p2p::decode_identify(zolv_p2p::encode_identify(*info));
    if (!again) std::abort();
    if (again->public_key != info->public_key || again->listen_addrs != info->listen_addrs ||
        again->protocols != info->protocols || again->observed_addr != info->observed_addr ||
        again->protocol_version != info->protocol_version || again->agent_version != info->agent_version)
      std::abort();
    (void)zolv_p2p::check_identify_key(*info, zolv_p2p::PeerId::random());
  }
  std::size_t consumed = 0;
  // An error and an incomplete frame (an inner nullopt) both short-circuit, so consumed is checked
  // only for a whole frame.
  if (const auto framed = zolv_p2p::decode_identify_frame(in, &consumed); framed && *framed && consumed > size)
    std::abort();
  return 0;
}
