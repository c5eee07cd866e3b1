#pragma once
// The PIN state: salts and verifiers of the PIN and the duress PIN (kept in the key store), the
// failure count, the wipe threshold, the attempt times and the lock-screen mode (in memory only).
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <zolv_crypto/secret.hpp>

namespace zolv_desktop_lib {

namespace pin_auth {

inline constexpr std::string_view kPinSaltEntry = "zolv_pin_salt";
inline constexpr std::string_view kDuressSaltEntry = "zolv_duress_salt";
inline constexpr std::string_view kPinKeyHashEntry = "zolv_pin_key_hash";
inline constexpr std::string_view kDuressKeyHashEntry = "zolv_duress_key_hash";

using Salt = std::array<uint8_t, 16>;

// The stored 16-byte salt. A new random salt is made and stored only when the entry is missing;
// an entry that exists but cannot be read or has another length gives nullopt (a new salt would
// make the PIN stored under the old one unverifiable for good).
std::optional<Salt> load_or_generate_salt(std::string_view entry_name);

}  // namespace pin_auth

struct LockMode {
  enum class Kind { EveryLaunch, AfterIdle, Never };
  Kind kind = Kind::EveryLaunch;
  uint32_t idle_minutes = 0;  // AfterIdle only
  friend bool operator==(const LockMode&, const LockMode&) = default;
};

class PinAuth {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Reads (or, when missing, creates) the two salts and reads the two verifiers. Never fails.
  static PinAuth create();

  LockMode lock_mode;
  std::optional<TimePoint> last_failed_attempt;
  std::optional<TimePoint> last_verified;
  // Absent when the stored salt exists but cannot be read: PIN set-up and verification must then
  // refuse (the state fails closed) instead of working with a salt that is not the stored one.
  std::optional<pin_auth::Salt> pin_salt;
  std::optional<pin_auth::Salt> duress_salt;
  uint32_t failed_attempts = 0;
  uint32_t max_attempts_before_wipe = 0;  // 0 = never
  std::optional<zolv_crypto::SecretArray<32>> pin_key_hash;
  std::optional<zolv_crypto::SecretArray<32>> duress_key_hash;

  // A duress PIN is set up: read from its verifier, so the two cannot disagree.
  bool has_duress() const { return duress_key_hash.has_value(); }
  // Both salts are known.
  bool salts_available() const { return pin_salt.has_value() && duress_salt.has_value(); }
};

}  // namespace zolv_desktop_lib
