/*
 * Checks lock order per task: each context keeps a list of the locks it holds, and a lock about to
 * be taken is compared with that list. A violation goes to the installed handler or, without one,
 * is logged and ends in abort. check_before reads the list; acquired and released keep it current.
 */
#include "zolv_runtime/async_mutex.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "zolv_runtime/log.hpp"

namespace zolv_runtime {
namespace {

bool initial_checking() {
  // When set, the variable overrides the build type: exactly "1" turns checking on, any other text
  // turns it off.
  if (const char* env = std::getenv("ZOLV_LOCK_ORDER_CHECK"); env != nullptr) {
    return std::string_view(env) == "1";
  }
#ifdef NDEBUG
  return false;
#else
  return true;
#endif
}

std::atomic<bool>& checking_flag() {
  static std::atomic<bool> flag{initial_checking()};
  return flag;
}

std::mutex& handler_mutex() {
  static std::mutex m;
  return m;
}

LockOrderHandler& handler_slot() {
  static LockOrderHandler h;
  return h;
}

void report(const std::string& what) {
  LockOrderHandler h;
  {
    // Copied out so the handler runs without this mutex and may itself call
    // set_lock_order_handler.
    std::lock_guard lk(handler_mutex());
    h = handler_slot();
  }
  if (h) {
    h(what);
    return;
  }
  logging::logger(logging::kDesktopState)->critical("[ZOLV] {}", what);
  std::abort();
}

}  // namespace

bool lock_order_checking() { return checking_flag().load(std::memory_order_relaxed); }
void set_lock_order_checking(bool on) { checking_flag().store(on, std::memory_order_relaxed); }

LockOrderHandler set_lock_order_handler(LockOrderHandler handler) {
  std::lock_guard lk(handler_mutex());
  return std::exchange(handler_slot(), std::move(handler));
}

void TaskContext::check_before(const AsyncMutex& m) const {
  std::string what;
  {
    std::lock_guard lk(mutex_);
    for (const Held& h : held_) {
      if (h.mutex == &m) {
        what = fmt::format("lock order violation: `{}` taken again by the task that holds it", m.name());
        break;
      }
      // Rank 0 opts out of ordering. Equal ranks are refused too: while holding rank 2, taking 2
      // or 1 is reported and 3 passes.
      if (m.rank() != 0 && h.rank != 0 && h.rank >= m.rank()) {
        what = fmt::format("lock order violation: `{}` taken while holding `{}`", m.name(), h.name);
        break;
      }
    }
  }
  // Reported once mutex_ is released, so a handler may use this context.
  if (!what.empty()) report(what);
}

void TaskContext::acquired(const AsyncMutex& m) {
  std::lock_guard lk(mutex_);
  held_.push_back(Held{&m, m.rank(), m.name()});
}

void TaskContext::released(const AsyncMutex& m) {
  std::lock_guard lk(mutex_);
  // Newest first; a mutex that is not in the list is ignored.
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    if (it->mutex == &m) {
      held_.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace zolv_runtime
