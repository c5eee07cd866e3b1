/*
 * Turns a typed PIN into a key with Argon2id and keeps the lock state around it: a real and a
 * duress PIN, the failed attempts, the lockout and the auto-wipe signal. Each PIN has its own
 * salt, and what the key store holds is a hash of the derived key, the verifier, not the key.
 * PinAuth::load fills the state from five entries; set-up writes salt, then verifier, then memory;
 * verify_pin derives under both salts, compares and stores the counters. While storage_error is
 * set, set-up and checks refuse to work. With memory_only a change stays in memory.
 */
#include "zolv_desktop_lib/pin_auth.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <system_error>
#include <thread>

#include <argon2.h>
#include <blake3.h>
#include <fmt/format.h>
#include <sodium.h>
#include <zolv_crypto/clock.hpp>
#include <zolv_crypto/random.hpp>

#include "zolv_desktop_lib/keystore.hpp"
#include "zolv_desktop_lib/logging.hpp"

namespace zolv_desktop_lib {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger(logging::kDesktopPinAuth); }

// The process-wide cost, read through kdf_params. It starts at the production values; a verifier
// made at other values is stored together with its cost, see encode_verifier.
std::atomic<uint32_t> g_memory_kib{pin_auth::kProductionKdf.memory_kib};
std::atomic<uint32_t> g_passes{pin_auth::kProductionKdf.passes};
std::atomic<uint32_t> g_lanes{pin_auth::kProductionKdf.lanes};
std::atomic<uint64_t> g_derivations{0};
// A count, not a flag, so that nested ScopedFailingDerivation objects work: derivations fail until
// the last one is gone.
std::atomic<int> g_failing{0};

// libargon2 judges the allocation by the pointer and ignores the return value, so the null alone
// makes argon2id_ctx report an allocation error.
int refuse_allocation(uint8_t** memory, size_t) {
  *memory = nullptr;
  return 0;
}
// libargon2 rejects a context that has an allocate callback but no free callback, so this has to
// exist although there is nothing to release.
void free_nothing(uint8_t*, size_t) {}

// Wall time dates the failed attempts, which are stored and must keep their meaning after a
// restart. Monotonic time only measures idleness within one run.
class SystemPinClock final : public PinClock {
 public:
  int64_t unix_millis() const override { return zolv_crypto::now_unix_millis(); }
  // A clock set by a test driver runs the idle lock too; the system's wall clock never does (it
  // may be set back).
  std::chrono::steady_clock::time_point monotonic() const override {
    // Compared by address: only a replaced clock differs from system_clock(). Its milliseconds are
    // then used as a steady_clock time point, which is enough because should_show_lock only takes
    // differences.
    const zolv_crypto::Clock& clock = zolv_crypto::current_clock();
    if (&clock == &zolv_crypto::system_clock()) return std::chrono::steady_clock::now();
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock.now_unix_millis()));
  }
};

std::string unavailable(const std::string& cause) { return "PIN storage unavailable: " + cause; }
std::string storage_failed(const std::string& cause) { return "PIN storage failed: " + cause; }

// One key-store entry as read: its bytes, absent (no file), or the reason it cannot be used.
struct EntryRead {
  std::optional<zolv_crypto::SecretBytes> bytes;
  std::optional<std::string> error;
};

// Accepts expected_size, or other_size when that is not 0; the verifiers use it because they come
// with or without a cost. A wrong size is an error, not an absent entry.
EntryRead read_entry(std::string_view name, std::size_t expected_size, std::size_t other_size = 0) {
  auto stored = keystore::retrieve_key(name);
  if (stored) {
    if (stored->size() != expected_size && (other_size == 0 || stored->size() != other_size)) {
      return {std::nullopt, fmt::format("{} holds {} bytes instead of {}", name, stored->size(), expected_size)};
    }
    return {std::move(*stored), std::nullopt};
  }
  // Only a missing entry leaves both fields empty, which load takes as "not set up". One that is
  // there but cannot be read must stay an error, or a configured PIN would look absent.
  if (keystore::entry_missing(name)) return {};
  return {std::nullopt, stored.error()};
}

