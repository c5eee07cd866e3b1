// Events into the page: 1,000 events of 1 KB each through the shell to a listener in the real
// page; goal at least 2,000 events a second. Not run by CI; run inside a session of its own:
//   platform/shell/tests/window/run_in_session.sh build/default/bench/window_events_bench
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>
#include <zolv_platform/embedded_assets.hpp>
#include <zolv_shell/shell.hpp>

namespace {

using namespace std::chrono_literals;

constexpr int kEvents = 1000;
constexpr size_t kPayloadBytes = 1024;

// Set on the main loop when the page has loaded; `eval` must not run before that.
WebKitWebView* g_view = nullptr;

// Runs a script in the page and gives its value as JSON text, so a boolean arrives as "true" and a
// count as "1000". Call it from a thread other than the main loop's: it blocks on a promise that
// only callbacks on that loop fulfil. A failed script gives "null", and no answer within 30
// seconds gives "timeout".
std::string eval(const std::string& script) {
  struct Job {
    std::string script;
    std::promise<std::string> result;
  } job{script, {}};
  auto future = job.result.get_future();
  // The web view may be used only on the GTK main thread, so the call is handed to the default
  // main context.
  g_main_context_invoke(
      nullptr,
      [](gpointer data) -> gboolean {
        auto* j = static_cast<Job*>(data);
        webkit_web_view_evaluate_javascript(
            g_view, j->script.c_str(), -1, nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* res, gpointer d) {
              JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
              gchar* json = v != nullptr ? jsc_value_to_json(v, 0) : nullptr;
              static_cast<Job*>(d)->result.set_value(json != nullptr ? json : "null");
              g_free(json);
              if (v != nullptr) g_object_unref(v);
            },
            j);
        return G_SOURCE_REMOVE;
      },
      &job);
  return future.wait_for(30s) == std::future_status::ready ? future.get() : "timeout";
}

}  // namespace

int main() {
  const char* work = std::getenv("ZOLV_TEST_WORK");
  if (work == nullptr) {
    std::fputs("run inside run_in_session.sh\n", stderr);
    return 2;
  }
  zolv_shell::ShellOptions options;
  options.webview_data_dir = std::filesystem::path(work) / "webview";
  std::promise<void> loaded;
  // The page may load more than once, and a second `set_value` on the promise would throw.
  bool once = false;
  options.on_page_loaded = [&](WebKitWebView* v) {
    g_view = v;
    if (!once) {
      once = true;
      loaded.set_value();
    }
  };
  zolv_shell::Shell shell(std::move(options), *zolv_platform::AssetTable::unpack(zolv_platform::embedded_frontend()),
                          *zolv_platform::AssetTable::unpack(zolv_platform::embedded_icons()));
  std::thread driver([&] {
    loaded.get_future().wait();
    // The import finishes later, so `__ok` is set only after `listen`, and polling it ensures that
    // no event is emitted before the listener exists. The closing 1 makes the script's value a
    // plain number instead of a promise.
    eval("import('/events.js').then(m => { window.__n = 0; m.listen('bench', () => { window.__n++; }); window.__ok = 1; }); 1");
    while (eval("window.__ok === 1") != "true") std::this_thread::sleep_for(10ms);
    // The JSON around the text, {"text":""}, takes 11 bytes, so 1013 letters give a payload of
    // exactly 1024.
    const std::string payload = nlohmann::json{{"text", std::string(kPayloadBytes - 11, 'x')}}.dump();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kEvents; ++i) shell.emit("bench", payload);
    while (eval("window.__n") != std::to_string(kEvents)) std::this_thread::sleep_for(1ms);
    // The time runs until the page has counted the last event, and so includes the final poll. At
    // 400 ms the rate would be 1000 / 0.4 = 2500 events a second; the goal allows 500 ms.
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("events: %d of %zu bytes in %.1f ms = %.0f events/s (goal >= 2,000/s)\n", kEvents, payload.size(),
                s * 1000, kEvents / s);
    // Quitting goes through the main loop too, since this is the driver thread.
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
          static_cast<zolv_shell::Shell*>(p)->quit();
          return G_SOURCE_REMOVE;
        },
        &shell);
  });
  const int status = shell.run("window_events_bench");
  driver.join();
  return status;
}
