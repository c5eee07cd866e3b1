/*
 * Runs the window, the tray and the page's web view, and carries calls and events between the page
 * and the rest of the program. run() creates the application, whose first activation builds the
 * view, the window and the tray in that order. A message from the page is parsed, routed to a
 * plug-in operation or to the dispatch callback, and answered under its id. Answers and events
 * from other threads pass through on_main_thread, which drops them once the run has ended.
 */
#include "zolv_shell/shell.hpp"

#include <sys/stat.h>

#include <deque>
#include <mutex>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <zolv_platform/files.hpp>
#include <zolv_platform/shell_open.hpp>

#include "zolv_shell/gtk_clipboard.hpp"
#include "zolv_shell/app_scheme.hpp"
#include "zolv_shell/bridge_request.hpp"

namespace zolv_shell {
namespace {

// How long a close request waits for the session bus to say whether a tray host is there.
constexpr int kTrayHostQueryMs = 1000;

// The event entry the page's event module installs; name and payload arrive as arguments.
constexpr const char* kEventCall =
    "if (typeof window.__zolvEvent === 'function') window.__zolvEvent(name, payload);";

// Answers reach the page the way events do: their JSON text is an argument of a call in the
// page's own context, so no script value is ever made on this side. The page's door matches
// them to its calls by id.
constexpr const char* kAnswerCall = "window.dispatchEvent(new CustomEvent('zolv-answer', { detail: answer }));";

// Replaces invalid bytes, because g_variant_new_string accepts only valid UTF-8. The glib copy is
// freed after it has been copied into r.
std::string valid_utf8(const std::string& s) {
  gchar* v = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
  std::string r(v);
  g_free(v);
  return r;
}

// A StatusNotifierWatcher with a registered host is on the session bus: only then does hiding
// the window leave a way back to it.
bool tray_host_registered() {
  // The session bus connection is shared within the process, so the unref below drops only this
  // function's reference.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  // Blocks the main thread for at most kTrayHostQueryMs. The no-auto-start flag keeps the question
  // from launching a watcher, and an error or a time-out comes back as null, which counts as no
  // host.
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kTrayHostQueryMs, nullptr, nullptr);
  g_object_unref(bus);
  if (r == nullptr) return false;
  GVariant* v = nullptr;
  // The reply is a tuple around a variant; this unpacks the inner value with a reference of its
  // own, so both are released.
  g_variant_get(r, "(v)", &v);
  const bool yes = v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
  if (v != nullptr) g_variant_unref(v);
  g_variant_unref(r);
  return yes;
}

// Decodes the image held in memory. The caller owns the returned reference; null means that the
// data could not be decoded.
GdkPixbuf* pixbuf_of(const zolv_platform::Asset& asset) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pb = nullptr;
  if (gdk_pixbuf_loader_write(loader, asset.bytes.data(), asset.bytes.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pb = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf, so a reference is taken before the loader is released.
    if (pb != nullptr) g_object_ref(pb);
  }
  g_object_unref(loader);
  return pb;
}

}  // namespace

// GTK and WebKit callbacks receive a raw pointer to this object, so its address must stay fixed
// while they can fire. Shell keeps it on the heap and cannot be copied.
struct Shell::Impl {
  ShellOptions options;
  zolv_platform::AssetTable page;
  zolv_platform::AssetTable icons;

  GtkApplication* app = nullptr;
  // Null until the first activation, which is how on_activate tells a first start from a repeated
  // one.
  GtkWindow* window = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* indicator = nullptr;
  // Stays false until the indicator reports a connection; while it is false, closing the window
  // quits the application.
  bool indicator_connected = false;
  // True between the end of one load and the start of the next, and false again when the page's
  // process ends. Events are delivered only while it is true.
  bool page_ready = false;

  // Guards events and events_scheduled, which emitting threads share with the main thread.
  std::mutex events_mutex;
  std::deque<std::pair<std::string, std::string>> events;
  // True while a flush is waiting in the main loop, so a burst of events queues only one.
  bool events_scheduled = false;

  // The signal handlers quit and handle tray items through the public object.
  Shell* owner = nullptr;

  void log_warn(const std::string& line) const {
    if (options.log) options.log->warn("{}", line);
  }

  // True until the run has ended; read and cleared on the main thread only.
  std::shared_ptr<bool> running = std::make_shared<bool>(true);

