#pragma once
// The user's long-term identity: the X25519 identity secret with its public key and the Ed25519
// signing key with its verifying key. The secrets wipe themselves when dropped or replaced.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <zolv_crypto/primitives.hpp>
#include <zolv_crypto/secret.hpp>

namespace zolv_desktop_lib {

class CryptoIdentity {
 public:
  // From the stored key-store entries: the 32-byte X25519 secret and the 64-byte Ed25519 key pair
  // (secret seed, then public key). The public half must belong to the seed; otherwise the
  // error text says so.
  static std::expected<CryptoIdentity, std::string> from_key_bytes(std::span<const uint8_t, 32> identity_secret,
                                                                   std::span<const uint8_t, 64> signing_keypair);

  const zolv_crypto::SecretArray<32>& identity_secret() const { return identity_secret_; }
  const std::array<uint8_t, 32>& public_key() const { return public_key_; }
  const zolv_crypto::primitives::ed25519::SigningKey& signing_key() const { return signing_key_; }
  const std::array<uint8_t, 32>& verifying_key() const { return signing_key_.verifying_key(); }

 private:
  CryptoIdentity() = default;
  zolv_crypto::SecretArray<32> identity_secret_;
  std::array<uint8_t, 32> public_key_{};
  zolv_crypto::primitives::ed25519::SigningKey signing_key_;
};

}  // namespace zolv_desktop_lib
