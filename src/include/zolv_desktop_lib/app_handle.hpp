#pragma once
// What the commands and the network loop share: the answer type and the handle to the front-end
// and the shell. Both sides include this; the network side never includes the command table.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <zolv_platform/notifications.hpp>

#include "zolv_desktop_lib/responses.hpp"

namespace zolv_desktop_lib {

// A command's answer: a JSON value (null for none) or an error text.
using CommandResult = std::expected<ordered_json, std::string>;

// The system clipboard as the shell offers it to commands (text only). Errors are the
// platform's own texts.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual asio::awaitable<std::expected<void, std::string>> write_text(std::string text) = 0;
  virtual asio::awaitable<std::expected<std::string, std::string>> read_text() = 0;
};

// What a handler may reach besides the state: the runtime, the front-end's event channel
// (commands themselves emit nothing; the network loop started by a command does) and the
// shell's plug-ins, where there is a shell.
class AppHandle {
 public:
  using EventSink = std::function<void(const std::string& event, const ordered_json& payload)>;
  AppHandle(asio::any_io_executor executor, EventSink sink, std::shared_ptr<Clipboard> clipboard = nullptr,
            std::shared_ptr<zolv_platform::Notifier> notifications = nullptr);

  const asio::any_io_executor& executor() const { return executor_; }
  // A failed emission is ignored.
  void emit(const std::string& event, const ordered_json& payload) const;
  // Null without a display (zolv-headless): "clipboard not available".
  const std::shared_ptr<Clipboard>& clipboard() const { return clipboard_; }

  // Desktop notifications ("notifications not available" when none was given). show() blocks:
  // run it on the blocking pool.
  zolv_platform::Notifier& notifications() const { return *notifications_; }

 private:
  asio::any_io_executor executor_;
  EventSink sink_;
  std::shared_ptr<Clipboard> clipboard_;
  std::shared_ptr<zolv_platform::Notifier> notifications_;
};

}  // namespace zolv_desktop_lib
