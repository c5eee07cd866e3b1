#pragma once
// Wall-clock time for expiries, lockouts and records; injectable so tests can fix "now".
#include <cstdint>

namespace zolv_crypto {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t now_unix_millis() const = 0;
  int64_t now_unix_seconds() const { return now_unix_millis() / 1000; }
};

Clock& system_clock();

// A clock that stands still until moved (tests only).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(int64_t unix_millis) : now_(unix_millis) {}
  int64_t now_unix_millis() const override { return now_; }
  void set_millis(int64_t unix_millis) { now_ = unix_millis; }
  void advance_millis(int64_t delta) { now_ += delta; }

 private:
  int64_t now_;
};

Clock& current_clock();
int64_t now_unix_millis();
int64_t now_unix_seconds();

class ScopedClock {
 public:
  explicit ScopedClock(Clock& clock);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  Clock* previous_;
};

}  // namespace zolv_crypto
