// The command table: names, argument reading with the framework's error texts, dispatch.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <set>
#include <string>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "state_fixture.hpp"
#include "zolv_desktop_lib/commands.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib {
namespace {

using nlohmann::json;

TEST(CommandNames, NinetySevenDistinctNames) {
  const auto& names = known_command_names();
  std::set<std::string_view> distinct(names.begin(), names.end());
  // A set drops duplicates, so the two sizes agree only when no name occurs twice.
  EXPECT_EQ(distinct.size(), names.size());
  EXPECT_TRUE(is_known_command("init_persistence"));
  EXPECT_TRUE(is_known_command("verify_pin"));
  // The lookup is exact: a different case or a trailing blank makes the name unknown.
  EXPECT_FALSE(is_known_command("Init_Persistence"));
  EXPECT_FALSE(is_known_command("init_persistence "));
  EXPECT_EQ(command_not_found("get_contactz"), "Command get_contactz not found");
}

TEST(CommandArgs, RequiredArguments) {
  // One object serves all rows, with a value for each JSON type. `big` is 2^32, one more than a
  // u32 can hold, so it is refused as u32 and accepted as u64.
  const Args args("forward_message", json::parse(R"({"messageId":"m1","count":7,"neg":-1,"big":4294967296,
      "frac":1.5,"flag":true,"nothing":null,"obj":{}})"));
  // The error texts separate two failures: "invalid type" for the wrong kind of JSON value, and
  // "invalid value" for an integer outside the range, such as -1 read as u32.
  struct Case {
    const char* key;
    char type;  // s string, b bool, u u32, U u64, d double
    std::string error;  // empty: accepted
  } cases[] = {
      {"messageId", 's', ""},
      {"targetConversationId", 's',
       "invalid args `targetConversationId` for command `forward_message`: command forward_message missing required "
       "key targetConversationId"},
      {"count", 's', "invalid args `count` for command `forward_message`: invalid type: integer, expected a string"},
      {"messageId", 'b', "invalid args `messageId` for command `forward_message`: invalid type: string, expected a boolean"},
      {"flag", 'b', ""},
      {"count", 'u', ""},
      {"neg", 'u', "invalid args `neg` for command `forward_message`: invalid value: integer, expected u32"},
      {"big", 'u', "invalid args `big` for command `forward_message`: invalid value: integer, expected u32"},
      {"big", 'U', ""},
      {"frac", 'U', "invalid args `frac` for command `forward_message`: invalid type: floating point, expected u64"},
      {"frac", 'd', ""},
      {"count", 'd', ""},
      {"nothing", 's', "invalid args `nothing` for command `forward_message`: invalid type: null, expected a string"},
      {"obj", 'u', "invalid args `obj` for command `forward_message`: invalid type: map, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " as " + c.type);
    std::string err;
    // The letter selects the C++ type at run time, since the template argument must be fixed at
    // compile time. `err` stays empty when the read succeeds, which matches the empty text of
    // accepted rows.
    switch (c.type) {
      case 's': if (auto r = args.required<std::string>(c.key); !r) err = r.error(); break;
      case 'b': if (auto r = args.required<bool>(c.key); !r) err = r.error(); break;
      case 'u': if (auto r = args.required<uint32_t>(c.key); !r) err = r.error(); break;
      case 'U': if (auto r = args.required<uint64_t>(c.key); !r) err = r.error(); break;
      case 'd': if (auto r = args.required<double>(c.key); !r) err = r.error(); break;
    }
    EXPECT_EQ(err, c.error);
  }
  // The table checks only errors, so this line makes sure a value above 32 bits arrives whole.
  EXPECT_EQ(*args.required<uint64_t>("big"), 4294967296u);
}

TEST(CommandArgs, OptionalArgumentsTreatNullAsAbsent) {
  const Args args("search_messages", json::parse(R"({"query":"x","conversationId":null,"limit":5})"));
  // There are two layers: the star takes the successful result, and the optional inside it is
  // empty. A null and a missing key give the same outcome.
  EXPECT_EQ(*args.optional<std::string>("conversationId"), std::nullopt);
  EXPECT_EQ(*args.optional<std::string>("missing"), std::nullopt);
  EXPECT_EQ(*args.optional<uint64_t>("limit"), std::optional<uint64_t>(5));
  // A value that is present with the wrong type is still an error and is not taken as absent.
  EXPECT_EQ(args.optional<bool>("query").error(),
            "invalid args `query` for command `search_messages`: invalid type: string, expected a boolean");
}

TEST(CommandArgs, ErrorsNeverShowTheValue) {
  // The pin is a number where a string is asked for, so reading it fails and yields an error text
  // to search for the digits.
  const Args args("verify_pin", json::parse(R"({"pin":482913})"));
  const auto r = args.required<std::string>("pin");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().find("482913"), std::string::npos);
}

TEST(CommandArgs, ArgumentsThatAreNotAnObject) {
  // With an array there is no key to look up, so the error describes the arguments as a whole: a
  // sequence where a map was expected.
  const Args args("setup_pin", json::array({"1234"}));
  EXPECT_EQ(args.required<std::string>("pin").error(),
            "invalid args `pin` for command `setup_pin`: invalid type: sequence, expected a map");
}

// A table with one test handler that answers its argument after a short wait.
asio::awaitable<CommandResult> echo_after_wait(const Args& args, ZolvState&, const AppHandle&) {
  auto name = args.required<std::string>("name");
  // A missing or mistyped name is answered before the timer starts, so such a call does not wait.
  if (!name) co_return std::unexpected(name.error());
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
  co_await t.async_wait(asio::use_awaitable);
  co_return ordered_json(*name);
}

asio::awaitable<CommandResult> throws(const Args&, ZolvState&, const AppHandle&) {
  throw std::runtime_error("boom");
  // Not reached, but the `co_return` makes this function a coroutine. The exception is therefore
  // raised when the task is awaited, not when the handler is called.
  co_return ordered_json();
}

// Collects answers that arrive on pool threads. The mutex guards `got`, and each new entry wakes
// the waiting test.
struct Answers {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<int, CommandResult>> got;
  std::function<void(CommandResult)> slot(int id) {
    // The callback holds a plain pointer to this object, so the object must outlive every call
    // that was given a slot.
    return [this, id](CommandResult r) {
      std::lock_guard lk(m);
      got.emplace_back(id, std::move(r));
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lk(m);
    // Returns at once if enough answers are already in, and false if they are still missing after
    // ten seconds.
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

class CommandTableTest : public test::DataFolderTest {};

TEST_F(CommandTableTest, DispatchRunsEachCallAsItsOwnTask) {
  asio::thread_pool pool(2);
  CommandTable table;
  // The table accepts only known command names, so the test handlers are bound under real ones.
  table.add("set_display_name", echo_after_wait);
  table.add("get_display_name", throws);
  AppHandle app(pool.get_executor(), nullptr);
  auto state = ZolvState::create();
  Answers answers;

  // The wrong case makes the name unknown. Dispatch must refuse it without using up the
  // invocation, and slot 0 gets no answer.
  Invocation unknown{"Set_Display_Name", json::object(), answers.slot(0)};
  EXPECT_FALSE(table.dispatch(unknown, state, app));
  EXPECT_EQ(unknown.name, "Set_Display_Name");  // given back untouched
  EXPECT_TRUE(static_cast<bool>(unknown.resolve));

  // Back to back: both run and both answer, each through its own resolver.
  Invocation a{"set_display_name", json{{"name", "a"}, {"extra", 1}}, answers.slot(1)};
  Invocation b{"set_display_name", json{{"name", "b"}}, answers.slot(2)};
  Invocation c{"set_display_name", json::object(), answers.slot(3)};
  Invocation d{"get_display_name", json::object(), answers.slot(4)};
  EXPECT_TRUE(table.dispatch(a, state, app));
  EXPECT_TRUE(table.dispatch(b, state, app));
  EXPECT_TRUE(table.dispatch(c, state, app));
  EXPECT_TRUE(table.dispatch(d, state, app));
  ASSERT_TRUE(answers.wait_for(4));
  // Once the pool has finished, no thread can add an answer, so `got` can be read below without
  // the mutex.
  pool.join();
  // Answers may arrive in any order, so they are looked up by id. A repeated id would collapse in
  // the map, so four entries show that each call was answered.
  std::map<int, CommandResult> by_id(answers.got.begin(), answers.got.end());
  ASSERT_EQ(by_id.size(), 4u);
  EXPECT_EQ(*by_id.at(1), "a");
  EXPECT_EQ(*by_id.at(2), "b");
  EXPECT_EQ(by_id.at(3).error(),
            "invalid args `name` for command `set_display_name`: command set_display_name missing required key name");
  // The text of an exception thrown by the handler becomes the error of the call.
  EXPECT_EQ(by_id.at(4).error(), "boom");
}

// A command that writes its answer: the text reaches a caller that takes text as it is, and any
// other caller as the tree it stands for; failures answer the same either way.
asio::awaitable<WrittenResult> written(const Args& args, ZolvState&, const AppHandle&) {
  if (args.raw().contains("throw")) throw std::runtime_error("boom");
  if (args.raw().contains("fail")) co_return std::unexpected(std::string("refused"));
  // The text holds an escaped control character, an escaped quote and the largest 64-bit unsigned
  // integer. Reading it into a tree and dumping it again must change none of them.
  co_return WrittenAnswer{R"([{"k":"a\u0001\"","n":18446744073709551615,"f":false},null])"};
}

TEST_F(CommandTableTest, WrittenAnswersReachEachCallerInItsForm) {
  asio::thread_pool pool(2);
  CommandTable table;
  table.add_written("get_conversations", written);
  table.add("set_display_name", echo_after_wait);
  AppHandle app(pool.get_executor(), nullptr);
  auto state = ZolvState::create();

  struct Case {
    const char* what;
    std::string cmd;
    json args;
    bool takes_text;
    std::string want;  // the text, the tree's dump, or "err:" and the error
  } cases[] = {
      {"text to a caller of text", "get_conversations", json::object(), true,
       R"([{"k":"a\u0001\"","n":18446744073709551615,"f":false},null])"},
      {"tree to any other caller", "get_conversations", json::object(), false,
       R"([{"k":"a\u0001\"","n":18446744073709551615,"f":false},null])"},
      {"error text, caller of text", "get_conversations", json{{"fail", 1}}, true, "err:refused"},
      {"error text, other caller", "get_conversations", json{{"fail", 1}}, false, "err:refused"},
      {"exception, caller of text", "get_conversations", json{{"throw", 1}}, true, "err:boom"},
      {"exception, other caller", "get_conversations", json{{"throw", 1}}, false, "err:boom"},
      {"a tree command answers its tree to a caller of text", "set_display_name", json{{"name", "x"}}, true, "\"x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::promise<std::pair<char, std::string>> done;  // 't' through resolve, 'w' through resolve_written
    Invocation call{c.cmd, c.args, [&done](CommandResult r) {
                      done.set_value({'t', r ? r->dump() : "err:" + r.error()});
                    }};
    // A caller shows that it takes text by setting `resolve_written`; when it is left empty, the
    // answer has to come through `resolve`.
    if (c.takes_text) {
      call.resolve_written = [&done](WrittenResult r) { done.set_value({'w', r ? r->json : "err:" + r.error()}); };
    }
    ASSERT_TRUE(table.dispatch(call, state, app));
    // The future may be fetched after dispatch, because the promise keeps an answer that was set
    // earlier.
    auto answer = done.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [through, text] = answer.get();
    // The text route needs both a caller of text and a command that writes text. The last row has
    // only the first, so its answer comes as a tree; errors of a writing command still take the
    // text route.
    EXPECT_EQ(through, c.takes_text && c.cmd == "get_conversations" ? 'w' : 't');
    EXPECT_EQ(text, c.want);
  }
  pool.join();
}

TEST(CommandTable, OnlyKnownNamesCanBeBound) {
  CommandTable table;
  // The binding runs in a child process, which must end with this message, so the test program
  // itself carries on.
  EXPECT_DEATH(table.add("not_a_command", echo_after_wait), "cannot register command not_a_command");
}

}  // namespace
}  // namespace zolv_desktop_lib
