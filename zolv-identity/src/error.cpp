/*
 * Turns an identity error into display text by choosing a fixed phrase for its kind and, for most
 * kinds, appending the detail.
 */
#include "zolv_identity/error.hpp"

namespace zolv_identity::error {

std::string IdentityError::to_string() const {
  switch (kind_) {
    case Kind::KeyGeneration: return "key generation failed: " + detail_;
    // Any detail is left out of this message; detail() still returns it.
    case Kind::SignatureVerification: return "signature verification failed";
    case Kind::InvalidKeyMaterial: return "invalid key material: " + detail_;
    case Kind::InvalidQrPayload: return "invalid QR payload: " + detail_;
    case Kind::InvalidUsername: return "invalid username: " + detail_;
    case Kind::InvalidProofOfWork: return "invalid proof of work";
    case Kind::CanaryVerification: return "canary verification failed: " + detail_;
    case Kind::CanaryStale: return "canary is stale: last updated " + detail_;
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return "unknown identity error";
}

}  // namespace zolv_identity::error