// Both keys at once, on two threads: the PIN and the duress derivation take the same time
// whichever PIN was typed.
std::expected<std::pair<pin_auth::Key, pin_auth::Key>, std::string> derive_pair(const pin_auth::PinText& pin,
                                                                               const pin_auth::Salt& first,
                                                                               const pin_auth::Salt& second) {
  // Read once, so both derivations run at the same cost even if set_kdf_params is called
  // meanwhile.
  const auto params = pin_auth::kdf_params();
  std::optional<std::expected<pin_auth::Key, std::string>> other;
  std::thread worker;
  try {
    worker = std::thread([&] { other.emplace(pin_auth::derive_key(pin.span(), second, params)); });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("PIN derivation failed: ") + e.what());
  }
  auto mine = pin_auth::derive_key(pin.span(), first, params);
  // Joined before either result is looked at: the worker writes `other` and uses this function's
  // references, and destroying a thread that is still joinable would end the process.
  worker.join();
  if (!mine) return std::unexpected(mine.error());
  if (!*other) return std::unexpected(other->error());
  return std::pair<pin_auth::Key, pin_auth::Key>(std::move(*mine), std::move(**other));
}

bool matches(const std::optional<pin_auth::Verifier>& stored, const pin_auth::Verifier& candidate) {
  // Compared in full, in constant time, against a stand-in when nothing is stored.
  const pin_auth::Verifier none;
  const bool equal = stored ? (*stored == candidate) : (none == candidate);
  return stored.has_value() && equal;
}

}  // namespace

namespace pin_auth {

KdfParams kdf_params() {
  return KdfParams{g_memory_kib.load(), g_passes.load(), g_lanes.load()};
}

void set_kdf_params(KdfParams params) {
  g_memory_kib.store(params.memory_kib);
  g_passes.store(params.passes);
  g_lanes.store(params.lanes);
}

// Fills a libargon2 context by hand instead of using the one-call helpers, because only the
// context takes allocation callbacks. The same PIN, salt and cost give the same key. Values
// libargon2 does not accept, such as too little memory for the lanes, come back as an error text.
std::expected<Key, std::string> derive_key(std::span<const uint8_t> pin, const Salt& salt, const KdfParams& params) {
  g_derivations.fetch_add(1);
  // The context holds lengths in 32 bits; without this check the cast below would cut a longer
  // input short.
  if (pin.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(std::string("PIN derivation failed: ") + argon2_error_message(ARGON2_PWD_TOO_LONG));
  }
  Key key;
  argon2_context ctx{};
  ctx.out = key.data();
  ctx.outlen = static_cast<uint32_t>(key.size());
  // libargon2 takes non-const pointers but only reads them (no clear flags are set).
  ctx.pwd = pin.empty() ? nullptr : const_cast<uint8_t*>(pin.data());
  ctx.pwdlen = static_cast<uint32_t>(pin.size());
  ctx.salt = const_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = params.passes;
  ctx.m_cost = params.memory_kib;
  ctx.lanes = params.lanes;
  // One thread per lane. The lane count is part of what Argon2 hashes, the thread count only
  // affects speed.
  ctx.threads = params.lanes;
  ctx.version = ARGON2_VERSION_13;
  if (g_failing.load() > 0) {
    ctx.allocate_cbk = refuse_allocation;
    ctx.free_cbk = free_nothing;
  }
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2id_ctx(&ctx);
  if (rc != ARGON2_OK) return std::unexpected(std::string("PIN derivation failed: ") + argon2_error_message(rc));
  return key;
}

// Hashes the key with BLAKE3. The verifier can be compared and stored without giving the key back,
// so the key itself need not be kept.
Verifier verifier_of(const Key& key) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, key.data(), key.size());
  Verifier v;
  blake3_hasher_finalize(&h, v.data(), v.size());
  // The hasher's state still carries key material, so it is cleared before the stack frame goes.
  sodium_memzero(&h, sizeof h);
  return v;
}

