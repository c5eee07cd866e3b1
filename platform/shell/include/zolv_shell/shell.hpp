#pragma once
// The desktop shell: one GTK window ("main", "ZOLV") whose WebKit view shows the page from
// zolv://app/, locked to that origin; a tray menu; the command bridge; and the desktop plug-ins
// (file dialog, link opening, clipboard). Everything GTK runs on the main thread: answers and
// events from other threads are queued to it.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <zolv_platform/embedded_assets.hpp>

#include "zolv_shell/bridge_request.hpp"
#include "zolv_shell/gtk_clipboard.hpp"

typedef struct _WebKitWebView WebKitWebView;

namespace zolv_shell {

inline constexpr const char* kApplicationId = "org.zolv.app";
inline constexpr const char* kWindowTitle = "ZOLV";
inline constexpr int kWindowWidth = 1200;
inline constexpr int kWindowHeight = 800;
inline constexpr int kMinWidth = 800;
inline constexpr int kMinHeight = 600;

// Called once, from any thread.
using Reply = std::function<void(Answer)>;
// Called on the main thread for every command call that is not a plug-in operation.
using Dispatch = std::function<void(std::string cmd, nlohmann::json args, Reply reply)>;

struct ShellOptions {
  bool automation = false;                   // let a WebDriver client drive the view
  std::filesystem::path webview_data_dir;    // website data and cache (created 0700)
  Dispatch dispatch;
  std::shared_ptr<spdlog::logger> log;
  // Made available once the window exists, withdrawn when the loop ends.
  std::shared_ptr<GtkMainClipboard> clipboard;
  // Tests: called on the main thread each time the page has finished loading.
  std::function<void(WebKitWebView*)> on_page_loaded;
};

class Shell {
 public:
  Shell(ShellOptions options, zolv_platform::AssetTable page, zolv_platform::AssetTable icons);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the application until Quit; a second process hands over to the first and returns 0.
  int run(const char* argv0);

  // Delivers an event to the page (from any thread); lost while no page is ready.
  void emit(const std::string& name, const std::string& payload_json);

  // The tray menu's handler: "open" shows and focuses the window, "quit" ends the run with 0,
  // anything else does nothing. Main thread.
  void tray_item(const std::string& id);

  // Ends the run (main thread).
  void quit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zolv_shell
