// Appearance, privacy and message-lifetime commands, run in-process through the command table so
// the clock, the clipboard and the stored bytes can be set and read directly.
#include <future>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <zolv_crypto/clock.hpp>

#include "../state/state_fixture.hpp"
#include "zolv_desktop_lib/commands.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib::test {
namespace {

using json = nlohmann::json;
// Milliseconds in a day: 24 × 60 × 60 × 1000.
constexpr int64_t kDay = 86'400'000;

// Commands use it on the runtime thread while the test looks at it from its own, hence the mutex.
// No method may suspend while it holds the lock.
class FakeClipboard final : public Clipboard {
 public:
  asio::awaitable<std::expected<void, std::string>> write_text(std::string text) override {
    std::lock_guard lk(m_);
    // A failure leaves the text and the count untouched, and it stays set for later writes.
    if (fail_) co_return std::unexpected(*fail_);
    text_ = std::move(text);
    ++writes_;
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<std::string, std::string>> read_text() override {
    std::lock_guard lk(m_);
    co_return text_;
  }
  std::string text() {
    std::lock_guard lk(m_);
    return text_;
  }
  void user_copies(std::string t) {
    std::lock_guard lk(m_);
    // Not counted as a write, so writes() tells only what the commands did.
    text_ = std::move(t);
  }
  void fail_with(std::string e) {
    std::lock_guard lk(m_);
    fail_ = std::move(e);
  }
  int writes() {
    std::lock_guard lk(m_);
    return writes_;
  }

 private:
  std::mutex m_;
  std::string text_ = "before";
  std::optional<std::string> fail_;
  int writes_ = 0;
};

// Commands run on one background thread while the test thread waits for each answer. The database
// stays closed until a test opens it, so the behaviour without one can be tested too.
class SettingsCommands : public DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    // The manual clock is in force before the state is created and before the thread starts.
    clock_scope_.emplace(clock_);
    state_ = ZolvState::create();
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    // Dropping the guard lets run() return once the remaining work is done. The thread is joined
    // before the state and the clock are taken away, since handlers may still use both.
    work_.reset();
    thread_.join();
    state_.reset();
    clock_scope_.reset();
    DataFolderTest::TearDown();
  }

  // The answer: the value (keys in the order written), or {"err": text}.
  nlohmann::ordered_json call(const std::string& name, json args = json::object()) {
    // The promise lives on this stack frame and the callback holds a reference to it; waiting
    // below keeps it alive until the answer arrives. Never call this from the runtime thread: it
    // would wait for itself.
    std::promise<CommandResult> done;
    Invocation inv{name, std::move(args), [&done](CommandResult r) { done.set_value(std::move(r)); }};
    if (!table_.dispatch(inv, state_, app_)) return nlohmann::ordered_json{{"err", command_not_found(name)}};
    auto r = done.get_future().get();
    if (!r) return nlohmann::ordered_json{{"err", r.error()}};
    return std::move(*r);
  }
  void open_database() { ASSERT_EQ(call("init_persistence"), nullptr); }

  // Runs `fn` with the open database, on the runtime.
  template <typename F>
  auto with_db(F fn) {
    // State and function are parameters, not captures: a coroutine keeps its parameters in its own
    // frame, while the captures would go with the temporary lambda. The lock is held while `fn`
    // runs. The database must be open, because the inner optional is dereferenced without a test.
    return run(
        [](std::shared_ptr<ZolvState> state, F fn) -> asio::awaitable<decltype(fn(std::declval<Persistence&>()))> {
          auto db = co_await state->persistence.lock();
          co_return fn(**db);
        }(state_, fn));
  }
  std::optional<std::string> stored(const std::string& key) {
    return with_db([key](Persistence& db) -> std::optional<std::string> {
      auto v = db.load_kv(key);
      // A failed load and a missing key both read as nothing.
      if (!v || !v->has_value()) return std::nullopt;
      return std::string((*v)->begin(), (*v)->end());
    });
  }
  void store(const std::string& key, const std::string& value) {
    // Writes past the commands, so a test can plant text that they would not store themselves.
    ASSERT_TRUE(with_db([&](Persistence& db) { return db.save_kv(key, std::string_view(value)).has_value(); }));
  }

