#pragma once
// Thin wrappers over the platform primitives: every return value is checked, every secret lands in
// a zeroing type.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "zolv_crypto/error.hpp"
#include "zolv_crypto/secret.hpp"

namespace zolv_crypto::primitives {

using PublicKey32 = std::array<uint8_t, 32>;

std::array<uint8_t, 32> sha256(std::span<const uint8_t> data);

// SHA-256 fed in pieces, for data that arrives or is read a piece at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const uint8_t> data);
  // The digest of everything fed so far; the hasher starts over afterwards.
  std::array<uint8_t, 32> finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// HMAC-SHA256 with a key of any length.
void hmac_sha256(std::span<const uint8_t> key, std::span<const uint8_t> message, std::span<uint8_t, 32> out);

namespace hkdf {

// HKDF-SHA256 (RFC 5869). An absent salt means 32 zero bytes. 0 bytes yields an empty result;
// more than 255 blocks fails.
std::expected<SecretBytes, CryptoError> derive_key(std::optional<std::span<const uint8_t>> salt,
                                                   std::span<const uint8_t> input_key_material,
                                                   std::span<const uint8_t> info, std::size_t length);

std::expected<SecretArray<32>, CryptoError> derive_key_256(std::optional<std::span<const uint8_t>> salt,
                                                           std::span<const uint8_t> input_key_material,
                                                           std::span<const uint8_t> info);

}  // namespace hkdf

namespace x25519 {

// A secret drawn from the current random source.
SecretArray<32> generate_secret();
PublicKey32 public_key(const SecretArray<32>& secret);
// Refuses a peer key of low order (the shared value would be all zeros) with InvalidKeyMaterial.
std::expected<SecretArray<32>, CryptoError> agree(const SecretArray<32>& secret, std::span<const uint8_t, 32> peer_public);

}  // namespace x25519

namespace aes_gcm {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

// Output: ciphertext followed by the 16-byte tag. No associated data.
std::expected<std::vector<uint8_t>, CryptoError> encrypt(std::span<const uint8_t, 32> key,
                                                         std::span<const uint8_t, kNonceSize> nonce,
                                                         std::span<const uint8_t> plaintext);
std::expected<SecretBytes, CryptoError> decrypt(std::span<const uint8_t, 32> key,
                                                std::span<const uint8_t, kNonceSize> nonce,
                                                std::span<const uint8_t> ciphertext_and_tag);

}  // namespace aes_gcm

namespace ed25519 {

using Signature = std::array<uint8_t, 64>;

class SigningKey {
 public:
  static SigningKey from_seed(std::span<const uint8_t, 32> seed);
  static SigningKey generate();
  Signature sign(std::span<const uint8_t> message) const;
  const PublicKey32& verifying_key() const { return public_; }
  // The 32-byte secret seed.
  SecretArray<32> seed() const;

 private:
  SecretArray<64> secret_;  // seed followed by the public key, as libsodium keeps it
  PublicKey32 public_{};
};

// Whether 32 bytes decode to a usable Ed25519 verifying key.
bool is_valid_point(std::span<const uint8_t, 32> key);
bool verify(std::span<const uint8_t, 32> verifying_key, std::span<const uint8_t> message,
            std::span<const uint8_t, 64> signature);

}  // namespace ed25519

}  // namespace zolv_crypto::primitives