// Weak means empty, one repeated byte, a run of four or more bytes stepping by one, or a listed
// PIN. A single character counts as repeated. "2345" and "8765" are runs; "7890" is not, since '0'
// does not follow '9' in byte order.
bool is_weak_pin(std::string_view pin) {
  if (pin.empty()) return true;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(pin[i]); };
  bool all_equal = true, rising = true, falling = true;
  for (std::size_t i = 1; i < pin.size(); ++i) {
    all_equal = all_equal && byte(i) == byte(0);
    rising = rising && byte(i) == byte(i - 1) + 1;
    falling = falling && byte(i) + 1 == byte(i - 1);
  }
  if (all_equal) return true;
  if (pin.size() >= 4 && (rising || falling)) return true;
  // Compared as whole strings, so "123123" is refused here but "1231234" is not.
  static constexpr std::string_view kCommon[] = {
      "1234",   "0000",   "1111",   "123456789", "987654321", "000000", "111111", "222222", "333333", "444444",
      "555555", "666666", "777777", "888888",    "999999",    "123456", "654321", "123123", "112233", "121212",
      "696969", "420420"};
  return std::find(std::begin(kCommon), std::end(kCommon), pin) != std::end(kCommon);
}

// Seconds to wait after this many failures: none up to 3, then 30 at 4, 300 at 5, 900 at 6 and 7,
// 1800 at 8 and 9, and 3600 from 10 on.
uint64_t lockout_secs(uint32_t failed_attempts) {
  if (failed_attempts < 4) return 0;
  if (failed_attempts == 4) return 30;
  if (failed_attempts == 5) return 300;
  if (failed_attempts <= 7) return 900;
  if (failed_attempts <= 9) return 1800;
  return 3600;
}

// Layout, big-endian: failures (4 bytes), threshold (4), a flag telling whether a time follows
// (1), the time in milliseconds (8), 17 bytes in all. 258 failures start the record with 00 00 01
// 02. Without a time the last 8 bytes are zero and the flag tells that apart from a real time of
// 0.
std::vector<uint8_t> encode_attempts(const AttemptRecord& record) {
  std::vector<uint8_t> out;
  out.reserve(kAttemptRecordSize);
  const auto put = [&](uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(record.failed_attempts, 4);
  put(record.max_attempts_before_wipe, 4);
  put(record.last_failed_ms ? 1 : 0, 1);
  put(static_cast<uint64_t>(record.last_failed_ms.value_or(0)), 8);
  return out;
}

std::optional<AttemptRecord> decode_attempts(std::span<const uint8_t> bytes) {
  // The size is tested first, so bytes[8] is there to be read. A flag other than 0 or 1 makes the
  // record malformed, which load reports as a storage error.
  if (bytes.size() != kAttemptRecordSize || bytes[8] > 1) return std::nullopt;
  const auto get = [&](std::size_t at, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
    return v;
  };
  AttemptRecord r;
  r.failed_attempts = static_cast<uint32_t>(get(0, 4));
  r.max_attempts_before_wipe = static_cast<uint32_t>(get(4, 4));
  if (bytes[8] == 1) r.last_failed_ms = static_cast<int64_t>(get(9, 8));
  return r;
}

// At the production cost only the 32 verifier bytes are written; otherwise memory, passes and
// lanes follow as 4 big-endian bytes each, so 3 passes become 00 00 00 03 at offset 36. Changing
// kProductionKdf changes how stored verifiers without a cost are read.
std::vector<uint8_t> encode_verifier(const Verifier& verifier, const KdfParams& cost) {
  std::vector<uint8_t> out(verifier.span().begin(), verifier.span().end());
  if (cost == kProductionKdf) return out;
  for (uint32_t v : {cost.memory_kib, cost.passes, cost.lanes}) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}

// The length alone tells the two forms apart: the short one is given the production cost, the long
// one has its cost at offsets 32, 36 and 40.
std::optional<StoredVerifier> decode_verifier(std::span<const uint8_t> bytes) {
  if (bytes.size() != kVerifierSize && bytes.size() != kVerifierWithCostSize) return std::nullopt;
  StoredVerifier out{Verifier(bytes.first<32>()), kProductionKdf};
  if (bytes.size() == kVerifierWithCostSize) {
    const auto get = [&](std::size_t at) {
      uint32_t v = 0;
      for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | bytes[at + i];
      return v;
    };
    out.cost = KdfParams{get(32), get(36), get(40)};
  }
  return out;
}

uint64_t derivation_count() { return g_derivations.load(); }

namespace testing {
ScopedFailingDerivation::ScopedFailingDerivation() { g_failing.fetch_add(1); }
ScopedFailingDerivation::~ScopedFailingDerivation() { g_failing.fetch_sub(1); }
}  // namespace testing

}  // namespace pin_auth