  // Waits (real time, bounded) until `pred` holds.
  template <typename P>
  bool eventually(P pred) {
    // At most 200 × 20 ms, about 4 s, with one last look after the final sleep.
    for (int i = 0; i < 200; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
  }

  zolv_crypto::ManualClock clock_{1'700'000'000'000};
  std::optional<zolv_crypto::ScopedClock> clock_scope_;
  std::shared_ptr<ZolvState> state_;
  const CommandTable table_ = build_command_table();
  asio::io_context io_;
  // Without this guard run() would return at once, as there is no work when the thread starts. It
  // must be declared after `io_`.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::shared_ptr<FakeClipboard> clipboard_ = std::make_shared<FakeClipboard>();
  // Declared last of the three because it takes both the executor and the clipboard.
  AppHandle app_{io_.get_executor(), nullptr, clipboard_};
};

TEST_F(SettingsCommands, ThemeDefaultsAndStoredForms) {
  // The exact dump pins the key order and that the size is written as 1.0, not 1.
  EXPECT_EQ(call("load_theme_config").dump(), R"({"font_id":"ibm-plex-mono","font_size":1.0,"theme_id":"zolv-red"})");
  // Before the database opens nothing is stored.
  EXPECT_EQ(call("save_theme_config", {{"themeId", "early"}, {"fontId", "x"}, {"fontSize", 3}}), nullptr);
  open_database();
  EXPECT_EQ(call("load_theme_config")["theme_id"], "zolv-red");

  struct Case {
    json size;
    std::string stored;
  };
  // The size is stored as plain decimal text: 1 and 1.0 both give "1", and 1e-7 is written out
  // without an exponent. An empty theme id is a stored value and does not bring back the default.
  for (const auto& c : std::vector<Case>{{1.5, "1.5"}, {1, "1"}, {1.0, "1"}, {1e-7, "0.0000001"}, {-2.25, "-2.25"}}) {
    EXPECT_EQ(call("save_theme_config", {{"themeId", ""}, {"fontId", "x"}, {"fontSize", c.size}}), nullptr);
    EXPECT_EQ(stored("font_size"), c.stored) << c.size;
    const auto loaded = call("load_theme_config");
    EXPECT_EQ(loaded["theme_id"], "");
    EXPECT_EQ(loaded["font_id"], "x");
    EXPECT_EQ(loaded["font_size"].get<double>(), c.size.get<double>());
  }
  // Text that is no number falls back to 1.0 and leaves the other two settings alone.
  store("font_size", "abc");
  EXPECT_EQ(call("load_theme_config").dump(), R"({"font_id":"x","font_size":1.0,"theme_id":""})");
  // This one does parse as a number, but JSON has no infinity, so the answer holds null instead of
  // the default.
  store("font_size", "inf");
  EXPECT_EQ(call("load_theme_config")["font_size"], nullptr);
  // A value that is not valid UTF-8 is treated as absent and gives the default theme.
  store("theme_id", "\xFF");
  EXPECT_EQ(call("load_theme_config")["theme_id"], "zolv-red");

  // A number inside a string is not converted; the argument is rejected before anything is saved.
  EXPECT_EQ(call("save_theme_config", {{"themeId", "a"}, {"fontId", "b"}, {"fontSize", "1.5"}})["err"],
            "invalid args `fontSize` for command `save_theme_config`: invalid type: string, expected f64");
  EXPECT_EQ(call("get_wallet_balance").dump(), R"({"balance_cents":0,"display":"$0.00"})");
  EXPECT_EQ(call("get_crypto_stats").dump(),
            R"({"messages_encrypted":0,"messages_decrypted":0,"ratchet_steps":0,"sealed_sender_wraps":0,"bytes_encrypted":0})");
}

TEST_F(SettingsCommands, ModesAndStoredPrivacySettings) {
  EXPECT_EQ(call("get_travel_mode"), false);
  // Toggles answer the new value, not the one before.
  EXPECT_EQ(call("toggle_travel_mode"), true);
  EXPECT_EQ(call("toggle_travel_mode"), false);
  EXPECT_EQ(call("get_privacy_mode"), "Standard");
  EXPECT_EQ(call("toggle_privacy_mode"), "Maximum");
  EXPECT_EQ(call("get_privacy_mode"), "Maximum");
  EXPECT_EQ(call("toggle_privacy_mode"), "Standard");

  // Without a database nothing is stored and the getter answers its default.
  EXPECT_EQ(call("set_typing_indicators", {{"enabled", true}}), nullptr);
  EXPECT_EQ(call("set_online_status_visibility", {{"visibility", "everyone"}}), nullptr);
  EXPECT_EQ(call("get_online_status_visibility"), "nobody");
  open_database();
  EXPECT_EQ(stored("typing_indicators_enabled"), std::nullopt);
  EXPECT_EQ(call("get_online_status_visibility"), "nobody");
  EXPECT_EQ(call("set_typing_indicators", {{"enabled", true}}), nullptr);
  EXPECT_EQ(stored("typing_indicators_enabled"), "true");
  EXPECT_EQ(call("set_typing_indicators", {{"enabled", false}}), nullptr);
  EXPECT_EQ(stored("typing_indicators_enabled"), "false");
  EXPECT_EQ(call("set_typing_indicators", {{"enabled", "yes"}})["err"],
            "invalid args `enabled` for command `set_typing_indicators`: invalid type: string, expected a boolean");
  // The visibility text is stored without a check. A stored empty text is returned as such, unlike
  // a missing one, which reads "nobody".
  EXPECT_EQ(call("set_online_status_visibility", {{"visibility", ""}}), nullptr);
  EXPECT_EQ(call("get_online_status_visibility"), "");
}

TEST_F(SettingsCommands, CopySecureClearsOnlyItsOwnText) {
  const int64_t t0 = clock_.now_unix_millis();
  EXPECT_EQ(call("copy_secure", {{"text", "s3cret"}}), nullptr);
  EXPECT_EQ(clipboard_->text(), "s3cret");
  // 100 ms short of the 30 s after which the text is cleared. The real sleep gives the runtime
  // thread time to clear too early, since there is no event to wait for when nothing should
  // happen.
  clock_.set_millis(t0 + 29'900);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(clipboard_->text(), "s3cret");
  clock_.set_millis(t0 + 30'000);
  EXPECT_TRUE(eventually([&] { return clipboard_->text().empty(); }));

  // The empty text is copied and its clear scheduled too.
  EXPECT_EQ(call("copy_secure", {{"text", ""}}), nullptr);
  // Clearing an empty text changes nothing visible, so the write count is the only sign. The copy
  // was made at 30 s, which puts its clear at 60 s.
  const int writes = clipboard_->writes();
  clock_.set_millis(t0 + 60'000);
  EXPECT_TRUE(eventually([&] { return clipboard_->writes() == writes + 1; }));

  // Calls at 0 s and 20 s: the first clear finds the second text and leaves it; the second clears
  // at 50 s.
  const int64_t t1 = clock_.now_unix_millis();
  EXPECT_EQ(call("copy_secure", {{"text", "first"}}), nullptr);
  // The second copy starts its own 30 s from here, so it is due at 50 s and not at 30 s.
  clock_.set_millis(t1 + 20'000);
  EXPECT_EQ(call("copy_secure", {{"text", "second"}}), nullptr);
  clock_.set_millis(t1 + 30'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(clipboard_->text(), "second");
  clock_.set_millis(t1 + 50'000);
  EXPECT_TRUE(eventually([&] { return clipboard_->text().empty(); }));

  // What the user copied since stays.
  const int64_t t2 = clock_.now_unix_millis();
  EXPECT_EQ(call("copy_secure", {{"text", "mine"}}), nullptr);
  // Changes the text behind the command's back; the clear compares the clipboard with what it
  // copied and finds a difference.
  clipboard_->user_copies("the user's own");
  clock_.set_millis(t2 + 30'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(clipboard_->text(), "the user's own");

  // A failed write is answered as it stands, and nothing is scheduled.
  clipboard_->fail_with("X");
  EXPECT_EQ(call("copy_secure", {{"text", "y"}})["err"], "X");
}

TEST_F(SettingsCommands, ScreenshotAlertWithoutPeerStillLogs) {
  LogCapture log("zolv_desktop_lib::commands");
  EXPECT_EQ(call("report_screenshot", {{"conversationId", "abc12"}}), nullptr);
  EXPECT_EQ(call("report_screenshot", {{"conversationId", "0123456789abcdef0123456789abcdef0123"}}), nullptr);
  EXPECT_EQ(log.count("info [ZOLV] Screenshot alert sent for abc12"), 1);
  // Ids are cut to eight characters in the log. The newline in the pattern proves that nothing
  // follows them, while the five characters of "abc12" above are shown whole.
  EXPECT_EQ(log.count("info [ZOLV] Screenshot alert sent for 01234567\n"), 1) << log.text();
}

TEST_F(SettingsCommands, TimersNeedTheDatabaseAndReadStrictNumbers) {
  EXPECT_EQ(call("set_disappearing_timer", {{"conversationId", "c"}, {"seconds", 30}})["err"], "Database not initialized");
  EXPECT_EQ(call("get_disappearing_timer", {{"conversationId", "c"}})["err"], "Database not initialized");
  // Unlike the two timer commands, deletion without a database is no error: it has removed
  // nothing.
  EXPECT_EQ(call("run_scheduled_deletion"), 0);
  LogCapture log("zolv_desktop_lib::commands");
  EXPECT_EQ(call("set_retention_policy", {{"conversationId", "c"}, {"maxDays", 0}}), nullptr);
  // Zero days means no limit and is logged as "forever".
  EXPECT_EQ(log.count("info [ZOLV] Retention policy set: forever days for c"), 1);

  open_database();
  EXPECT_EQ(call("set_disappearing_timer", {{"conversationId", "conversation-1"}, {"seconds", 0}}), nullptr);
  EXPECT_EQ(stored("disappearing:conversation-1"), "0");
  EXPECT_EQ(log.count("info [ZOLV] Disappearing timer set: 0s for conversa"), 1);
  EXPECT_EQ(call("get_disappearing_timer", {{"conversationId", "unknown"}}), 0);
  // A leading plus is accepted, but a trailing space, a minus, a lone plus or an empty text makes
  // the whole value 0. The largest 64-bit number is read exactly, and one more overflows and also
  // gives 0.
  for (const auto& [text, value] : std::vector<std::pair<std::string, uint64_t>>{
           {"+30", 30}, {"30 ", 0}, {"-30", 0}, {"", 0}, {"+", 0}, {"18446744073709551615", 18446744073709551615ull},
           {"18446744073709551616", 0}}) {
    store("disappearing:c", text);
    EXPECT_EQ(call("get_disappearing_timer", {{"conversationId", "c"}}).get<uint64_t>(), value) << text;
  }
  // A negative number never reaches the store: the argument itself must be unsigned.
  EXPECT_EQ(call("set_disappearing_timer", {{"conversationId", "c"}, {"seconds", -1}})["err"],
            "invalid args `seconds` for command `set_disappearing_timer`: invalid value: integer, expected u64");
}

TEST_F(SettingsCommands, ScheduledDeletionUsesOneCutoffForDiskAndMemory) {
  open_database();
  const int64_t now = clock_.now_unix_millis();
  ASSERT_FALSE(call("generate_identity").contains("err"));
  ASSERT_EQ(call("add_contact", {{"displayName", "Ann"}, {"publicKeyHex", std::string(64, 'a')}}).contains("err"), false);
  const auto contacts = call("get_contacts");
  ASSERT_EQ(contacts.size(), 1u);
  const std::string conv = contacts[0]["conversation_id"];

  // Messages on both sides of the 7-day line, in the database and in memory.
  const auto put = [&](const std::string& id, int64_t ts) {
    // Puts the same message in the database and in the in-memory list, because a deletion has to
    // remove it from both.
    Message m;
    m.id = id;
    m.conversation_id = conv;
    m.text = id;
    m.timestamp = static_cast<uint64_t>(ts);
    m.status = "sent";
    ASSERT_TRUE(with_db([&](Persistence& db) { return db.save_message(m).has_value(); }));
    run([](std::shared_ptr<ZolvState> s, Message m) -> asio::awaitable<bool> {
      auto messages = co_await s->messages.lock();
      (*messages)[m.conversation_id].push_back(m);
      co_return true;
    }(state_, m));
  };
  // The clock stands still, so the cutoff is exactly now minus 604,800,000 ms. A message on the
  // cutoff stays, and one that is a single millisecond older goes.
  put("kept", now - 7 * kDay);
  put("gone", now - 7 * kDay - 1);
  EXPECT_EQ(call("set_retention_policy", {{"conversationId", conv}, {"maxDays", 7}}), nullptr);
  // Nothing for a conversation without a contact, or for a cutoff before the epoch.
  EXPECT_EQ(call("set_retention_policy", {{"conversationId", "no-contact"}, {"maxDays", 1}}), nullptr);

  LogCapture log("zolv_desktop_lib::persistence");
  // Counts the message once although it was held in two places. The policy without a contact adds
  // nothing.
  EXPECT_EQ(call("run_scheduled_deletion"), 1);
  EXPECT_EQ(log.count("[ZOLV] Scheduled deletion: removed 1 messages older than 7 days from "), 1) << log.text();
  const auto messages = call("get_messages", {{"conversationId", conv}});
  ASSERT_EQ(messages.size(), 1u) << messages.dump();
  EXPECT_EQ(messages[0]["id"], "kept");
  // Reads the database directly, so a message removed only from memory would show up here.
  EXPECT_EQ(with_db([&](Persistence& db) { return db.load_messages(conv)->size(); }), 1u);
  EXPECT_TRUE(call("search_messages", {{"query", "gone"}}).empty());

  // The largest 32-bit number of days is about 3.7 × 10^17 ms, far more than the current time, so
  // the cutoff is negative. Timestamps are unsigned: a negative cutoff cast to that type would
  // become huge and remove every message.
  EXPECT_EQ(call("set_retention_policy", {{"conversationId", conv}, {"maxDays", 4294967295u}}), nullptr);
  EXPECT_EQ(call("run_scheduled_deletion"), 0);
  EXPECT_EQ(call("get_messages", {{"conversationId", conv}}).size(), 1u);
}

}  // namespace
}  // namespace zolv_desktop_lib::test
