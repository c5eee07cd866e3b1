/*
 * Carries an identity failure as a kind to branch on plus optional detail text, which to_string
 * turns into a message.
 */
#pragma once
#include <cstdint>
#include <string>
#include <utility>

namespace zolv_identity::error {

class IdentityError {
 public:
  enum class Kind : uint8_t {
    KeyGeneration,
    SignatureVerification,
    InvalidKeyMaterial,
    InvalidQrPayload,
    InvalidUsername,
    InvalidProofOfWork,
    CanaryVerification,
    CanaryStale,
  };

  IdentityError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind() const { return kind_; }
  // The reference is valid only while this error lives.
  const std::string& detail() const { return detail_; }
  std::string to_string() const;

  // Compares the detail too, so two errors of one kind can differ.
  friend bool operator==(const IdentityError&, const IdentityError&) = default;

 private:
  Kind kind_;
  std::string detail_;
};

}  // namespace zolv_identity::error

namespace zolv_identity {
using error::IdentityError;
}