  // Runs `fn` on the main thread in a later turn of its loop while the run lasts; never on the
  // calling thread (a command answering after the loop has ended would otherwise find the main
  // context free, take it and call into WebKit from its own thread).
  void on_main_thread(std::function<void(Impl&)> fn) {
    // Holds its own share of the running flag, so the flag can be read even after self is gone.
    struct Job {
      Impl* self;
      std::shared_ptr<bool> running;
      std::function<void(Impl&)> fn;
    };
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority; at the default one, answers and events do not wait
    // behind redrawing.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          // The flag is tested before self is touched, since self may no longer exist once the run
          // has ended. Testing and clearing both happen on the main thread, so neither can fall in
          // the middle of fn.
          if (*j->running) j->fn(*j->self);
          return G_SOURCE_REMOVE;
        },
        new Job{this, running, std::move(fn)}, [](gpointer data) { delete static_cast<Job*>(data); });
    g_source_attach(source, nullptr);
    // The main context holds its own reference after the attach; the Job is deleted with the
    // source, whether or not fn ran.
    g_source_unref(source);
  }

  // ---- answers --------------------------------------------------------------------------
  // Whichever thread answered, the page gets the text on the main thread.
  void answer(const nlohmann::ordered_json& id, const Answer& result) {
    // The JSON text is built on the answering thread, so a large answer does not hold up the main
    // loop and result need not outlive this call.
    on_main_thread([text = bridge_answer(id, result)](Impl& self) { self.deliver_answer(text); });
  }

  // Main thread. A page loaded since the call ignores an id it did not send.
  void deliver_answer(const std::string& text) {
    if (view == nullptr) return;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    // The text travels as a named argument of the call, not as part of the script, so nothing in
    // it needs escaping.
    g_variant_builder_add(&b, "{sv}", "answer", g_variant_new_string(text.c_str()));
    // The call consumes the floating dictionary, and without a callback its result is ignored.
    webkit_web_view_call_async_javascript_function(view, kAnswerCall, -1, g_variant_builder_end(&b), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  }

  // ---- events ---------------------------------------------------------------------------
  void queue_event(const std::string& name, const std::string& payload) {
    std::lock_guard lk(events_mutex);
    events.emplace_back(valid_utf8(name), valid_utf8(payload));
    // Three events emitted before the loop turns give one flush that sends all three in order.
    if (events_scheduled) return;
    events_scheduled = true;
    on_main_thread([](Impl& self) { self.flush_events(); });
  }

  void flush_events() {
    std::deque<std::pair<std::string, std::string>> batch;
    {
      std::lock_guard lk(events_mutex);
      // Swapping keeps the lock short and lets other threads queue more while this batch is sent.
      // The flag is cleared under the same lock, so an event that arrives after the swap schedules
      // a new flush and is not left behind.
      batch.swap(events);
      events_scheduled = false;
    }
    // The batch has already been taken from the queue, so events that find no ready page are
    // dropped, not kept for the next one.
    if (view == nullptr || !page_ready) return;
    for (const auto& [name, payload] : batch) {
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
      g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload.c_str()));
      webkit_web_view_call_async_javascript_function(view, kEventCall, -1, g_variant_builder_end(&b), nullptr, nullptr,
                                                     nullptr, nullptr, nullptr);
    }
  }

  // ---- window ---------------------------------------------------------------------------
  void show_window() {
    // Does nothing before the first activation. Otherwise the three calls cover a hidden, a
    // minimised and a covered window.
    if (window == nullptr) return;
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_deiconify(window);
    gtk_window_present(window);
  }

  static gboolean on_delete(GtkWidget* w, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Both conditions are needed: the indicator has to be connected, and a host has to be there to
    // show it. The bus is asked at every close, since a host can come or go during the run.
    if (self->indicator_connected && tray_host_registered()) {
      gtk_widget_hide(w);
    } else {
      // Without a tray host nothing could bring a hidden window back, and nothing else would
      // quit: closing ends the application as the tray's "Quit" does.
      self->owner->quit();
    }
    // TRUE stops GTK's default handling, which would destroy the window; window and view must
    // remain usable after a hide.
    return TRUE;
  }

  // ---- scheme ---------------------------------------------------------------------------
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    answer_scheme_request(request, resolve_app_request(self->page, webkit_uri_scheme_request_get_uri(request)));
  }

  // ---- lock-down ------------------------------------------------------------------------
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    // Returning TRUE tells WebKit that the decision has been made here; FALSE leaves the other
    // decision types, such as responses, to its default handling.
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // A missing address is treated like a foreign one, and the navigation is dropped.
        if (uri != nullptr && is_app_uri(uri)) {
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
      default:
        return FALSE;
    }
  }

  // A null result means that no view is created for a page that asks for a new window.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    // Removing an item changes the menu's own list, so the loop walks a copy. The copy is shallow,
    // so only its links are freed at the end.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* i = items; i != nullptr; i = i->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
          webkit_context_menu_remove(menu, item);
          break;
        default:
          break;
      }
    }
    g_list_free(items);
    // FALSE lets the menu appear with the items that are left.
    return FALSE;
  }

  static void on_web_process_terminated(WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Events are held off until the new load finishes, because nothing is there to receive them.
    self->page_ready = false;
    self->log_warn("[ZOLV] The page's process ended; loading the page again");
    webkit_web_view_load_uri(v, std::string(kIndexUri).c_str());
  }

  static void on_load_changed(WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A new load discards the old page and its listeners, so the page stops being ready as soon as
    // the load starts.
    if (event == WEBKIT_LOAD_STARTED) self->page_ready = false;
    if (event == WEBKIT_LOAD_FINISHED) {
      self->page_ready = true;
      if (self->options.on_page_loaded) self->options.on_page_loaded(v);
    }
  }

  // ---- bridge ---------------------------------------------------------------------------
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The check uses the view's current address, so a message is accepted only while the view
    // shows the application's own page.
    const char* uri = self->view != nullptr ? webkit_web_view_get_uri(self->view) : nullptr;
    if (uri == nullptr || !is_app_uri(uri)) {
      self->log_warn("[ZOLV] A command call from outside the application's page was refused");
      return;
    }
    // The value belongs to result and is not released here.
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
      // No id can be read from something that is not text, so the answer carries a null id.
      self->deliver_answer(bridge_answer(nullptr, std::unexpected(std::string("Invalid request: not a JSON object"))));
      return;
    }
    // The bytes come with their length, so a zero character inside the text does not cut the
    // message short. The parsed request holds copies, which allows the release right after
    // parsing.
    GBytes* bytes = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    auto request = parse_bridge_request(std::string_view(p != nullptr ? p : "", size));
    g_bytes_unref(bytes);
    if (!request) {
      // The refusal carries the id if it was read, so the page can match the error to its call.
      self->deliver_answer(bridge_answer(request.error().id, std::unexpected(request.error().error)));
      return;
    }
    self->route(std::move(*request));
  }

  // Plug-in operations are handled here and everything else goes to dispatch. Each path ends in an
  // answer under the request's id, and for dispatch that is the reply callback's task.
  void route(BridgeRequest request) {
    const std::string& cmd = request.cmd;
    if (cmd == "plugin:shell|open") {
      answer(request.id, shell_open(request.args));
      return;
    }
    if (cmd == "plugin:dialog|open") {
      open_file_dialog(request.args, request.id);
      return;
    }
    // The prefix is reserved: "plugin:foo|bar" is answered with "Command plugin:foo|bar not found"
    // and never reaches dispatch.
    if (cmd.rfind("plugin:", 0) == 0 || !options.dispatch) {
      answer(request.id, std::unexpected("Command " + cmd + " not found"));
      return;
    }
    // cmd refers to request.cmd, so it must not be read after this move. The id moves into the
    // reply, which may run later and on another thread.
    options.dispatch(std::move(request.cmd), std::move(request.args),
                     [this, id = std::move(request.id)](Answer a) { answer(id, a); });
  }

  // Arguments of the wrong shape get the same refusal as a forbidden link. Success is answered
  // with null, since there is no value to return.
  static Answer shell_open(const nlohmann::json& args) {
    const auto url = args.is_object() ? args.find("url") : args.end();
    if (!args.is_object() || url == args.end() || !url->is_string()) {
      return std::unexpected(std::string(zolv_platform::kLinkRefused));
    }
    if (auto r = zolv_platform::open_external_url(url->get<std::string>()); !r) return std::unexpected(r.error());
    return nlohmann::ordered_json(nullptr);
  }

  // One file, modal to the window, with the page's filters; the path or null when dismissed.
  void open_file_dialog(const nlohmann::json& args, const nlohmann::ordered_json& id) {
    // Asking for several files is refused outright, because the answer holds a single path.
    if (args.is_object() && args.contains("multiple") && args["multiple"].is_boolean() && args["multiple"].get<bool>()) {
      answer(id, std::unexpected(std::string("Only one file can be picked")));
      return;
    }
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new("Open File", window, GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    // Only local files have a path, which is what the page gets back.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(dialog), TRUE);
    const auto filters = args.is_object() ? args.find("filters") : args.end();
    if (args.is_object() && filters != args.end() && filters->is_array()) {
      for (const auto& f : *filters) {
        // An entry that is not an object is skipped, and the remaining filters still apply.
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        if (const auto name = f.find("name"); name != f.end() && name->is_string()) {
          gtk_file_filter_set_name(filter, name->get<std::string>().c_str());
        }
        if (const auto exts = f.find("extensions"); exts != f.end() && exts->is_array()) {
          for (const auto& e : *exts) {
            // The page sends bare extensions: "png" becomes the pattern "*.png".
            if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
          }
        }
        // The chooser takes over the filter's floating reference, so the filter is not released
        // here.
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
      }
    }
    // The dialog is answered long after this function has returned, so the handler needs its own
    // copy of the id.
    struct Job {
      Impl* self;
      nlohmann::ordered_json id;
    };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto* job = static_cast<Job*>(data);
          // Stays null for any response other than accept, which tells the page that nothing was
          // picked.
          nlohmann::ordered_json picked = nullptr;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)); path != nullptr) {
              picked = valid_utf8(path);
              g_free(path);
            }
          }
          job->self->answer(job->id, picked);
          // A native dialog is owned by whoever created it, not by GTK, so it is released once it
          // has answered. Its signal closure goes with it, and that deletes the Job.
          g_object_unref(d);
        }),
        new Job{this, id}, [](gpointer data, GClosure*) { delete static_cast<Job*>(data); }, GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

  // ---- tray -----------------------------------------------------------------------------
  void build_tray() {
    indicator = app_indicator_new(kApplicationId, kApplicationId, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // This version has no tooltip call; the title stands in.
    app_indicator_set_title(indicator, kWindowTitle);
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* open = gtk_menu_item_new_with_label("Open ZOLV");
    GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
    g_signal_connect(open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                       static_cast<Impl*>(d)->owner->tray_item("open");
                     }),
                     this);
    g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                       static_cast<Impl*>(d)->owner->tray_item("quit");
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    // Menu items start out hidden and would be missing from the menu without this.
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator, GTK_MENU(menu));
    // Keeps the flag that on_delete reads current, including when the connection is lost later.
    g_signal_connect(indicator, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer d) {
                       static_cast<Impl*>(d)->indicator_connected = connected;
                     }),
                     this);
    // A new indicator is passive; it is made active only after its menu and handler are in place.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  }

  // ---- start-up -------------------------------------------------------------------------
  void build_view() {
    const std::string dir = options.webview_data_dir.string();
    const std::string cache = (options.webview_data_dir / "cache").string();
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    const std::string scheme(kScheme);
    // Requests for the scheme now reach on_scheme_request, which serves them from the page table
    // in this object.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_scheme_request, this, nullptr);
    // Lets WebKit treat the page as a secure context, as it would an https page.
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          scheme.c_str());
    if (options.automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer d) {
                         WebKitApplicationInfo* info = webkit_application_info_new();
                         webkit_application_info_set_name(info, "zolv-desktop");
                         webkit_application_info_set_version(info, 0, 1, 0);
                         webkit_automation_session_set_application_info(session, info);
                         webkit_application_info_unref(info);
                         // The client is given the existing view, not a new one, so it drives the
                         // same window that a user would see.
                         g_signal_connect(session, "create-web-view",
                                          G_CALLBACK(+[](WebKitAutomationSession*, gpointer dd) -> WebKitWebView* {
                                            return static_cast<Impl*>(dd)->view;
                                          }),
                                          d);
                       }),
                       this);
      log_warn("[ZOLV] Automation is on: a WebDriver client can drive this window");
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // Connected before the handler is registered, so no message can arrive without a receiver.
    g_signal_connect(ucm, "script-message-received::zolv", G_CALLBACK(on_script_message), this);
    webkit_user_content_manager_register_script_message_handler(ucm, "zolv");

    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "enable-write-console-messages-to-stdout", FALSE, "enable-back-forward-navigation-gestures", FALSE, nullptr);

    // The context, the content manager and the automation flag can be set only at construction,
    // hence the generic constructor.
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm,
                                        "settings", settings, "is-controlled-by-automation",
                                        options.automation ? TRUE : FALSE, nullptr));
    // The view holds its own references to both objects.
    g_object_unref(ucm);
    g_object_unref(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    if (options.automation) {
      // The WebDriver client closing its session closes the browser: end the run.
      g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer d) {
                         auto* self = static_cast<Impl*>(d);
                         if (self->app != nullptr) g_application_quit(G_APPLICATION(self->app));
                       }),
                       this);
    }
  }

  // Ctrl+Q quits whether or not a tray host is there (with one, closing only hides the window).
  void add_quit_action() {
    GSimpleAction* action = g_simple_action_new("quit", nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer d) {
                       static_cast<Impl*>(d)->owner->quit();
                     }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    g_object_unref(action);
    const gchar* accels[] = {"<Control>q", nullptr};
    gtk_application_set_accels_for_action(app, "app.quit", accels);
  }

  // Needs the view from build_view, which it puts into the window before the first page is loaded.
  void build_window() {
    add_quit_action();
    window = GTK_WINDOW(gtk_application_window_new(app));
    gtk_window_set_title(window, kWindowTitle);
    gtk_window_set_default_size(window, kWindowWidth, kWindowHeight);
    GdkGeometry hints{};
    hints.min_width = kMinWidth;
    hints.min_height = kMinHeight;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    GList* icon_list = nullptr;
    for (const char* name : {"32x32.png", "128x128.png", "128x128@2x.png", "icon.png"}) {
      // An icon that is missing or cannot be decoded is left out; with none at all, the window
      // keeps its default icon.
      if (const auto* a = icons.find(name)) {
        if (GdkPixbuf* pb = pixbuf_of(*a)) icon_list = g_list_append(icon_list, pb);
      }
    }
    if (icon_list != nullptr) {
      gtk_window_set_icon_list(window, icon_list);
      // The window has taken its own references, so the list and the references held here are
      // released.
      g_list_free_full(icon_list, g_object_unref);
    }
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    // A new widget has a floating reference, which the window takes over here; from then on it
    // owns the view.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, std::string(kIndexUri).c_str());
    gtk_widget_show_all(GTK_WIDGET(window));
  }

  // The application ID makes the application unique, so starting the program again activates the
  // running process and arrives here a second time.
  static void on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->window != nullptr) {
      // A second start: show the running window.
      self->show_window();
      return;
    }
    if (auto r = zolv_platform::create_private_dirs(self->options.webview_data_dir); !r) {
      // Only logged: start-up goes on without the folder.
      self->log_warn("[ZOLV] Cannot create the web view's data folder: " + r.error());
    }
    ::chmod(self->options.webview_data_dir.c_str(), 0700);
    self->build_view();
    self->build_window();
    self->build_tray();
    // Comes last, so other threads cannot use the clipboard before GTK and the window are up.
    if (self->options.clipboard) self->options.clipboard->attach();
  }
};

