#pragma once
// The error of the text-message entry points. The network and storage variants carry only the
// display text of the wrapped error, which is all this layer needs of them.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "zolv_crypto/error.hpp"
#include "zolv_identity/error.hpp"

namespace zolv_ffi::error {

class FfiError {
 public:
  enum class Kind : uint8_t { Crypto, Network, Storage, Identity, Serialization, NotAvailable };

  static FfiError crypto(zolv_crypto::CryptoError e) {
    FfiError f(Kind::Crypto);
    f.crypto_ = std::move(e);
    return f;
  }
  static FfiError network(std::string inner_text) { return FfiError(Kind::Network, std::move(inner_text)); }
  static FfiError storage(std::string inner_text) { return FfiError(Kind::Storage, std::move(inner_text)); }
  static FfiError identity(zolv_identity::IdentityError e) {
    FfiError f(Kind::Identity);
    f.identity_ = std::move(e);
    return f;
  }
  static FfiError serialization(std::string detail) { return FfiError(Kind::Serialization, std::move(detail)); }
  static FfiError not_available(std::string detail) { return FfiError(Kind::NotAvailable, std::move(detail)); }

  Kind kind() const { return kind_; }
  // The wrapped crypto error, for Kind::Crypto.
  const zolv_crypto::CryptoError* crypto_error() const { return crypto_ ? &*crypto_ : nullptr; }
  const zolv_identity::IdentityError* identity_error() const { return identity_ ? &*identity_ : nullptr; }
  const std::string& detail() const { return detail_; }

  std::string to_string() const;

  friend bool operator==(const FfiError&, const FfiError&) = default;

 private:
  explicit FfiError(Kind k, std::string d = {}) : kind_(k), detail_(std::move(d)) {}
  Kind kind_;
  std::string detail_;
  std::optional<zolv_crypto::CryptoError> crypto_;
  std::optional<zolv_identity::IdentityError> identity_;
};

}  // namespace zolv_ffi::error

namespace zolv_ffi {
using error::FfiError;
}
