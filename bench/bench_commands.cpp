// get_conversations as the sidebar polls it: 1,000 contacts with 100 messages each (20 to 200
// characters, a tenth of them unread), from dispatch through the command table to the answer's
// JSON text. Goals: median under 3 ms; writing the answer costs no more than the lookup it
// writes (get_conversations_write_vs_lookup: written_per_lookup at most 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <zolv_crypto/random.hpp>
#include <zolv_platform/keychain.hpp>

#include "zolv_desktop_lib/async_mutex.hpp"
#include "zolv_desktop_lib/commands.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace zolv_desktop_lib;

constexpr int kContacts = 1000;
constexpr int kMessagesEach = 100;

struct World {
  World() {
    dir = fs::temp_directory_path() / ("zolv-bench-commands-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    scope.emplace(keychain);
    state = ZolvState::create();

    zolv_crypto::DeterministicRandom random(7);
    std::vector<Contact> contacts;
    std::map<std::string, std::vector<Message>> messages;
    std::map<std::string, uint32_t> unread;
    const uint64_t clock = 1'700'000'000'000;
    for (int c = 0; c < kContacts; ++c) {
      const std::string conversation = "conv-" + std::to_string(c);
      contacts.push_back({"contact-" + std::to_string(c), "Contact " + std::to_string(c), std::string(64, 'a'),
                          conversation});
      auto& list = messages[conversation];
      for (int m = 0; m < kMessagesEach; ++m) {
        uint8_t r[5];
        random.fill(r);
        Message msg;
        msg.id = conversation + "-" + std::to_string(m);
        msg.conversation_id = conversation;
        msg.text = std::string(20 + (r[0] | (r[1] << 8)) % 181, static_cast<char>('a' + m % 26));
        // Last-message times in no particular order across conversations, so the sort has work.
        msg.timestamp = clock + (r[2] | (r[3] << 8) | (r[4] << 16));
        msg.is_mine = m % 2 == 0;
        msg.status = "delivered";
        list.push_back(std::move(msg));
      }
      unread[conversation] = kMessagesEach / 10;
    }
    asio::io_context io;
    spawn_task(io.get_executor(),
               [](std::shared_ptr<ZolvState> s, std::vector<Contact> c, std::map<std::string, std::vector<Message>> m,
                  std::map<std::string, uint32_t> u) -> asio::awaitable<void> {
                 *co_await s->contacts.lock() = std::move(c);
                 *co_await s->messages.lock() = std::move(m);
                 *co_await s->unread_counts.lock() = std::move(u);
               }(state, std::move(contacts), std::move(messages), std::move(unread)),
               [](std::exception_ptr) {});
    io.run();
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path dir;
  zolv_platform::InMemoryKeychain keychain;
  std::optional<zolv_platform::ScopedKeychain> scope;
  std::shared_ptr<ZolvState> state;
};

// One world for every benchmark in the run.
World& the_world() {
  static World* world = new World;
  return *world;
}

void get_conversations(benchmark::State& bench) {
  World& world = the_world();
  const CommandTable table = build_command_table();
  asio::io_context io;
  const AppHandle app(io.get_executor(), {});
  std::string text;
  for (auto _ : bench) {
    // As the page and zolv-headless take it: a written answer as its text.
    Invocation call{"get_conversations", nlohmann::json::object(),
                    [&text](CommandResult r) { text = r ? r->dump() : r.error(); },
                    [&text](WrittenResult r) { text = r ? std::move(r->json) : r.error(); }};
    table.dispatch(call, world.state, app);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(text.data());
  }
  bench.counters["answer_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(get_conversations)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

// The parts, to see where the time goes: the state operation alone, and the answer's JSON alone,
// as a tree dumped (how it was written before) and as written text.
void get_conversations_state_only(benchmark::State& bench) {
  World& world = the_world();
  asio::io_context io;
  std::size_t n = 0;
  for (auto _ : bench) {
    spawn_task(io.get_executor(), world.state->get_conversations(),
               [&n](std::exception_ptr, std::vector<ConversationSummary> list) { n = list.size(); });
    io.restart();
    io.run();
  }
  benchmark::DoNotOptimize(n);
}
BENCHMARK(get_conversations_state_only)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

// The list as the command's lookup returns it, for the benchmarks that time only the writing.
std::vector<ConversationSummary> conversation_list(World& world) {
  asio::io_context io;
  std::vector<ConversationSummary> list;
  spawn_task(io.get_executor(), world.state->get_conversations(),
             [&list](std::exception_ptr, std::vector<ConversationSummary> l) { list = std::move(l); });
  io.run();
  return list;
}

void get_conversations_json_only(benchmark::State& bench) {
  World& world = the_world();
  const std::vector<ConversationSummary> list = conversation_list(world);
  for (auto _ : bench) {
    const std::string text = to_json_text(list);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(get_conversations_json_only)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

void get_conversations_written_only(benchmark::State& bench) {
  World& world = the_world();
  const std::vector<ConversationSummary> list = conversation_list(world);
  for (auto _ : bench) {
    const std::string text = write_conversation_list(list);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(get_conversations_written_only)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

// Writing the answer against the lookup it writes, in one run: each iteration times the lookup,
// then the tree dumped, then the written text, on the same list, so a busy machine slows all
// three alike. written_per_lookup is the goal's ratio; tree_per_lookup is where it stood.
void get_conversations_write_vs_lookup(benchmark::State& bench) {
  using Clock = std::chrono::steady_clock;
  World& world = the_world();
  asio::io_context io;
  Clock::duration lookup{}, tree{}, written{};
  for (auto _ : bench) {
    std::vector<ConversationSummary> list;
    const auto t0 = Clock::now();
    spawn_task(io.get_executor(), world.state->get_conversations(),
               [&list](std::exception_ptr, std::vector<ConversationSummary> l) { list = std::move(l); });
    io.restart();
    io.run();
    const auto t1 = Clock::now();
    const std::string a = to_json_text(list);
    benchmark::DoNotOptimize(a.data());
    const auto t2 = Clock::now();
    const std::string b = write_conversation_list(list);
    benchmark::DoNotOptimize(b.data());
    const auto t3 = Clock::now();
    lookup += t1 - t0;
    tree += t2 - t1;
    written += t3 - t2;
    if (a != b) bench.SkipWithError("written text differs from the tree's");
  }
  const auto us = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(bench.iterations());
  };
  bench.counters["lookup_us"] = us(lookup);
  bench.counters["tree_us"] = us(tree);
  bench.counters["written_us"] = us(written);
  bench.counters["tree_per_lookup"] = us(tree) / us(lookup);
  bench.counters["written_per_lookup"] = us(written) / us(lookup);
}
BENCHMARK(get_conversations_write_vs_lookup)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
