/*
 * Supplies the current time from the system clock or from an override held in one process-wide
 * atomic pointer, where null means no override.
 */
#include "zolv_crypto/clock.hpp"

#include <atomic>
#include <chrono>

namespace zolv_crypto {
namespace {

class SystemClock final : public Clock {
 public:
  int64_t now_unix_millis() const override {
    using namespace std::chrono;
    // Before :: only types and namespaces are looked up, so this names the std::chrono clock, not
    // the function system_clock().
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
};

std::atomic<Clock*> g_override{nullptr};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

Clock& current_clock() {
  Clock* o = g_override.load(std::memory_order_acquire);
  return o ? *o : system_clock();
}

int64_t now_unix_millis() { return current_clock().now_unix_millis(); }
int64_t now_unix_seconds() { return current_clock().now_unix_seconds(); }

ScopedClock::ScopedClock(Clock& clock) : previous_(g_override.exchange(&clock, std::memory_order_acq_rel)) {}
// Puts back what the constructor displaced, so nested overrides must end in reverse order.
ScopedClock::~ScopedClock() { g_override.store(previous_, std::memory_order_release); }

}  // namespace zolv_crypto