// One shared instance, created on first use and alive until the program ends, so callers may keep
// a reference or pointer to it.
const PinClock& system_pin_clock() {
  static const SystemPinClock clock;
  return clock;
}

// A failed load is not reported here; it shows in storage_error, and refresh tries again.
PinAuth PinAuth::create() {
  PinAuth p;
  p.load();
  return p;
}

// Returns false and sets storage_error if any entry is unreadable or malformed. Absent entries are
// normal: a missing salt is made anew, a missing verifier means no such PIN, and a missing attempt
// record counts as the default one.
bool PinAuth::load() {
  using namespace pin_auth;
  // Everything is read before anything is taken over, so a failed read changes nothing.
  EntryRead salt_reads[2] = {read_entry(kPinSaltEntry, 16), read_entry(kDuressSaltEntry, 16)};
  EntryRead pin_verifier = read_entry(kPinKeyHashEntry, kVerifierSize, kVerifierWithCostSize);
  EntryRead duress_verifier = read_entry(kDuressKeyHashEntry, kVerifierSize, kVerifierWithCostSize);
  EntryRead attempts = read_entry(kAttemptsEntry, kAttemptRecordSize);
  std::optional<AttemptRecord> record;
  if (attempts.bytes) {
    record = decode_attempts(attempts.bytes->span());
    if (!record) attempts.error = fmt::format("{} is malformed", kAttemptsEntry);
  }
  for (const EntryRead* r : {&salt_reads[0], &salt_reads[1], &pin_verifier, &duress_verifier, &attempts}) {
    if (r->error) {
      storage_error = unavailable(*r->error);
      log()->warn("[ZOLV] PIN storage cannot be read; PIN checks stay closed");
      return false;
    }
  }

  const std::string_view salt_names[2] = {kPinSaltEntry, kDuressSaltEntry};
  Salt* salts[2] = {&pin_salt, &duress_salt};
  for (int i = 0; i < 2; ++i) {
    if (salt_reads[i].bytes) {
      std::copy_n(salt_reads[i].bytes->data(), 16, salts[i]->begin());
      continue;
    }
    // Missing: a new salt. Until it is stored no set-up uses it (each set-up stores its salt
    // before its verifier).
    zolv_crypto::random_bytes(*salts[i]);
    if (auto w = keystore::store_key(salt_names[i], *salts[i]); w) {
      log()->info("[ZOLV] Generated new salt for {}", salt_names[i]);
    } else {
      log()->warn("[ZOLV] New salt for {} could not be stored: {}", salt_names[i], w.error());
    }
  }
  const auto verifier = [](const EntryRead& r) -> std::optional<StoredVerifier> {
    if (!r.bytes) return std::nullopt;
    return decode_verifier(r.bytes->span());  // the size was checked on reading
  };
  const auto pin_stored = verifier(pin_verifier), duress_stored = verifier(duress_verifier);
  pin_key_hash.reset();
  duress_key_hash.reset();
  if (pin_stored) {
    pin_key_hash = pin_stored->verifier;
    pin_key_cost = pin_stored->cost;
  }
  if (duress_stored) {
    duress_key_hash = duress_stored->verifier;
    duress_key_cost = duress_stored->cost;
  }
  const AttemptRecord a = record.value_or(AttemptRecord{});
  failed_attempts = a.failed_attempts;
  max_attempts_before_wipe = a.max_attempts_before_wipe;
  stored_max_attempts = a.max_attempts_before_wipe;
  last_failed_attempt = a.last_failed_ms;
  // Stays empty when no record was stored, so that the first store_attempts writes one even if all
  // its values are defaults.
  stored_attempts_ = record;
  storage_error.reset();
  return true;
}

