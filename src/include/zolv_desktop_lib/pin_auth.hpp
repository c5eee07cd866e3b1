#pragma once
// The PIN state: salts, verifiers and the attempt record live in the key store; the lock-screen
// mode and the last success in memory. Every verification derives both keys in parallel and
// decides only then, so how long an unlock takes does not tell which PIN was typed.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zolv_crypto/secret.hpp>

#include "zolv_desktop_lib/responses.hpp"

namespace zolv_desktop_lib {

namespace pin_auth {

inline constexpr std::string_view kPinSaltEntry = "zolv_pin_salt";
inline constexpr std::string_view kDuressSaltEntry = "zolv_duress_salt";
inline constexpr std::string_view kPinKeyHashEntry = "zolv_pin_key_hash";
inline constexpr std::string_view kDuressKeyHashEntry = "zolv_duress_key_hash";
// Failure count, wipe threshold and last failure: without it a restart would give unlimited
// guesses.
inline constexpr std::string_view kAttemptsEntry = "zolv_pin_attempts";

using Salt = std::array<uint8_t, 16>;
using Key = zolv_crypto::SecretArray<32>;
using Verifier = zolv_crypto::SecretArray<32>;
// A PIN as typed: a copy of its UTF-8 bytes that wipes itself.
using PinText = zolv_crypto::SecretBytes;

// Argon2id (version 0x13) cost. The verifiers on disk were made with the production cost, so it
// never changes for a real profile.
struct KdfParams {
  uint32_t memory_kib;
  uint32_t passes;
  uint32_t lanes;
  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};
inline constexpr KdfParams kProductionKdf{262144, 4, 2};  // 256 MiB, 4 passes, 2 lanes
// Tests only (zolv-headless --test-kdf): the same algorithm at a cost a test can pay often.
inline constexpr KdfParams kTestKdf{64, 1, 2};

// The cost in force; set once at start-up, before the state is made.
KdfParams kdf_params();
void set_kdf_params(KdfParams params);

// The 32-byte key, or "PIN derivation failed: {}" (for example when the working memory cannot be
// allocated). Blocks for the whole derivation.
std::expected<Key, std::string> derive_key(std::span<const uint8_t> pin, const Salt& salt, const KdfParams& params);
// Plain BLAKE3 of the derived key.
Verifier verifier_of(const Key& key);

// A verifier entry: the 32 bytes alone when made at the production cost (as every verifier was
// before the cost was recorded), else followed by the cost (memory, passes, lanes: 4 bytes each,
// big-endian). A verifier made at another cost than the one in force cannot be checked.
struct StoredVerifier {
  Verifier verifier;
  KdfParams cost = kProductionKdf;
};
inline constexpr std::size_t kVerifierSize = 32;
inline constexpr std::size_t kVerifierWithCostSize = 44;
std::vector<uint8_t> encode_verifier(const Verifier& verifier, const KdfParams& cost);
std::optional<StoredVerifier> decode_verifier(std::span<const uint8_t> bytes);

// Empty, one repeated byte, a run of 4+ bytes rising or falling by 1, or a listed common PIN.
bool is_weak_pin(std::string_view pin);

// Lockout after `failed_attempts` wrong PINs, in seconds (0 = none).
uint64_t lockout_secs(uint32_t failed_attempts);

// What kAttemptsEntry holds: 17 bytes, big-endian: count (4), threshold (4), a flag (1) and the
// last failure in Unix ms (8, meaningful when the flag is 1).
struct AttemptRecord {
  uint32_t failed_attempts = 0;
  uint32_t max_attempts_before_wipe = 0;
  std::optional<int64_t> last_failed_ms;
  friend bool operator==(const AttemptRecord&, const AttemptRecord&) = default;
};
inline constexpr std::size_t kAttemptRecordSize = 17;
std::vector<uint8_t> encode_attempts(const AttemptRecord& record);
std::optional<AttemptRecord> decode_attempts(std::span<const uint8_t> bytes);

// Derivations started in this process (tests compare counts).
uint64_t derivation_count();

namespace testing {
// While alive, every derivation fails inside libargon2 as an allocation failure would.
class ScopedFailingDerivation {
 public:
  ScopedFailingDerivation();
  ~ScopedFailingDerivation();
  ScopedFailingDerivation(const ScopedFailingDerivation&) = delete;
  ScopedFailingDerivation& operator=(const ScopedFailingDerivation&) = delete;
};
}  // namespace testing

}  // namespace pin_auth

struct LockMode {
  enum class Kind { EveryLaunch, AfterIdle, Never };
  Kind kind = Kind::EveryLaunch;
  uint32_t idle_minutes = 0;  // AfterIdle only
  friend bool operator==(const LockMode&, const LockMode&) = default;
};

// Time as the PIN state reads it: wall-clock Unix ms for lockouts (they outlive the process) and
// a monotonic reading for the idle lock.
class PinClock {
 public:
  virtual ~PinClock() = default;
  virtual int64_t unix_millis() const = 0;
  virtual std::chrono::steady_clock::time_point monotonic() const = 0;
};
// The application's injectable wall clock, and std::chrono::steady_clock (or the injected clock,
// when one is in force).
const PinClock& system_pin_clock();

struct PinResult {
  enum class Kind { Success, Duress, WrongPin, LockedOut, WipeTriggered };
  Kind kind = Kind::WrongPin;
  uint64_t remaining_secs = 0;      // LockedOut
  std::optional<pin_auth::Key> key;  // Success and Duress
};

// Every operation but create() runs while the caller holds the pin_auth lock, and may block
// (key-store files, derivations): callers run it on the blocking pool. `memory_only` (the decoy)
// changes the state in memory and writes nothing to the key store.
class PinAuth {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Reads the entries; makes and stores a salt only when its entry is missing. An entry that
  // exists but cannot be read leaves the state closed (storage_error) until a later read works.
  static PinAuth create();

