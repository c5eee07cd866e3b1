/*
 * Carries a failure as a kind plus, for some kinds, a text or a number. The constructor is
 * private, so outside code gets new values from the named factories, which fix what payload goes
 * with which kind. The receiver reads it back through kind(), detail() and count(). The text can
 * matter to code too: the ratchet state fuzz target aborts when a failed read has any detail but
 * one exact string.
 */
#pragma once
// The one error type of the crypto library. Values are plain data with a fixed display text.
#include <cstdint>
#include <string>
#include <utility>

namespace zolv_crypto::error {

class CryptoError {
 public:
  // A new kind also needs a factory below, since outside code cannot call the constructor.
  enum class Kind : uint8_t {
    EncryptionFailed,
    DecryptionFailed,
    KeyDerivation,
    SignatureVerification,
    KemFailed,
    CompressionFailed,
    DecompressionFailed,
    InvalidKeyMaterial,
    RatchetProtocol,
    TooManySkippedMessages,
    MessageKeyNotFound,
    PasswordHashing,
    InvalidSenderCertificate,
    Serialization,
  };

  static CryptoError encryption_failed() { return CryptoError(Kind::EncryptionFailed); }
  static CryptoError decryption_failed() { return CryptoError(Kind::DecryptionFailed); }
  static CryptoError key_derivation(std::string d) { return CryptoError(Kind::KeyDerivation, std::move(d)); }
  static CryptoError signature_verification() { return CryptoError(Kind::SignatureVerification); }
  static CryptoError kem_failed(std::string d) { return CryptoError(Kind::KemFailed, std::move(d)); }
  static CryptoError compression_failed() { return CryptoError(Kind::CompressionFailed); }
  static CryptoError decompression_failed() { return CryptoError(Kind::DecompressionFailed); }
  static CryptoError invalid_key_material(std::string d) { return CryptoError(Kind::InvalidKeyMaterial, std::move(d)); }
  static CryptoError ratchet_protocol(std::string d) { return CryptoError(Kind::RatchetProtocol, std::move(d)); }
  // The constructor takes only a kind and a text, so the limit is stored afterwards.
  // too_many_skipped_messages(5) gives count() 5 and an empty detail(); the other factories leave
  // count() at 0.
  static CryptoError too_many_skipped_messages(uint64_t max) {
    CryptoError e(Kind::TooManySkippedMessages);
    e.count_ = max;
    return e;
  }
  static CryptoError message_key_not_found() { return CryptoError(Kind::MessageKeyNotFound); }
  static CryptoError password_hashing(std::string d) { return CryptoError(Kind::PasswordHashing, std::move(d)); }
  static CryptoError invalid_sender_certificate(std::string d) {
    return CryptoError(Kind::InvalidSenderCertificate, std::move(d));
  }
  static CryptoError serialization(std::string d) { return CryptoError(Kind::Serialization, std::move(d)); }

  Kind kind() const { return kind_; }
  // The text payload of the variants that carry one (empty otherwise).
  const std::string& detail() const { return detail_; }
  // The payload of TooManySkippedMessages.
  uint64_t count() const { return count_; }

  std::string to_string() const;

  // Compares kind, text and count together, so kem_failed("a") and kem_failed("b") differ; compare
  // kind() to test for the sort of failure alone.
  friend bool operator==(const CryptoError&, const CryptoError&) = default;

 private:
  explicit CryptoError(Kind k, std::string d = {}) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
  uint64_t count_ = 0;
};

}  // namespace zolv_crypto::error

namespace zolv_crypto {
using error::CryptoError;
}
