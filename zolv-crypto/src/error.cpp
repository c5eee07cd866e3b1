/*
 * Turns an error's kind into readable text, appending the stored detail or count for the kinds
 * that carry one.
 */
#include "zolv_crypto/error.hpp"

namespace zolv_crypto::error {

std::string CryptoError::to_string() const {
  // There is no default case, so a compiler can warn when a new kind lacks a text; the return
  // after the switch catches values outside the enumeration.
  switch (kind_) {
    case Kind::EncryptionFailed: return "encryption failed";
    case Kind::DecryptionFailed: return "decryption failed: ciphertext is invalid or has been tampered with";
    case Kind::KeyDerivation: return "key derivation failed: " + detail_;
    case Kind::SignatureVerification: return "signature verification failed";
    case Kind::KemFailed: return "post-quantum KEM operation failed: " + detail_;
    case Kind::CompressionFailed: return "compression failed";
    case Kind::DecompressionFailed: return "decompression failed";
    case Kind::InvalidKeyMaterial: return "invalid key material: " + detail_;
    case Kind::RatchetProtocol: return "ratchet protocol error: " + detail_;
    // The limit comes from the error object itself: a count_ of 2000 ends the text with "(max
    // 2000)".
    case Kind::TooManySkippedMessages: return "too many skipped messages (max " + std::to_string(count_) + ")";
    case Kind::MessageKeyNotFound: return "message key not found";
    case Kind::PasswordHashing: return "password hashing failed: " + detail_;
    case Kind::InvalidSenderCertificate: return "invalid sender certificate: " + detail_;
    case Kind::Serialization: return "serialization error: " + detail_;
  }
  return "unknown crypto error";
}

}  // namespace zolv_crypto::error