// Drops the state in memory and touches no stored entry. Setting `wiped` keeps verify_pin from
// writing attempts until a set-up that is not memory_only clears it.
void PinAuth::forget() {
  pin_key_hash.reset();
  duress_key_hash.reset();
  zolv_crypto::random_bytes(pin_salt);  // kept in memory; stored by the next set-up
  zolv_crypto::random_bytes(duress_salt);
  failed_attempts = 0;
  max_attempts_before_wipe = 0;
  stored_max_attempts = 0;
  stored_attempts_.reset();
  last_failed_attempt.reset();
  last_verified.reset();
  storage_error.reset();
  wiped = true;
}

// Retries the load only after a failed one; otherwise memory is the current state and may hold
// memory_only changes that a reload would lose.
void PinAuth::refresh() {
  if (storage_error) load();
}

// The threshold is passed in because the one in force may be a memory_only value. Writing is
// skipped when the record equals the last one stored; after a failed write stored_attempts_ is
// unchanged, so the next call tries again.
std::expected<void, std::string> PinAuth::store_attempts(uint32_t threshold) {
  const pin_auth::AttemptRecord record{failed_attempts, threshold, last_failed_attempt};
  if (stored_attempts_ == record) return {};
  if (auto w = keystore::store_key(pin_auth::kAttemptsEntry, pin_auth::encode_attempts(record)); !w) {
    return std::unexpected(w.error());
  }
  stored_attempts_ = record;
  return {};
}

// Returns the derived key to the caller and keeps only its verifier. Members change after every
// step has succeeded, so a failure leaves the previous PIN in force in memory.
std::expected<pin_auth::Key, std::string> PinAuth::setup_pin(const pin_auth::PinText& pin, bool memory_only) {
  refresh();
  if (storage_error) return std::unexpected(*storage_error);
  // The salt is written while the key is derived (its flush to the disk need not wait for the
  // derivation, nor the other way round); the verifier only once both are done.
  const auto cost = pin_auth::kdf_params();
  std::optional<std::expected<pin_auth::Key, std::string>> key;
  std::expected<void, std::string> salt_stored;
  {
    // The jthread joins at the end of this block; only after that may `key` be read. If no thread
    // can be started, the key is derived here before the salt is written.
    std::jthread deriving;
    try {
      deriving = std::jthread([&] { key.emplace(pin_auth::derive_key(pin.span(), pin_salt, cost)); });
    } catch (const std::system_error&) {
      key.emplace(pin_auth::derive_key(pin.span(), pin_salt, cost));
    }
    if (!memory_only) salt_stored = keystore::store_key(pin_auth::kPinSaltEntry, pin_salt);
  }
  if (!salt_stored) return std::unexpected(storage_failed(salt_stored.error()));
  if (!*key) return std::unexpected(key->error());
  const auto verifier = pin_auth::verifier_of(**key);
  if (!memory_only) {
    if (auto w = keystore::store_key(pin_auth::kPinKeyHashEntry, pin_auth::encode_verifier(verifier, cost)); !w) {
      return std::unexpected(storage_failed(w.error()));
    }
  }
  pin_key_hash = verifier;
  pin_key_cost = cost;
  if (!memory_only) wiped = false;
  log()->info("[ZOLV] Authentication configured");
  return std::move(**key);
}

