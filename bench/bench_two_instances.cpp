// Two zolv-headless processes on loopback inside a network namespace of this program's own: time
// from writing `send_message` to A until B writes "message-received" (median and 99th
// percentile over texts sent one at a time), and texts per second for a burst. Run once with the
// test-only batching setting (batch size 1, no delay: the core's own cost) and once with the
// shipped settings, beside the bound the batching stage sets by design. The first run is set
// beside what a text cannot avoid, measured in the same run: one raw request round trip of a
// text's size over one connection between two hosts of our stack, plus one text encrypted and
// decrypted through two session managers.
//   bench_two_instances [sequential texts (200)] [burst texts (2000)]
//   ZOLV_HEADLESS  path of zolv-headless (default: ../tools/zolv-headless beside this program)
// Needs root (a network namespace); prints a note and exits 0 otherwise.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "headless_child.hpp"
#include "host_pair.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/session.hpp"

namespace {

using zolv_bench::Child;
using zolv_bench::Clock;
using zolv_bench::json;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Floor {
  double crypto_ms = 0, raw_ms = 0;
  std::size_t envelope_bytes = 0;
};

// Median of one text's encryption and decryption, then median of one raw request round trip
// carrying as many bytes as that text's envelope.
Floor measure_floor(std::size_t rounds) {
  using zolv_desktop_lib::SessionManager;
  zolv_desktop_lib::logging::Filter quiet;
  quiet.default_level = spdlog::level::err;
  zolv_desktop_lib::logging::set_filter(quiet);
  Floor f;
  SessionManager a = SessionManager::create();
  SessionManager b = SessionManager::create();
  auto ack = b.handle_handshake_init("A", a.create_handshake_init("B"));
  if (!ack || !a.handle_handshake_ack("B", *ack)) std::abort();
  std::vector<double> crypto;
  for (std::size_t i = 0; i <= rounds; ++i) {
    const std::string text = "text " + std::to_string(i);
    const auto start = Clock::now();
    auto env = a.encrypt_for_peer("B", text, "c", "00000000-0000-4000-8000-000000000000");
    if (!env || !b.decrypt_from_peer("A", *env, "c")) std::abort();
    if (i > 0) crypto.push_back(ms(Clock::now() - start));  // the first one carries the ratchet step
    f.envelope_bytes = env->size();
  }
  f.crypto_ms = median(crypto);

  zolv_bench::HostPair hosts;
  const std::vector<uint8_t> payload(f.envelope_bytes, 0x5a);
  hosts.send(payload, 4);  // connect and warm up
  std::vector<double> raw;
  for (std::size_t i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (hosts.send(payload, 1) != 1) std::abort();
    raw.push_back(ms(Clock::now() - start));
  }
  f.raw_ms = median(raw);
  return f;
}

struct Result {
  double median_ms = 0, p99_ms = 0, texts_per_s = 0;
};

Result run(const std::filesystem::path& dir, bool test_batching, std::size_t sequential, std::size_t burst) {
  std::vector<std::string> flags;
  if (test_batching) flags.push_back("--test-batching");
  Child a(dir / "a", flags), b(dir / "b", flags);
  const std::string conversation = zolv_bench::meet(a, b);

  // One at a time: each text waits until the previous one arrived.
  std::vector<double> latencies;
  for (std::size_t i = 0; i < sequential; ++i) {
    const auto start = Clock::now();
    a.send("send_message", {{"conversationId", conversation}, {"plaintext", "text " + std::to_string(i)}});
    const auto arrived = b.event_times("message-received", i + 1).at(i);
    latencies.push_back(ms(arrived - start));
  }
  std::sort(latencies.begin(), latencies.end());
  Result r;
  r.median_ms = latencies[latencies.size() / 2];
  r.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];

  // A burst: from the first send to the last arrival.
  const auto start = Clock::now();
  for (std::size_t i = 0; i < burst; ++i) {
    a.send("send_message", {{"conversationId", conversation}, {"plaintext", "burst " + std::to_string(i)}});
  }
  const auto last = b.event_times("message-received", sequential + burst).back();
  r.texts_per_s = static_cast<double>(burst) / std::chrono::duration<double>(last - start).count();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t sequential = argc > 1 ? std::stoul(argv[1]) : 200;
  const std::size_t burst = argc > 2 ? std::stoul(argv[2]) : 2000;
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
    std::puts("bench_two_instances: needs root for a network namespace of its own; nothing measured");
    return 0;
  }
  char tmpl[] = "/tmp/zolv-bench-net-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path root = tmpl;

  const Floor floor = measure_floor(std::max<std::size_t>(sequential, 50));
  const double goal = 2 * (floor.raw_ms + floor.crypto_ms);
  std::printf("raw request round trip (%zu bytes, one connection): median %.3f ms; text encrypt and decrypt: median %.3f ms\n",
              floor.envelope_bytes, floor.raw_ms, floor.crypto_ms);
  const Result fast = run(root / "test-batching", true, sequential, burst);
  std::printf("test batching (batch 1, no delay): median %.2f ms, p99 %.2f ms, %.0f texts/s  (goal: median <= 2 x (%.3f + %.3f) = %.2f ms: %s)\n",
              fast.median_ms, fast.p99_ms, fast.texts_per_s, floor.raw_ms, floor.crypto_ms, goal,
              fast.median_ms <= goal ? "met" : "NOT met");
  const Result shipped = run(root / "shipped", false, sequential / 4, burst / 10);
  std::printf(
      "shipped settings (batch 2, delay < 50 ms, 5 s tick): median %.2f ms, p99 %.2f ms, %.0f texts/s\n"
      "  bound by design: each real entry waits a uniform delay below 50 ms (mean 25 ms) and the node waits\n"
      "  them out one after another, so at most ~40 texts/s; a payload queued alone leaves at once in 2 of\n"
      "  3 cases (a cover envelope fills the batch of 2), else with the next payload or at the next 5 s tick.\n",
      shipped.median_ms, shipped.p99_ms, shipped.texts_per_s);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
