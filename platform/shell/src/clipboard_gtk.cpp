/*
 * Lets any thread use the GTK clipboard by running a small function on the main thread and waiting
 * for it. Both operations go through on_main and report the clipboard as unavailable when the
 * function did not run in time or did not succeed.
 */
#include "zolv_shell/gtk_clipboard.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include <gtk/gtk.h>

namespace zolv_shell {
namespace {

// A main loop that does not run a clipboard call within this time is treated as gone.
constexpr auto kMainThreadWait = std::chrono::seconds(5);

struct Call {
  std::function<void()> fn;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

}  // namespace

bool GtkMainClipboard::on_main(std::function<void()> fn) {
  if (!attached_) return false;
  // Already on the main thread: waiting here would block the very loop that has to run fn.
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return true;
  }
  // Shared by both sides, because the waiting thread may give up and return before the main loop
  // gets to the call.
  auto call = std::make_shared<Call>();
  call->fn = std::move(fn);
  auto* ref = new std::shared_ptr<Call>(call);
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& c = *static_cast<std::shared_ptr<Call>*>(data);
        c->fn();
        std::lock_guard lk(c->m);
        c->done = true;
        c->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      ref, [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
  std::unique_lock lk(call->m);
  // The predicate also covers a call that finished before the wait began, whose notification
  // nobody heard.
  return call->cv.wait_for(lk, kMainThreadWait, [&] { return call->done; });
}

std::expected<void, std::string> GtkMainClipboard::set_text(const std::string& text) {
  // Shared for the same reason: a late call must not write into a stack frame that is gone.
  auto ok = std::make_shared<bool>(false);
  const bool ran = on_main([ok, text] {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (cb == nullptr) return;
    gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
    gchar* back = gtk_clipboard_wait_for_text(cb);
    *ok = back != nullptr ? text == back : text.empty();
    g_free(back);
  });
  if (!ran || !*ok) return std::unexpected(std::string(zolv_platform::kClipboardUnavailable));
  return {};
}

std::expected<std::string, std::string> GtkMainClipboard::read_text() {
  auto out = std::make_shared<std::string>();
  auto ok = std::make_shared<bool>(false);
  const bool ran = on_main([out, ok] {
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (cb == nullptr) return;
    gchar* text = gtk_clipboard_wait_for_text(cb);
    // A null result means the clipboard holds no text, which counts as success with an empty
    // string.
    if (text != nullptr) *out = text;
    g_free(text);
    *ok = true;
  });
  if (!ran || !*ok) return std::unexpected(std::string(zolv_platform::kClipboardUnavailable));
  return *out;
}

}  // namespace zolv_shell