// Like setup_pin, but for a stored set-up it first makes sure the new PIN differs from the real
// one. Only verifiers are kept, so the only way to tell is to derive the new PIN under the real
// PIN's salt too.
std::expected<pin_auth::Key, std::string> PinAuth::setup_duress_pin(const pin_auth::PinText& pin, bool memory_only) {
  refresh();
  if (storage_error) return std::unexpected(*storage_error);
  if (!memory_only) {
    if (auto w = keystore::store_key(pin_auth::kDuressSaltEntry, duress_salt); !w) {
      return std::unexpected(storage_failed(w.error()));
    }
  }
  std::optional<pin_auth::Key> key;
  // In the decoy the comparison is skipped: it would answer guesses at the real PIN with no
  // lockout.
  if (pin_key_hash && !memory_only) {
    // A real verifier made at another cost would never equal the candidate, and an identical PIN
    // would slip through. The duress verifier's own cost does not matter, as it is about to be
    // replaced.
    if (auto e = cost_mismatch(false)) return std::unexpected(*e);
    auto both = derive_pair(pin, duress_salt, pin_salt);
    if (!both) return std::unexpected(both.error());
    if (*pin_key_hash == pin_auth::verifier_of(both->second)) {
      return std::unexpected(std::string("Duress PIN cannot be the same as your real PIN"));
    }
    key.emplace(std::move(both->first));
  } else {
    auto k = pin_auth::derive_key(pin.span(), duress_salt, pin_auth::kdf_params());
    if (!k) return std::unexpected(k.error());
    key.emplace(std::move(*k));
  }
  const auto cost = pin_auth::kdf_params();
  const auto verifier = pin_auth::verifier_of(*key);
  if (!memory_only) {
    if (auto w = keystore::store_key(pin_auth::kDuressKeyHashEntry, pin_auth::encode_verifier(verifier, cost)); !w) {
      return std::unexpected(storage_failed(w.error()));
    }
  }
  duress_key_hash = verifier;
  duress_key_cost = cost;
  if (!memory_only) wiped = false;
  log()->info("[ZOLV] Secondary authentication configured");
  return std::move(*key);
}

// Writes the threshold with the current failure count, and changes memory only once that worked. A
// memory_only value leaves stored_max_attempts alone, so verify_pin keeps writing the old
// threshold to the store.
std::expected<void, std::string> PinAuth::set_wipe_threshold(uint32_t max_attempts, bool memory_only) {
  refresh();
  if (storage_error) return std::unexpected(*storage_error);
  if (!memory_only) {
    if (auto w = store_attempts(max_attempts); !w) return std::unexpected(storage_failed(w.error()));
    stored_max_attempts = max_attempts;
  }
  max_attempts_before_wipe = max_attempts;
  return {};
}

// Whole seconds left, or nothing when no lockout applies. With 5 failures the wait is 300 s;
// 120,500 ms after the last one, (300000 - 120500) / 1000 gives 179.
std::optional<uint64_t> PinAuth::lockout_remaining() const {
  const uint64_t length = pin_auth::lockout_secs(failed_attempts);
  if (length == 0 || !last_failed_attempt) return std::nullopt;
  // A clock that reads before the stored failure counts as no time elapsed.
  const int64_t now = clock->unix_millis();
  const uint64_t elapsed_ms = now > *last_failed_attempt ? static_cast<uint64_t>(now - *last_failed_attempt) : 0;
  if (elapsed_ms / 1000 >= length) return std::nullopt;
  return (length * 1000 - elapsed_ms) / 1000;
}

