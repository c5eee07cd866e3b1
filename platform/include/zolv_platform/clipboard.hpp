#pragma once
// Clipboard text for the core (the page is not offered the clipboard). The desktop shell provides
// the real one on the GTK main thread; a process without a display has none.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zolv_platform {

inline constexpr std::string_view kClipboardUnavailable = "clipboard not available";

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Blocking; call from the blocking pool, never from the GTK main thread.
  virtual std::expected<void, std::string> set_text(const std::string& text) = 0;
  virtual std::expected<std::string, std::string> read_text() = 0;
};

// Every call fails with kClipboardUnavailable.
std::shared_ptr<Clipboard> unavailable_clipboard();

// A clipboard held in memory (tests).
class InMemoryClipboard final : public Clipboard {
 public:
  std::expected<void, std::string> set_text(const std::string& text) override {
    std::lock_guard lk(mutex_);
    text_ = text;
    return {};
  }
  std::expected<std::string, std::string> read_text() override {
    std::lock_guard lk(mutex_);
    return text_.value_or(std::string());
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> text_;
};

}  // namespace zolv_platform
