#pragma once
// The clipboard plug-in: GTK's CLIPBOARD selection, used on the main thread on behalf of callers
// on other threads. Before the window exists and after the loop ended it is not available.
#include <atomic>
#include <functional>

#include <zolv_platform/clipboard.hpp>

namespace zolv_shell {

class GtkMainClipboard final : public zolv_platform::Clipboard {
 public:
  void attach() { attached_ = true; }
  void detach() { attached_ = false; }

  // Sets the text, then reads it back to be sure it took.
  std::expected<void, std::string> set_text(const std::string& text) override;
  std::expected<std::string, std::string> read_text() override;

 private:
  // Runs fn on the main thread and waits for it; false when it could not run in time.
  bool on_main(std::function<void()> fn);

  std::atomic<bool> attached_{false};
};

}  // namespace zolv_shell
