#include "zolv_desktop_lib/crypto_identity.hpp"

#include <algorithm>

namespace zolv_desktop_lib {

std::expected<CryptoIdentity, std::string> CryptoIdentity::from_key_bytes(std::span<const uint8_t, 32> identity_secret,
                                                                          std::span<const uint8_t, 64> signing_keypair) {
  auto signing = zolv_crypto::primitives::ed25519::SigningKey::from_seed(signing_keypair.first<32>());
  const auto stored_public = signing_keypair.last<32>();
  if (!std::equal(stored_public.begin(), stored_public.end(), signing.verifying_key().begin())) {
    return std::unexpected(std::string("signature error: the public key does not belong to the secret key"));
  }
  CryptoIdentity id;
  id.identity_secret_ = zolv_crypto::SecretArray<32>(identity_secret);
  id.public_key_ = zolv_crypto::primitives::x25519::public_key(id.identity_secret_);
  id.signing_key_ = std::move(signing);
  return id;
}

}  // namespace zolv_desktop_lib