// Reports the outcome but does not wipe: WipeTriggered leaves that to the caller. Storage errors,
// a lockout, a cost mismatch and a failed derivation all return before the counter is touched, so
// only a completed comparison counts as an attempt.
std::expected<PinResult, std::string> PinAuth::verify_pin(const pin_auth::PinText& pin) {
  refresh();
  if (storage_error) return std::unexpected(*storage_error);
  if (const auto remaining = lockout_remaining()) {
    return PinResult{PinResult::Kind::LockedOut, *remaining, std::nullopt};
  }
  // A verifier made at another cost can never match: counting that as a wrong PIN would lock
  // out, and wipe, a user who typed the right one.
  if (auto e = cost_mismatch(true)) return std::unexpected(*e);

  auto keys = derive_pair(pin, pin_salt, duress_salt);
  if (!keys) return std::unexpected(keys.error());
  const bool real = matches(pin_key_hash, pin_auth::verifier_of(keys->first));
  const bool duress = matches(duress_key_hash, pin_auth::verifier_of(keys->second));

  PinResult result;
  if (real || duress) {
    // last_failed_attempt may stay as it is: with no failures lockout_secs is 0 and the time is
    // not looked at.
    failed_attempts = 0;
    last_verified = clock->monotonic();
    log()->info("[ZOLV] PIN verified");
    // If both verifiers match, the real PIN wins, here and in the key handed out.
    result.kind = real ? PinResult::Kind::Success : PinResult::Kind::Duress;
    result.key.emplace(real ? keys->first : keys->second);
  } else {
    // Stops at the maximum; wrapping to 0 would lift the lockout.
    if (failed_attempts < std::numeric_limits<uint32_t>::max()) ++failed_attempts;
    last_failed_attempt = clock->unix_millis();
    const std::string limit = max_attempts_before_wipe == 0 ? "∞" : std::to_string(max_attempts_before_wipe);
    log()->warn("[ZOLV] Wrong PIN attempt #{}/{}", failed_attempts, limit);
    result.kind = PinResult::Kind::WrongPin;
    // A threshold of 0 turns the wipe off. With 10, the tenth wrong PIN in a row triggers it.
    if (max_attempts_before_wipe != 0 && failed_attempts >= max_attempts_before_wipe) {
      log()->error("[ZOLV] Auto-wipe triggered after {} failed attempts", failed_attempts);
      result.kind = PinResult::Kind::WipeTriggered;
    }
  }
  // Stored before answering (a wipe that follows deletes it with everything else). The
  // threshold written is the stored one: one set in the decoy stays in memory. After a wipe
  // nothing is stored: it would bring the data folder back.
  if (wiped) return result;
  if (auto w = store_attempts(stored_max_attempts); !w) {
    log()->warn("[ZOLV] Failed to store PIN attempts: {}", w.error());
  }
  return result;
}

std::optional<std::string> PinAuth::cost_mismatch(bool duress_too) const {
  const auto cost = pin_auth::kdf_params();
  const auto text = [](std::string_view entry) {
    return unavailable(fmt::format("{} was made with another key-derivation cost", entry));
  };
  if (pin_key_hash && pin_key_cost != cost) return text(pin_auth::kPinKeyHashEntry);
  if (duress_too && duress_key_hash && duress_key_cost != cost) return text(pin_auth::kDuressKeyHashEntry);
  return std::nullopt;
}

// An unreadable store counts as configured, so a read failure is not taken for a first start
// without a PIN.
bool PinAuth::is_pin_configured() const { return storage_error.has_value() || pin_key_hash.has_value(); }

// The storage error is tested before the mode, so even Never shows the lock then. last_verified is
// not stored, so EveryLaunch locks once per run.
bool PinAuth::should_show_lock() const {
  if (storage_error) return true;
  if (!pin_key_hash) return false;
  switch (lock_mode.kind) {
    case LockMode::Kind::Never: return false;
    case LockMode::Kind::EveryLaunch: return !last_verified.has_value();
    case LockMode::Kind::AfterIdle:
      if (!last_verified) return true;
      // Strictly more than the limit: with 5 idle minutes, exactly 5:00 does not lock yet.
      return clock->monotonic() - *last_verified > std::chrono::minutes(lock_mode.idle_minutes);
  }
  // Reached only if the kind is none of the listed values; the answer is then to lock.
  return true;
}

LockoutState PinAuth::lockout_state() const {
  const uint64_t remaining = lockout_remaining().value_or(0);
  return LockoutState{failed_attempts, remaining != 0, remaining, max_attempts_before_wipe};
}

}  // namespace zolv_desktop_lib
