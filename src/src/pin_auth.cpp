#include "zolv_desktop_lib/pin_auth.hpp"

#include <zolv_crypto/random.hpp>

#include "zolv_desktop_lib/keystore.hpp"
#include "zolv_desktop_lib/logging.hpp"

namespace zolv_desktop_lib {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger("zolv_desktop_lib::pin_auth"); }

std::optional<zolv_crypto::SecretArray<32>> load_verifier(std::string_view entry) {
  auto stored = keystore::retrieve_key(entry);
  if (!stored || stored->size() != 32) return std::nullopt;
  return zolv_crypto::SecretArray<32>(std::span<const uint8_t, 32>(stored->data(), 32));
}

}  // namespace

namespace pin_auth {

std::optional<Salt> load_or_generate_salt(std::string_view entry_name) {
  auto stored = keystore::retrieve_key(entry_name);
  if (stored && stored->size() == 16) {
    Salt salt{};
    std::copy(stored->data(), stored->data() + 16, salt.begin());
    return salt;
  }
  if (stored || !keystore::entry_missing(entry_name)) {
    log()->warn("[ZOLV] Stored salt {} cannot be used; PIN checks stay closed", entry_name);
    return std::nullopt;
  }
  Salt salt{};
  zolv_crypto::random_bytes(salt);
  (void)keystore::store_key(entry_name, salt);  // a failed write is ignored
  log()->info("[ZOLV] Generated new salt for {}", entry_name);
  return salt;
}

}  // namespace pin_auth

PinAuth PinAuth::create() {
  PinAuth p;
  p.pin_salt = pin_auth::load_or_generate_salt(pin_auth::kPinSaltEntry);
  p.duress_salt = pin_auth::load_or_generate_salt(pin_auth::kDuressSaltEntry);
  p.pin_key_hash = load_verifier(pin_auth::kPinKeyHashEntry);
  p.duress_key_hash = load_verifier(pin_auth::kDuressKeyHashEntry);
  return p;
}

}  // namespace zolv_desktop_lib