Shell::Shell(ShellOptions options, zolv_platform::AssetTable page, zolv_platform::AssetTable icons)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->page = std::move(page);
  impl_->icons = std::move(icons);
  // The back pointer stays valid because Shell can be neither copied nor moved.
  impl_->owner = this;
}

// Clears the flag first, so that jobs still queued in the main loop do nothing when they are
// reached. This also covers a shell that was never run, whose pointers are still null.
Shell::~Shell() {
  *impl_->running = false;
  if (impl_->options.clipboard) impl_->options.clipboard->detach();
  if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
  if (impl_->app != nullptr) g_object_unref(impl_->app);
}

// Blocks until the application quits. A Shell serves one run: the running flag is cleared
// afterwards and never set again, so later answers and events would be dropped.
int Shell::run(const char* argv0) {
  impl_->app = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(impl_->app, "activate", G_CALLBACK(Impl::on_activate), impl_.get());
  // Only the program name is passed on, so GTK sees no command-line options.
  char* args[] = {const_cast<char*>(argv0), nullptr};
  const int status = g_application_run(G_APPLICATION(impl_->app), 1, args);
  *impl_->running = false;
  if (impl_->options.clipboard) impl_->options.clipboard->detach();
  return status;
}

// Returns as soon as the event is queued and does not wait for the page.
void Shell::emit(const std::string& name, const std::string& payload_json) { impl_->queue_event(name, payload_json); }

void Shell::tray_item(const std::string& id) {
  if (id == "open") {
    impl_->show_window();
  } else if (id == "quit") {
    quit();
  }
}

void Shell::quit() {
  // Before run() there is no application, and the call does nothing.
  if (impl_->app != nullptr) g_application_quit(G_APPLICATION(impl_->app));
}

}  // namespace zolv_shell