  // Re-reads the entries while the state is closed.
  void refresh();

  // Errors: "PIN storage unavailable: {}", "PIN storage failed: {}", "PIN derivation failed: {}",
  // and for the duress PIN "Duress PIN cannot be the same as your real PIN". On error nothing
  // changes.
  std::expected<pin_auth::Key, std::string> setup_pin(const pin_auth::PinText& pin, bool memory_only);
  std::expected<pin_auth::Key, std::string> setup_duress_pin(const pin_auth::PinText& pin, bool memory_only);
  std::expected<void, std::string> set_wipe_threshold(uint32_t max_attempts, bool memory_only);
  // Errors: "PIN storage unavailable: {}" (also for a verifier made at another cost than the one
  // in force), "PIN derivation failed: {}" (nothing counted).
  std::expected<PinResult, std::string> verify_pin(const pin_auth::PinText& pin);

  // True while the state is closed.
  bool is_pin_configured() const;
  bool should_show_lock() const;
  LockoutState lockout_state() const;
  // Remaining lockout in whole seconds, rounded down; nullopt when no lockout applies.
  std::optional<uint64_t> lockout_remaining() const;

  LockMode lock_mode;
  std::optional<int64_t> last_failed_attempt;  // Unix ms
  std::optional<TimePoint> last_verified;
  pin_auth::Salt pin_salt{};
  pin_auth::Salt duress_salt{};
  uint32_t failed_attempts = 0;
  uint32_t max_attempts_before_wipe = 0;  // 0 = never
  std::optional<pin_auth::Verifier> pin_key_hash;
  std::optional<pin_auth::Verifier> duress_key_hash;
  // The cost each verifier was made with.
  pin_auth::KdfParams pin_key_cost = pin_auth::kProductionKdf;
  pin_auth::KdfParams duress_key_cost = pin_auth::kProductionKdf;
  // Set while an entry exists but cannot be read: "PIN storage unavailable: {}".
  std::optional<std::string> storage_error;
  // The threshold as last stored (a threshold set during the decoy stays off the disk).
  uint32_t stored_max_attempts = 0;
  const PinClock* clock = &system_pin_clock();

  // After panic mode: no PIN is set up, and nothing is read from or written to the key store (its
  // entries went with the data folder) until a PIN is set up again.
  void forget();
  bool wiped = false;

  // A duress PIN is set up: read from its verifier, so the two cannot disagree.
  bool has_duress() const { return duress_key_hash.has_value(); }

 private:
  // Loads every entry; false (with storage_error set) when one cannot be read.
  bool load();
  // "PIN storage unavailable: ..." when a verifier in use was made at another cost.
  std::optional<std::string> cost_mismatch(bool duress_too) const;
  std::expected<void, std::string> store_attempts(uint32_t threshold);
  // The attempt record the key store holds, as read or last written: the same record is not
  // written again.
  std::optional<pin_auth::AttemptRecord> stored_attempts_;
};

}  // namespace zolv_desktop_lib
