// Peer certificates and their host-key extension, as a peer sends them in the TLS handshake.
#include <cstddef>
#include <cstdint>
#include <span>

#include <zolv_p2p/tls.hpp>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  (void)zolv_p2p::tls::verify_certificate(in, 1'800'000'000);
  if (auto key = zolv_p2p::tls::decode_signed_key(in)) {
    auto again = zolv_p2p::tls::decode_signed_key(zolv_p2p::tls::encode_signed_key(*key));
    if (!again || again->public_key != key->public_key || again->signature != key->signature) __builtin_trap();
    (void)zolv_p2p::tls::decode_public_key(key->public_key);
  }
  (void)zolv_p2p::tls::decode_public_key(in);
  return 0;
}
