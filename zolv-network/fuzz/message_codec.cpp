// Request and response bytes from a peer, fed to the incremental reader in pieces whose sizes
// come from the first byte.
#include <cstdlib>

#include "zolv_network/messaging.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::span<const uint8_t> in(data + 1, size - 1);
  zolv_network::RequestReader reader;
  while (!in.empty() && !reader.complete()) {
    const auto n = std::min(piece, in.size());
    const auto used = reader.feed(in.first(n));
    if (!used) {
      if (reader.announced_length() <= zolv_network::kMaxMessageSize) std::abort();
      return 0;
    }
    if (*used > n) std::abort();
    in = in.subspan(*used);
    if (*used < n && !reader.complete()) std::abort();
  }
  if (reader.buffered() > reader.announced_length()) std::abort();
  if (reader.complete()) {
    const auto request = reader.take();
    const auto again = zolv_network::encode_request(request);
    if (again.size() != request.data.size() + 4) std::abort();
  }
  (void)zolv_network::decode_response(data[0]);
  return 0;
}
