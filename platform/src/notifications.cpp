/*
 * Shows desktop notifications through libnotify, with a stand-by notifier that refuses each
 * request with a fixed message. Both sit behind the Notifier interface, so callers handle one kind
 * of result. The libnotify one is shared across the process and serialises its calls with a mutex.
 */
#include "zolv_platform/notifications.hpp"

#include <mutex>

#include <libnotify/notify.h>

namespace zolv_platform {
namespace {

bool server_has_body_markup() {
  GList* caps = notify_get_server_caps();
  bool found = false;
  for (GList* c = caps; c != nullptr; c = c->next) {
    // g_strcmp0 accepts null strings. The loop needs no early exit, since the whole list is freed
    // afterwards.
    if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) found = true;
  }
  g_list_free_full(caps, g_free);
  return found;
}

class DesktopNotifier final : public Notifier {
 public:
  DesktopNotifier() { notify_init("ZOLV"); }

  std::expected<void, std::string> show(const std::string& title, const std::string& body) override {
    std::lock_guard lk(mutex_);
    std::string shown = body;
    if (server_has_body_markup()) {
      // A server that reads markup would take "<" or "&" in the body as syntax; one that does not
      // would show the escapes literally, so only the former gets them.
      gchar* escaped = g_markup_escape_text(body.c_str(), static_cast<gssize>(body.size()));
      shown = escaped;
      g_free(escaped);
    }
    NotifyNotification* n = notify_notification_new(title.c_str(), shown.c_str(), nullptr);
    GError* error = nullptr;
    const bool ok = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!ok) {
      std::string message = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      return std::unexpected(message);
    }
    return {};
  }

 private:
  std::mutex mutex_;
};

class UnavailableNotifier final : public Notifier {
 public:
  std::expected<void, std::string> show(const std::string&, const std::string&) override {
    return std::unexpected(std::string("notifications not available"));
  }
};

}  // namespace

std::shared_ptr<Notifier> desktop_notifier() {
  // Built on first use, so notify_init runs once, when a notifier is first asked for.
  static const auto notifier = std::make_shared<DesktopNotifier>();
  return notifier;
}

std::shared_ptr<Notifier> unavailable_notifier() { return std::make_shared<UnavailableNotifier>(); }

}  // namespace zolv_platform
