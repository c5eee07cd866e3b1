/*
 * Serves random bytes from one replaceable source: random_bytes asks current_random, which returns
 * the installed override or, when there is none, the libsodium generator. The override pointer is
 * shared by the whole process, so a scoped source affects other threads too.
 */
#include "zolv_crypto/random.hpp"

#include <atomic>
#include <cstring>

#include <sodium.h>

namespace zolv_crypto {
namespace {

class SystemRandom final : public RandomSource {
 public:
  SystemRandom() {
    // A result of 1 means libsodium was already set up, so just negative values are fatal.
    if (sodium_init() < 0) std::abort();
  }
  void fill(std::span<uint8_t> out) override { randombytes_buf(out.data(), out.size()); }
};

std::atomic<RandomSource*> g_override{nullptr};

}  // namespace

RandomSource& system_random() {
  static SystemRandom source;
  return source;
}

DeterministicRandom::DeterministicRandom(uint64_t seed) {
  std::memset(seed_, 0, sizeof seed_);
  std::memcpy(seed_, &seed, sizeof seed);
}

void DeterministicRandom::fill(std::span<uint8_t> out) {
  // Each call draws from its own ChaCha20 stream, keyed by the seed and a call counter.
  uint8_t key[32];
  std::memcpy(key, seed_, sizeof key);
  const uint64_t n = ++counter_;
  // Spreads the counter over key bytes 16 to 23, clear of the seed in bytes 0 to 7.
  for (int i = 0; i < 8; ++i) key[16 + i] ^= static_cast<uint8_t>(n >> (8 * i));
  randombytes_buf_deterministic(out.data(), out.size(), key);
  sodium_memzero(key, sizeof key);
}

RandomSource& current_random() {
  RandomSource* o = g_override.load(std::memory_order_acquire);
  return o ? *o : system_random();
}

void random_bytes(std::span<uint8_t> out) { current_random().fill(out); }

ScopedRandomSource::ScopedRandomSource(RandomSource& source)
    : previous_(g_override.exchange(&source, std::memory_order_acq_rel)) {}

// Scopes must end in reverse order of creation, or a stale pointer is put back.
ScopedRandomSource::~ScopedRandomSource() { g_override.store(previous_, std::memory_order_release); }

}  // namespace zolv_crypto
