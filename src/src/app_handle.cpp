/*
 * Bundles the executor, event sink, clipboard and notifier handed to commands. A null notifier is
 * replaced at construction by the platform's unavailable one.
 */
#include "zolv_desktop_lib/app_handle.hpp"

namespace zolv_desktop_lib {

AppHandle::AppHandle(asio::any_io_executor executor, EventSink sink, std::shared_ptr<Clipboard> clipboard,
                     std::shared_ptr<zolv_platform::Notifier> notifications)
    : executor_(std::move(executor)),
      sink_(std::move(sink)),
      clipboard_(std::move(clipboard)),
      notifications_(notifications ? std::move(notifications) : zolv_platform::unavailable_notifier()) {}

void AppHandle::emit(const std::string& event, const ordered_json& payload) const {
  if (!sink_) return;
  // A throwing sink loses its event, but the exception never reaches the caller.
  try {
    sink_(event, payload);
  } catch (...) {
  }
}

}  // namespace zolv_desktop_lib
