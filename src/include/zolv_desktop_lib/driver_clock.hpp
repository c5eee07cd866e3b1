#pragma once
// The clock a driver sets (--manual-clock of the window and of zolv-headless): read from every
// thread, set by whatever carries the driver's commands.
#include <atomic>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include <zolv_crypto/clock.hpp>

namespace zolv_desktop_lib {

class DriverClock final : public zolv_crypto::Clock {
 public:
  explicit DriverClock(int64_t unix_millis) : now_(unix_millis) {}
  int64_t now_unix_millis() const override { return now_.load(std::memory_order_acquire); }
  void set(int64_t unix_millis) { now_.store(unix_millis, std::memory_order_release); }

 private:
  std::atomic<int64_t> now_;
};

// A whole decimal number of milliseconds, nothing else.
inline std::optional<int64_t> parse_millis(const std::string& text) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace zolv_desktop_lib
