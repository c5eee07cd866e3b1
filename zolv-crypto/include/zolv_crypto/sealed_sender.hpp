#pragma once
// Sealed sender: the sender's certificate travels encrypted to the recipient's identity key under a
// fresh ephemeral key; the payload beside it is carried unchanged.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "zolv_crypto/error.hpp"
#include "zolv_crypto/secret.hpp"

namespace zolv_crypto::sealed_sender {

inline constexpr std::size_t kCertificateSize = 136;
inline constexpr std::size_t kEncryptedCertificateSize = kCertificateSize + 16;
inline constexpr uint64_t kNeverExpires = UINT64_MAX;

inline constexpr std::array<uint8_t, 21> kInfo = {'z', 'o', 'l', 'v', '-', 's', 'e', 'a', 'l', 'e', 'd',
                                                  '-', 's', 'e', 'n', 'd', 'e', 'r', '-', 'v', '1'};

struct SenderCertificate {
  std::array<uint8_t, 32> identity_key{};
  std::array<uint8_t, 32> signing_public_key{};
  std::array<uint8_t, 64> signature{};
  uint64_t expires = 0;  // Unix seconds; 0 = never

  std::array<uint8_t, kCertificateSize> to_bytes() const;
  static std::expected<SenderCertificate, CryptoError> from_bytes(std::span<const uint8_t> bytes);
  friend bool operator==(const SenderCertificate&, const SenderCertificate&) = default;
};

struct SealedSenderMessage {
  std::vector<uint8_t> encrypted_certificate;
  std::vector<uint8_t> payload;
  std::array<uint8_t, 32> ephemeral_public{};
  std::array<uint8_t, 12> nonce{};
};

struct Unsealed {
  SenderCertificate certificate;
  std::vector<uint8_t> payload;
};

std::expected<SealedSenderMessage, CryptoError> seal(const SenderCertificate& certificate,
                                                     std::span<const uint8_t, 32> recipient_identity_public,
                                                     std::vector<uint8_t> payload);

// Checks signature and expiry; the certificate's key is not compared with anything here.
std::expected<Unsealed, CryptoError> unseal(const SecretArray<32>& own_identity_secret, const SealedSenderMessage& message);

// Opens only the certificate, for callers that keep the payload where it is.
std::expected<SenderCertificate, CryptoError> unseal_certificate(const SecretArray<32>& own_identity_secret,
                                                                 std::span<const uint8_t, 32> ephemeral_public,
                                                                 std::span<const uint8_t, 12> nonce,
                                                                 std::span<const uint8_t> encrypted_certificate);

}  // namespace zolv_crypto::sealed_sender
