#pragma once
// Desktop notifications. Showing one is a D-Bus round trip that a hung notification server can
// stall for its whole time-out, so callers run show() on the blocking pool; calls are serialised.
#include <expected>
#include <memory>
#include <string>

namespace zolv_platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Title and body as plain text; the error is the system's text.
  virtual std::expected<void, std::string> show(const std::string& title, const std::string& body) = 0;
};

// libnotify with the application name "ZOLV" (notify_init at construction). When the server
// advertises "body-markup" the body is escaped, so a peer's text can never become markup.
std::shared_ptr<Notifier> desktop_notifier();

// For processes and tests without notifications: every show fails with "notifications not available".
std::shared_ptr<Notifier> unavailable_notifier();

}  // namespace zolv_platform
