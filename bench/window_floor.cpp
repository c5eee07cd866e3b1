// The window bench's yardstick, never shipped. As `zolv-floor --automation` it is the least a
// window of ours can do: one GTK window whose web view shows a static page through the same
// zolv://app/ scheme and policy, drivable by WebKitWebDriver; the page marks "zolv-lock-screen"
// once its heading is in, as the lock screen does. As `zolv-floor --argon2id <n>` it prints the
// milliseconds of n derivations at the PIN's cost, one a line, so the bench times both in its run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <zolv_shell/app_scheme.hpp>

#include "zolv_desktop_lib/pin_auth.hpp"

namespace {

constexpr std::string_view kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>ZOLV</title></head>"
    "<body><h1>ZOLV</h1><p>Enter your PIN</p><script src=\"floor.js\"></script></body></html>";
constexpr std::string_view kScript = "performance.mark(\"zolv-lock-screen\");\n";

WebKitWebView* g_view = nullptr;

void on_request(WebKitURISchemeRequest* request, gpointer) {
  const bool script = std::string_view(webkit_uri_scheme_request_get_path(request)) == "/floor.js";
  const std::string_view body = script ? kScript : kPage;
  zolv_shell::answer_scheme_request(
      request, {200, script ? "text/javascript" : "text/html",
                {reinterpret_cast<const unsigned char*>(body.data()), body.size()}});
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return g_view; }

void on_automation(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "zolv-floor");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

int window(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  const std::string scheme(zolv_shell::kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation), nullptr);
  g_view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "is-controlled-by-automation", TRUE, nullptr));
  g_signal_connect(g_view, "close", G_CALLBACK(gtk_main_quit), nullptr);
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "ZOLV");
  gtk_window_set_default_size(GTK_WINDOW(win), 1200, 800);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(g_view));
  webkit_web_view_load_uri(g_view, std::string(zolv_shell::kIndexUri).c_str());
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}

int argon2id(int n) {
  const uint8_t pin[] = {'2', '5', '8', '0', '1', '4'};
  zolv_desktop_lib::pin_auth::Salt salt{};
  for (int i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto key = zolv_desktop_lib::pin_auth::derive_key(pin, salt, zolv_desktop_lib::pin_auth::kProductionKdf);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
    if (!key) {
      std::fprintf(stderr, "%s\n", key.error().c_str());
      return 1;
    }
    std::printf("%.1f\n", took.count());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--argon2id") == 0) return argon2id(std::atoi(argv[2]));
  if (argc == 2 && std::strcmp(argv[1], "--automation") == 0) return window(argc, argv);
  std::fputs("usage: zolv-floor --automation | --argon2id <n>\n", stderr);
  return 2;
}
