// multistream-select input from a peer, for both roles, delivered in pieces whose sizes come
// from the first byte.
#include <cstdlib>

#include "zolv_p2p/multistream.hpp"

namespace {

// Feeds chunks of at most piece bytes and stops at the machine's first error. A piece of 0 would
// loop forever, as the input would never shrink.
template <class Machine>
void drive(Machine& m, std::span<const uint8_t> in, std::size_t piece) {
  while (!in.empty()) {
    const auto n = std::min(piece, in.size());
    const auto step = m.on_data(in.first(n));
    if (!step) return;
    in = in.subspan(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Ranges from 1 to 16: a first byte of 35 gives 1 + 3 = 4.
  const std::size_t piece = 1 + data[0] % 16;
  const std::span<const uint8_t> in(data + 1, size - 1);

  zolv_p2p::MultistreamListener listener({"/zolv/msg/1.0.0", "/ipfs/id/1.0.0"});
  (void)listener.start();
  drive(listener, in, piece);

  zolv_p2p::MultistreamDialer dialer({"/a/1", "/zolv/msg/1.0.0"});
  (void)dialer.start();
  drive(dialer, in, piece);

  zolv_p2p::MultistreamLineReader reader;
  reader.feed(in);
  for (;;) {
    const auto line = reader.next();
    // An error and an empty optional both end the loop, so the check below has a line to measure.
    if (!line || !*line) break;
    if ((*line)->size() >= zolv_p2p::kMaxMultistreamLine) std::abort();
  }
  return 0;
}
