/*
 * Turns an FfiError into one line of text: a prefix picked by kind, then the wrapped error's own
 * text for crypto and identity, or the stored detail for the rest.
 */
#include "zolv_ffi/error.hpp"

namespace zolv_ffi::error {

std::string FfiError::to_string() const {
  switch (kind_) {
    case Kind::Crypto: return "crypto error: " + crypto_->to_string();
    case Kind::Network: return "network error: " + detail_;
    case Kind::Storage: return "storage error: " + detail_;
    case Kind::Identity: return "identity error: " + identity_->to_string();
    case Kind::Serialization: return "serialization error: " + detail_;
    case Kind::NotAvailable: return "not available: " + detail_;
  }
  return "unknown error";
}

}  // namespace zolv_ffi::error
