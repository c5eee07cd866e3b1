// Deletions as the user makes them, from dispatch through the command table to the database: one
// message of a conversation (delete_message_for_me), and a whole conversation of 100 messages
// with its contact (delete_conversation). The database is a keyed one opened as at start-up.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <zolv_platform/keychain.hpp>

#include "zolv_desktop_lib/async_mutex.hpp"
#include "zolv_desktop_lib/commands.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zolv_desktop_lib;

// Fixed counts, so every deletion finds rows that are there.
constexpr int kMessageDeletes = 4000;
constexpr int kConversationDeletes = 200;
constexpr int kMessagesEach = 100;

Message make_message(const std::string& conversation, const std::string& id) {
  Message m;
  m.id = id;
  m.conversation_id = conversation;
  m.text = "See you at the station at half past eight, bring the blue folder please.";
  m.timestamp = 1700000000000;
  m.is_mine = true;
  m.status = "sent";
  m.encrypted_size = 412;
  return m;
}

struct World {
  World() {
    dir = fs::temp_directory_path() / ("zolv-bench-deletes-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    scope.emplace(keychain);
    state = ZolvState::create();
    run([](std::shared_ptr<ZolvState> s) -> asio::awaitable<void> {
      auto opened = Persistence::open();
      if (!opened) std::abort();
      // Rows only in the database: the commands' memory side is a map lookup either way.
      for (int i = 0; i < kMessageDeletes; ++i) {
        (void)opened->save_message(make_message("conv-messages", "m-" + std::to_string(i)));
      }
      for (int c = 0; c < kConversationDeletes; ++c) {
        const std::string conversation = "conv-" + std::to_string(c);
        const Contact contact{"contact-" + std::to_string(c), "Contact", std::string(64, 'a'), conversation};
        (void)opened->save_contact(contact, std::nullopt);
        for (int m = 0; m < kMessagesEach; ++m) {
          (void)opened->save_message(make_message(conversation, conversation + "-" + std::to_string(m)));
        }
      }
      *co_await s->persistence.lock() = std::move(*opened);
    }(state));
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  template <typename Task>
  static void run(Task task) {
    asio::io_context io;
    spawn_task(io.get_executor(), std::move(task), [](std::exception_ptr) {});
    io.run();
  }

  fs::path dir;
  zolv_platform::InMemoryKeychain keychain;
  std::optional<zolv_platform::ScopedKeychain> scope;
  std::shared_ptr<ZolvState> state;
};

World& the_world() {
  static World* world = new World;
  return *world;
}

// Calls the command `name` once an iteration with the arguments `args_of` gives for that call.
template <typename ArgsOf>
void run_calls(benchmark::State& bench, const char* name, ArgsOf args_of) {
  World& world = the_world();
  const CommandTable table = build_command_table();
  asio::io_context io;
  const AppHandle app(io.get_executor(), {});
  int i = 0;
  for (auto _ : bench) {
    bool ok = false;
    Invocation invocation{name, args_of(i++), [&ok](CommandResult r) { ok = r.has_value(); }};
    table.dispatch(invocation, world.state, app);
    io.restart();
    io.run();
    if (!ok) std::abort();
  }
}

void delete_message_for_me(benchmark::State& bench) {
  run_calls(bench, "delete_message_for_me", [](int i) {
    return nlohmann::json{{"messageId", "m-" + std::to_string(i)}, {"conversationId", "conv-messages"}};
  });
}
BENCHMARK(delete_message_for_me)->Unit(benchmark::kMicrosecond)->Iterations(kMessageDeletes);

void delete_conversation(benchmark::State& bench) {
  run_calls(bench, "delete_conversation", [](int c) {
    return nlohmann::json{{"conversationId", "conv-" + std::to_string(c)}, {"forEveryone", false}};
  });
}
BENCHMARK(delete_conversation)->Unit(benchmark::kMicrosecond)->Iterations(kConversationDeletes);

}  // namespace

BENCHMARK_MAIN();
