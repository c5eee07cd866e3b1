// Runs the shell in this process under the session that run_in_session.sh provides, and checks
// that events reach the page's listener intact and in order.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>
#include <zolv_platform/embedded_assets.hpp>
#include <zolv_shell/shell.hpp>

namespace {

using namespace std::chrono_literals;

// Shared by the main thread, which runs the shell, and the driver thread, which calls eval(). The
// load callback stores view before it fulfils loaded, so a driver that has waited on the future
// sees a valid pointer.
struct Harness {
  zolv_shell::Shell* shell = nullptr;
  WebKitWebView* view = nullptr;
  std::promise<void> loaded;
  // A promise can be fulfilled only once, and the page may finish loading more than once.
  bool loaded_once = false;

  // Evaluates `script` in the page on the main thread; its value as JSON text.
  std::string eval(const std::string& script) {
    // Carries the script and the promise through two C callbacks that each take a single pointer.
    struct Job {
      Harness* h;
      std::string script;
      std::promise<std::string> result;
    } job{this, script, {}};
    auto future = job.result.get_future();
    // WebKit must be used on the main thread. The calling thread then blocks on the future, so
    // eval() must not be called from the main thread: the loop that has to produce the result
    // would stand still.
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          auto* j = static_cast<Job*>(data);
          webkit_web_view_evaluate_javascript(
              j->h->view, j->script.c_str(), -1, nullptr, nullptr, nullptr,
              [](GObject* source, GAsyncResult* res, gpointer d) {
                auto* jj = static_cast<Job*>(d);
                GError* error = nullptr;
                JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
                if (v == nullptr) {
                  jj->result.set_value(std::string("error: ") + (error ? error->message : "?"));
                  g_clear_error(&error);
                  return;
                }
                gchar* json = jsc_value_to_json(v, 0);
                // A value with no JSON form, such as undefined, gives a null string here.
                jj->result.set_value(json != nullptr ? json : "undefined");
                g_free(json);
                g_object_unref(v);
              },
              j);
          return G_SOURCE_REMOVE;
        },
        &job);
    if (future.wait_for(20s) != std::future_status::ready) return "timeout";
    return future.get();
  }
};

TEST(ShellEvents, PayloadsReachThePageListenerIntactAndInOrder) {
  const char* work = std::getenv("ZOLV_TEST_WORK");
  ASSERT_NE(work, nullptr) << "run through run_in_session.sh";
  auto page = zolv_platform::AssetTable::unpack(zolv_platform::embedded_frontend());
  auto icons = zolv_platform::AssetTable::unpack(zolv_platform::embedded_icons());
  ASSERT_TRUE(page && icons);

  Harness h;
  zolv_shell::ShellOptions options;
  options.webview_data_dir = std::filesystem::path(work) / "webview";
  // Every command the page sends at start-up is answered, so none of its promises stays open.
  options.dispatch = [](std::string, nlohmann::json, zolv_shell::Reply reply) { reply(nlohmann::ordered_json("x")); };
  options.on_page_loaded = [&h](WebKitWebView* v) {
    h.view = v;
    if (!h.loaded_once) {
      h.loaded_once = true;
      h.loaded.set_value();
    }
  };
  zolv_shell::Shell shell(std::move(options), std::move(*page), std::move(*icons));

  // The bytes FF and FE never occur in valid UTF-8, so each must arrive as one replacement
  // character.
  const std::string invalid_utf8 = std::string("{\"t\":\"bad \xff\xfe end\"}");
  // Each text would break if the payload were pasted into script source: a closing script tag,
  // quotes, backslashes, and the U+2028 and U+2029 separators.
  const nlohmann::json payloads[] = {
      {{"text", "</script><script>window.__pwned=1</script>"}},
      {{"text", "quotes \" and ' and ` backticks ${x}"}},
      {{"text", "back\\slash \\u0041 \\\\"}},
      {{"text", "line\u2028separator\u2029paragraph"}},
      {{"n", 5}, {"list", {1, "two", nullptr}}},
  };

  std::string got;
  std::string pwned;
  // run() occupies the main thread until the application quits, so the steps run on a second
  // thread.
  std::thread driver([&] {
    if (h.loaded.get_future().wait_for(60s) != std::future_status::ready) {
      shell.quit();
      return;
    }
    // The import finishes later, so the script returns true at once and __ready is polled, with up
    // to 200 sleeps of 50 ms.
    h.eval("import('/events.js').then(m => { window.__got = []; m.listen('zolv-test', p => window.__got.push(p)); "
           "window.__ready = true; }); true");
    for (int i = 0; i < 200 && h.eval("window.__ready === true") != "true"; ++i) std::this_thread::sleep_for(50ms);
    for (const auto& p : payloads) shell.emit("zolv-test", p.dump());
    shell.emit("zolv-test", invalid_utf8);
    // Nobody listens for this name; if it were delivered to the listener, the count would go past
    // 6.
    shell.emit("other-event", "{\"ignored\":true}");
    for (int i = 0; i < 200; ++i) {
      got = h.eval("window.__got");
      if (nlohmann::json::parse(got, nullptr, false).size() == 6) break;
      std::this_thread::sleep_for(50ms);
    }
    pwned = h.eval("window.__pwned === undefined");
    g_main_context_invoke(
        nullptr,
        [](gpointer s) -> gboolean {
          static_cast<zolv_shell::Shell*>(s)->quit();
          return G_SOURCE_REMOVE;
        },
        &shell);
  });
  EXPECT_EQ(shell.run("zolv-shell-test"), 0);
  driver.join();

  const auto received = nlohmann::json::parse(got, nullptr, false);
  ASSERT_TRUE(received.is_array()) << got;
  ASSERT_EQ(received.size(), 6u) << got;
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(received[i], payloads[i]) << i;
  // EF BF BD is U+FFFD in UTF-8, once for FF and once for FE.
  EXPECT_EQ(received[5], (nlohmann::json{{"t", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"}}));
  EXPECT_EQ(pwned, "true");
}

}  // namespace
