#pragma once
// Clipboard text for the core (the page is not offered the clipboard). The desktop shell provides
// the real one on the GTK main thread; a process without a display has none.
#include <expected>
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

}  // namespace zolv_platform
