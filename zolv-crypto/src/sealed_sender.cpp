/*
 * Encrypts a sender's certificate to the recipient, so that the sender's identity does not travel
 * in the open. seal makes a one-time X25519 key pair, derives an AES-GCM key from its agreement
 * with the recipient's identity key and encrypts the certificate; the payload is carried along
 * unchanged. unseal reaches the same key from the other side, then checks the certificate's
 * signature and expiry before handing out both parts.
 */
#include "zolv_crypto/sealed_sender.hpp"

#include <cstring>
#include <string>

#include "zolv_crypto/clock.hpp"
#include "zolv_crypto/primitives.hpp"
#include "zolv_crypto/random.hpp"

namespace zolv_crypto::sealed_sender {

namespace prim = zolv_crypto::primitives;

namespace {

// Both directions meet here: seal passes the ephemeral secret with the recipient's public key,
// unseal_certificate the identity secret with the ephemeral public key. X25519 gives the same
// result for both, and so the same derived key.
std::expected<SecretArray<32>, CryptoError> certificate_key(const SecretArray<32>& secret,
                                                            std::span<const uint8_t, 32> peer_public) {
  auto dh = prim::x25519::agree(secret, peer_public);
  if (!dh) return std::unexpected(dh.error());
  return prim::hkdf::derive_key_256(std::nullopt, dh->span(), kInfo);
}

}  // namespace

// Fixed layout: identity key at 0, signing key at 32, signature at 64 and expiry at 128, low byte
// first, ending at byte 136. parse_certificate reads the same offsets, so the two must change
// together.
std::array<uint8_t, kCertificateSize> SenderCertificate::to_bytes() const {
  std::array<uint8_t, kCertificateSize> out{};
  std::memcpy(out.data(), identity_key.data(), 32);
  std::memcpy(out.data() + 32, signing_public_key.data(), 32);
  std::memcpy(out.data() + 64, signature.data(), 64);
  for (int i = 0; i < 8; ++i) out[128 + i] = static_cast<uint8_t>(expires >> (8 * i));
  return out;
}

namespace {

// The byte form without the point check, which costs a full scalar multiplication.
std::expected<SenderCertificate, CryptoError> parse_certificate(std::span<const uint8_t> bytes) {
  // The exact length check keeps the fixed offsets below in range.
  if (bytes.size() != kCertificateSize) {
    return std::unexpected(CryptoError::invalid_sender_certificate("expected " + std::to_string(kCertificateSize) +
                                                                   " bytes, got " + std::to_string(bytes.size())));
  }
  SenderCertificate c;
  std::memcpy(c.identity_key.data(), bytes.data(), 32);
  std::memcpy(c.signing_public_key.data(), bytes.data() + 32, 32);
  std::memcpy(c.signature.data(), bytes.data() + 64, 64);
  c.expires = 0;
  for (int i = 0; i < 8; ++i) c.expires |= static_cast<uint64_t>(bytes[128 + i]) << (8 * i);
  return c;
}

}  // namespace

std::expected<SenderCertificate, CryptoError> SenderCertificate::from_bytes(std::span<const uint8_t> bytes) {
  auto c = parse_certificate(bytes);
  // A parse error skips the point check and is returned as it is.
  if (c && !prim::ed25519::is_valid_point(c->signing_public_key)) {
    return std::unexpected(CryptoError::invalid_sender_certificate("invalid verifying key"));
  }
  return c;
}

std::expected<SealedSenderMessage, CryptoError> seal(const SenderCertificate& certificate,
                                                     std::span<const uint8_t, 32> recipient_identity_public,
                                                     std::vector<uint8_t> payload) {
  // A new pair for each call gives each message its own encryption key.
  const SecretArray<32> ephemeral = prim::x25519::generate_secret();
  SealedSenderMessage m;
  m.ephemeral_public = prim::x25519::public_key(ephemeral);
  auto key = certificate_key(ephemeral, recipient_identity_public);
  if (!key) return std::unexpected(key.error());
  const auto plain = certificate.to_bytes();
  random_bytes(m.nonce);
  auto ct = prim::aes_gcm::encrypt(key->span(), m.nonce, plain);
  if (!ct) return std::unexpected(ct.error());
  m.encrypted_certificate = std::move(*ct);
  m.payload = std::move(payload);
  return m;
}

std::expected<SenderCertificate, CryptoError> unseal_certificate(const SecretArray<32>& own_identity_secret,
                                                                 std::span<const uint8_t, 32> ephemeral_public,
                                                                 std::span<const uint8_t, 12> nonce,
                                                                 std::span<const uint8_t> encrypted_certificate) {
  auto key = certificate_key(own_identity_secret, ephemeral_public);
  if (!key) return std::unexpected(key.error());
  // A wrong identity secret or an altered certificate, nonce or ephemeral key ends here, before
  // any field is parsed.
  auto plain = prim::aes_gcm::decrypt(key->span(), nonce, encrypted_certificate);
  if (!plain) return std::unexpected(plain.error());
  auto cert = parse_certificate(plain->span());
  if (!cert) return cert;
  // The signature is made over these 64 bytes, identity key first, so the signing side must join
  // them in the same order.
  uint8_t signed_part[64];
  std::memcpy(signed_part, cert->identity_key.data(), 32);
  std::memcpy(signed_part + 32, cert->signing_public_key.data(), 32);
  // Verification refuses any key that is no usable point, so the point is examined only when it
  // fails, to tell a bad key from a bad signature.
  if (!prim::ed25519::verify(cert->signing_public_key, signed_part, cert->signature)) {
    if (!prim::ed25519::is_valid_point(cert->signing_public_key)) {
      return std::unexpected(CryptoError::invalid_sender_certificate("invalid verifying key"));
    }
    return std::unexpected(CryptoError::signature_verification());
  }
  const int64_t now = now_unix_seconds();
  // An expiry of 0 means no limit, and a clock reading of 0 or less skips the test; a negative
  // time would turn into a huge unsigned value. The expiry second itself still passes: with 1000,
  // time 1000 is accepted and 1001 refused.
  if (cert->expires != 0 && now > 0 && static_cast<uint64_t>(now) > cert->expires) {
    return std::unexpected(CryptoError::invalid_sender_certificate("sender certificate has expired"));
  }
  return cert;
}

std::expected<Unsealed, CryptoError> unseal(const SecretArray<32>& own_identity_secret, const SealedSenderMessage& message) {
  auto cert = unseal_certificate(own_identity_secret, message.ephemeral_public, message.nonce,
                                 message.encrypted_certificate);
  if (!cert) return std::unexpected(cert.error());
  return Unsealed{*cert, message.payload};
}

}  // namespace zolv_crypto::sealed_sender
