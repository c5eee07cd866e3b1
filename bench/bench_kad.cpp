// Kademlia PUT then GET on loopback: a putter and a getter that both know one server node; a
// round is the putter's put (FIND_NODE, PUT_VALUE) followed by the getter's get (GET_VALUE). Our
// stack first, then the js peer doing the same against a js server in the same run; medians
// side by side.
//   ZOLV_INTEROP_JS_DIR  the js peer's folder with node_modules (default: <build>/interop-js, which
//                        the interop tests set up)
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <zolv_p2p/host.hpp>
#include <zolv_p2p/kad.hpp>
#include <zolv_test/js_peer.hpp>

namespace {

using namespace zolv_p2p;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 200;
double g_ours_median_ms = 0;

void drain(const std::shared_ptr<Host>& h) {
  asio::co_spawn(h->executor(), [h]() -> asio::awaitable<void> {
    while (co_await h->next_event()) {
    }
  }, asio::detached);
}

// The next query outcome of `k` (routing updates skipped).
asio::awaitable<std::optional<KadEvent>> outcome(std::shared_ptr<Kademlia> k) {
  for (;;) {
    auto ev = co_await k->next_event();
    if (!ev || !std::holds_alternative<KadRoutingUpdated>(*ev)) co_return ev;
  }
}

void BM_KadPutGetOurs(benchmark::State& state) {
  asio::io_context io, io_server;
  auto work_server = asio::make_work_guard(io_server);
  auto sk = Keypair::generate();
  auto server = *Host::create(io_server.get_executor(), sk, HostConfig{});
  (void)server->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  auto server_kad = Kademlia::create(server);
  drain(server);
  std::thread server_thread([&] { io_server.run(); });

  auto putter = *Host::create(io.get_executor(), Keypair::generate(), HostConfig{});
  auto getter = *Host::create(io.get_executor(), Keypair::generate(), HostConfig{});
  auto put_kad = Kademlia::create(putter);
  auto get_kad = Kademlia::create(getter);
  drain(putter);
  drain(getter);
  const auto server_addr = server->listen_addresses().front();
  put_kad->add_address(sk.peer_id(), server_addr);
  get_kad->add_address(sk.peer_id(), server_addr);

  std::vector<double> rounds_ms;
  int failures = 0;
  int next_key = 0;
  auto run_rounds = [&](int n, bool record) {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < n; ++i) {
        const std::string key_text = "/zolv/bench/" + std::to_string(next_key++);
        std::vector<uint8_t> key(key_text.begin(), key_text.end());
        std::vector<uint8_t> value(64, static_cast<uint8_t>(i));
        const auto start = Clock::now();
        // Each side's calls run on its host's strand. (Named operations: GCC 12 mishandles
        // temporaries inside co_await expressions.)
        auto put_op = asio::co_spawn(putter->executor(), [&]() -> asio::awaitable<std::optional<KadEvent>> {
          if (!put_kad->put_record(KadRecord{key, value, std::nullopt, std::nullopt})) co_return std::nullopt;
          auto k = put_kad;
          co_return co_await outcome(std::move(k));
        }, asio::use_awaitable);
        auto put = co_await std::move(put_op);
        auto get_op = asio::co_spawn(getter->executor(), [&]() -> asio::awaitable<std::optional<KadEvent>> {
          get_kad->get_record(key);
          auto k = get_kad;
          co_return co_await outcome(std::move(k));
        }, asio::use_awaitable);
        auto got = co_await std::move(get_op);
        const auto ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        auto* stored = put ? std::get_if<KadPutRecordFinished>(&*put) : nullptr;
        auto* found = got ? std::get_if<KadGetRecordFound>(&*got) : nullptr;
        if (!stored || stored->error || !found || found->value != value || !found->from) ++failures;
        if (record) rounds_ms.push_back(ms);
      }
      done = true;
    }, asio::detached);
    while (!done) io.run_one();
  };
  run_rounds(5, false);  // connect and warm up
  for (auto _ : state) {
    const auto start = Clock::now();
    run_rounds(kRounds, true);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  if (failures != 0) state.SkipWithError("a round did not store or find its record");
  std::sort(rounds_ms.begin(), rounds_ms.end());
  g_ours_median_ms = rounds_ms.empty() ? 0 : rounds_ms[rounds_ms.size() / 2];
  state.counters["median_round_ms"] = g_ours_median_ms;
  state.counters["rounds"] = static_cast<double>(rounds_ms.size());

  put_kad->shutdown();
  get_kad->shutdown();
  putter->shutdown();
  getter->shutdown();
  asio::post(server->executor(), [server, server_kad] {
    server_kad->shutdown();
    server->shutdown();
  });
  io.run_for(std::chrono::milliseconds(50));
  work_server.reset();
  io_server.stop();
  server_thread.join();
}
BENCHMARK(BM_KadPutGetOurs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

std::optional<std::filesystem::path> js_dir() {
  const auto dir = zolv_test::installed_js_dir();
  if (!dir) return std::nullopt;
  std::error_code ec;
  std::filesystem::copy_file(std::filesystem::path(ZOLV_SOURCE_DIR) / "p2p" / "tests" / "interop" / "kad_peer.mjs",
                             *dir / "kad_peer.mjs", std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return std::nullopt;
  return dir;
}

// A js server (peer.mjs listen) and the js putter and getter (kad_peer.mjs bench); returns
// their median round in milliseconds.
std::optional<double> js_median_ms(const std::filesystem::path& dir) {
  zolv_test::JsPeer listener({"listen", "--quiet"}, "peer.mjs", dir);
  const auto addr = listener.listening_text();
  if (!addr) return std::nullopt;
  // 5 extra rounds mirror our warm-up; js reports the median over all of them.
  zolv_test::JsPeer client({"bench", *addr, std::to_string(kRounds + 5)}, "kad_peer.mjs", dir);
  client.wait_exit();
  std::optional<double> result;
  for (const auto& j : client.events("bench-kad")) {
    if (j.value("found", 0) == kRounds + 5) result = j["median_ms"].get<double>();
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto dir = js_dir();
  std::optional<double> js;
  if (dir) js = js_median_ms(*dir);
  std::printf("\n%-34s %16s %16s %8s\n", "Kademlia PUT then GET (loopback)", "ours median ms", "js median ms", "ratio");
  if (js) {
    std::printf("%-34s %16.3f %16.3f %7.2fx\n", "", g_ours_median_ms, *js, *js / g_ours_median_ms);
  } else {
    std::printf("%-34s %16.3f %16s %8s\n", "", g_ours_median_ms, "n/a", "");
    std::printf("(js figures need the js peer installed: set ZOLV_INTEROP_JS_DIR)\n");
  }
  return 0;
}
