// Request-response throughput over one QUIC connection on loopback: our stack to our stack,
// then the js peer to the js peer (shared/interop-js, when its node_modules are installed) in
// the same run, printed side by side.
//   ZOLV_INTEROP_JS_DIR  the js peer's folder with node_modules (default: <build>/interop-js, which
//                        the interop tests set up)
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <zolv_network/messaging.hpp>
#include <zolv_p2p/host.hpp>
#include <zolv_test/js_peer.hpp>

#include "host_pair.hpp"

namespace {

using namespace zolv_p2p;

struct Figures {
  double req_per_s = 0;
  double mb_per_s = 0;
};
std::map<std::pair<size_t, int>, Figures> g_ours;

constexpr int kConcurrency[] = {1, 16};

size_t count_for(size_t size) { return size >= 1024 * 1024 ? 200 : 5000; }

// One sender host and one responder host on a one-thread context; each benchmark iteration
// sends count_for(size) requests over the single connection, `concurrency` at a time.
void BM_OursToOurs(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const int concurrency = static_cast<int>(state.range(1));
  const size_t count = count_for(size);
  zolv_bench::HostPair hosts;
  const std::vector<uint8_t> payload(size, 0x5a);
  auto run_batch = [&](size_t n) { return hosts.send(payload, n, concurrency); };
  run_batch(4);  // connect and warm up
  size_t accepted = 0, total = 0;
  for (auto _ : state) {
    accepted += run_batch(count);
    total += count;
  }
  if (accepted != total) state.SkipWithError("requests not accepted");
  state.counters["req_per_s"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] =
      benchmark::Counter(static_cast<double>(total * size) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OursToOurs)
    ->ArgsProduct({{100, 1024 * 1024}, {1, 16}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Captures our figures for the comparison table.
class Collect : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (auto& r : runs) {
      size_t size = 0;
      int conc = 0;
      if (std::sscanf(r.benchmark_name().c_str(), "BM_OursToOurs/%zu/%d", &size, &conc) != 2) continue;
      auto rq = r.counters.find("req_per_s");
      auto mb = r.counters.find("MB_per_s");
      if (rq != r.counters.end() && mb != r.counters.end()) g_ours[{size, conc}] = {rq->second.value, mb->second.value};
    }
  }
};

// Runs the js peer's listener and its bench client; returns the client's figures.
std::optional<Figures> js_bench(const std::filesystem::path& dir, size_t size, size_t count, int concurrency) {
  zolv_test::JsPeer listener({"listen", "--quiet"}, "peer.mjs", dir);
  const auto addr = listener.listening_text();
  if (!addr) return std::nullopt;
  zolv_test::JsPeer client({"bench", *addr, std::to_string(size), std::to_string(count), "--concurrency",
                            std::to_string(concurrency)},
                           "peer.mjs", dir);
  client.wait_exit();
  std::optional<Figures> result;
  for (const auto& j : client.events("bench")) result = Figures{j["req_per_s"].get<double>(), j["mb_per_s"].get<double>()};
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto dir = zolv_test::installed_js_dir();
  std::printf("\n%-10s %-5s %14s %12s %14s %12s %8s\n", "payload", "conc", "ours req/s", "ours MB/s", "js req/s",
              "js MB/s", "ratio");
  for (auto& [key, ours] : g_ours) {
    auto [size, conc] = key;
    std::optional<Figures> js;
    if (dir) js = js_bench(*dir, size, count_for(size), conc);
    if (js) {
      std::printf("%-10zu %-5d %14.0f %12.1f %14.0f %12.1f %7.2fx\n", size, conc, ours.req_per_s, ours.mb_per_s,
                  js->req_per_s, js->mb_per_s, ours.req_per_s / js->req_per_s);
    } else {
      std::printf("%-10zu %-5d %14.0f %12.1f %14s %12s %8s\n", size, conc, ours.req_per_s, ours.mb_per_s, "n/a", "n/a",
                  "");
    }
  }
  if (!dir) std::printf("(js figures need the js peer installed: set ZOLV_INTEROP_JS_DIR)\n");
  return 0;
}
