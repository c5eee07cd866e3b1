// Privacy switches and small protections: the two in-memory modes, the self-clearing clipboard
// copy, the screenshot alert, and the two stored privacy settings.
#include <algorithm>
#include <chrono>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <zolv_crypto/clock.hpp>
#include <zolv_runtime/text_time.hpp>

#include "commands/groups.hpp"
#include "commands/shared.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/protocol.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib::commands {
namespace {

// Thirty seconds, counted from the moment the text has been written to the clipboard.
constexpr int64_t kClipboardClearMillis = 30'000;
// How often a waiting clear looks at the (injectable) clock again.
constexpr auto kClockPollInterval = std::chrono::milliseconds(100);

// Reading and flipping happen under one lock, so two calls at the same time cannot both start from
// the old value. The answer is the new value.
asio::awaitable<CommandResult> toggle_travel_mode(const Args&, ZolvState& state, const AppHandle&) {
  auto mode = co_await state.travel_mode.lock();
  *mode = !*mode;
  co_return ordered_json(*mode);
}

asio::awaitable<CommandResult> get_travel_mode(const Args&, ZolvState& state, const AppHandle&) {
  auto mode = co_await state.travel_mode.lock();
  co_return ordered_json(*mode);
}

// Flips under one lock, as travel mode does, and answers the new mode. Any mode other than
// Standard goes back to Standard.
asio::awaitable<CommandResult> toggle_privacy_mode(const Args&, ZolvState& state, const AppHandle&) {
  auto mode = co_await state.privacy_mode.lock();
  *mode = *mode == PrivacyMode::Standard ? PrivacyMode::Maximum : PrivacyMode::Standard;
  co_return ordered_json(*mode);
}

asio::awaitable<CommandResult> get_privacy_mode(const Args&, ZolvState& state, const AppHandle&) {
  auto mode = co_await state.privacy_mode.lock();
  co_return ordered_json(*mode);
}

// Waits until the application clock reads `deadline` (it may be a manual clock in tests).
asio::awaitable<void> sleep_until_clock(int64_t deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The clock is read again on each turn, and a wait is never longer than the poll interval, so
    // a manual clock that jumps ahead is noticed within about 100 ms. With 250 ms left on a
    // running clock the waits are about 100, 100 and 50 ms. A deadline already reached returns
    // without waiting.
    const int64_t remaining = deadline - zolv_crypto::now_unix_millis();
    if (remaining <= 0) co_return;
    timer.expires_after(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(remaining), kClockPollInterval));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Erases the copied text after the delay, but only while the clipboard still holds it: what the
// user copied since is theirs.
asio::awaitable<void> clear_clipboard_later(std::shared_ptr<Clipboard> clipboard, std::string copied,
                                            int64_t deadline) {
  co_await sleep_until_clock(deadline);
  auto current = co_await clipboard->read_text();
  // When the clipboard cannot be read, its contents are unknown and it is left alone.
  if (current && *current == copied) {
    std::string empty;
    (void)co_await clipboard->write_text(std::move(empty));
  }
}

// Writes the text to the clipboard and starts a background coroutine that clears it later. The
// command answers as soon as the text is written and does not wait for the clearing.
asio::awaitable<CommandResult> copy_secure(const Args& args, ZolvState&, const AppHandle& app) {
  auto text = args.required<std::string>("text");
  CO_RETURN_IF_ERROR(text);
  const auto clipboard = app.clipboard();
  if (!clipboard) co_return std::unexpected(std::string("clipboard not available"));
  // The copy is given away to the clipboard; the original is needed again below, for the
  // comparison when the time is up.
  std::string copy = *text;
  auto written = co_await clipboard->write_text(std::move(copy));
  CO_RETURN_IF_ERROR(written);
  // Taken only after the write has succeeded, so a slow clipboard does not shorten the delay, and
  // a failed write schedules nothing. A write finished at 5,000 gives a deadline of 35,000.
  const int64_t deadline = zolv_crypto::now_unix_millis() + kClipboardClearMillis;
  // The detached coroutine outlives this command, so it takes the shared pointer and the text by
  // value; references into this frame would dangle.
  asio::co_spawn(app.executor(), clear_clipboard_later(clipboard, *text, deadline), asio::detached);
  co_return ordered_json(nullptr);
}

asio::awaitable<CommandResult> report_screenshot(const Args& args, ZolvState& state, const AppHandle&) {
  auto conversation_id = args.required<std::string>("conversationId");
  CO_RETURN_IF_ERROR(conversation_id);
  const std::string id = *conversation_id;
  // The alert's body is the conversation id itself. The lambda holds its own copy, so it does not
  // depend on this frame.
  commands::BodyMaker body = [id] { return id; };
  co_await send_to_conversation_peer(state, id, protocol::WireKind::KIND_SCREENSHOT_ALERT, body);
  logging::logger(logging::kDesktopCommands)
      ->info("[ZOLV] Screenshot alert sent for {}", zolv_runtime::utf8_prefix_chars(id, 8));
  co_return ordered_json(nullptr);
}

// A setter that stores only while a database is open and never reports a failed write.
asio::awaitable<void> store_setting(ZolvState& state, std::string_view key, std::string_view value) {
  auto db = co_await state.persistence.lock();
  if (db->has_value()) (void)(*db)->save_kv(key, value);
}

asio::awaitable<CommandResult> set_typing_indicators(const Args& args, ZolvState& state, const AppHandle&) {
  auto enabled = args.required<bool>("enabled");
  CO_RETURN_IF_ERROR(enabled);
  // Both views point to string literals, which live as long as the program, so they stay valid
  // while store_setting is suspended.
  const std::string_view value = *enabled ? "true" : "false";
  co_await store_setting(state, "typing_indicators_enabled", value);
  co_return ordered_json(nullptr);
}

asio::awaitable<CommandResult> set_online_status_visibility(const Args& args, ZolvState& state, const AppHandle&) {
  auto visibility = args.required<std::string>("visibility");
  CO_RETURN_IF_ERROR(visibility);
  // store_setting takes a view, so the string it points to must live until the co_await ends; this
  // local does.
  const std::string value = *visibility;
  co_await store_setting(state, "online_status_visibility", value);
  co_return ordered_json(nullptr);
}

asio::awaitable<CommandResult> get_online_status_visibility(const Args&, ZolvState& state, const AppHandle&) {
  // The answer when no database is open, the load fails, or no readable value is stored.
  std::string result = "nobody";
  {
    auto db = co_await state.persistence.lock();
    if (db->has_value()) {
      auto v = (*db)->load_kv("online_status_visibility");
      if (v && v->has_value()) {
        std::string text((*v)->begin(), (*v)->end());
        // If sanitizing would change the text, it held invalid UTF-8. Such a value is ignored, not
        // repaired, and "nobody" stands.
        if (sanitize_utf8(text) == text) result = std::move(text);
      }
    }
  }
  co_return ordered_json(result);
}

}  // namespace

void register_privacy_commands(CommandTable& table) {
  table.add("toggle_travel_mode", toggle_travel_mode);
  table.add("get_travel_mode", get_travel_mode);
  table.add("toggle_privacy_mode", toggle_privacy_mode);
  table.add("get_privacy_mode", get_privacy_mode);
  table.add("copy_secure", copy_secure);
  table.add("report_screenshot", report_screenshot);
  table.add("set_typing_indicators", set_typing_indicators);
  table.add("set_online_status_visibility", set_online_status_visibility);
  table.add("get_online_status_visibility", get_online_status_visibility);
}

}  // namespace zolv_desktop_lib::commands
