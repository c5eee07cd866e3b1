#pragma once
// Every random byte the core draws comes through here, so tests can make encryption outputs exact.
#include <cstdint>
#include <span>

namespace zolv_crypto {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<uint8_t> out) = 0;
};

// The operating system's secure source (libsodium's randombytes).
RandomSource& system_random();

// A reproducible stream from a 32-byte seed (ChaCha20), for tests only.
class DeterministicRandom final : public RandomSource {
 public:
  explicit DeterministicRandom(uint64_t seed);
  void fill(std::span<uint8_t> out) override;

 private:
  uint8_t seed_[32];
  uint64_t counter_ = 0;
};

// The source in force: the system source unless a test installed another.
RandomSource& current_random();
void random_bytes(std::span<uint8_t> out);

// Installs `source` process-wide for its lifetime (tests only; not nestable across threads).
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomSource& source);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  RandomSource* previous_;
};

}  // namespace zolv_crypto
