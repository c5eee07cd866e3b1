// File throughput A→B: two zolv-headless processes on loopback inside a network namespace of this
// program's own, from writing `send_file_message` to A until B writes "message-received", once
// with the shipped batching settings and once with the test-only setting (batch size 1, no delay:
// the core's own cost). Printed beside the bound the batching stage sets by design (one 512 KiB
// chunk per uniform delay below 50 ms, handed over one after another) and beside the transport's
// raw request throughput in the same run (requests of a full chunk's size, one at a time, between
// two hosts of our stack in this process). Goals, each printed as a ratio beside its floor: shipped
// throughput at least 0.83 of the bound, and the core without batching delay at least 0.6 of the
// raw transport.
//   bench_files [file MiB (40)] [rounds (3)]
//   ZOLV_HEADLESS  path of zolv-headless (default: ../tools/zolv-headless beside this program)
// Needs root (a network namespace); prints a note and exits 0 otherwise.
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <zolv_files/chunk.hpp>
#include <zolv_network/messaging.hpp>
#include <zolv_p2p/host.hpp>

#include "headless_child.hpp"
#include "host_pair.hpp"

namespace {

using zolv_bench::Child;
using zolv_bench::Clock;
using zolv_bench::json;
using namespace std::chrono_literals;

constexpr double kMiB = 1024.0 * 1024.0;
// Mean of the batching stage's uniform delay below 50 ms.
constexpr double kMeanDelaySeconds = 0.025;
// A full chunk's request: kind byte and JSON around 699,052 Base64 characters.
constexpr std::size_t kChunkRequestBytes = 699'300;
// Floors of the two goals: shipped throughput against the bound, the core against the transport.
constexpr double kShippedFloor = 0.83;
constexpr double kCoreFloor = 0.6;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// MiB/s of file bytes for `rounds` sends of `path` (size `bytes`), best round.
double file_throughput(const std::filesystem::path& dir, bool test_batching, const std::filesystem::path& path,
                       std::size_t bytes, int rounds) {
  std::vector<std::string> flags;
  if (test_batching) flags.push_back("--test-batching");
  Child a(dir / "a", flags), b(dir / "b", flags);
  const std::string conversation = zolv_bench::meet(a, b);
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    const json answer = a.call("send_file_message", {{"conversationId", conversation}, {"filePath", path.string()}});
    if (!answer.contains("ok")) {
      std::fprintf(stderr, "send_file_message failed: %s\n", answer.dump().c_str());
      return 0;
    }
    const auto arrived = b.event_times("message-received", static_cast<std::size_t>(r + 1)).at(static_cast<std::size_t>(r));
    best = std::max(best, static_cast<double>(bytes) / kMiB / seconds(arrived - start));
  }
  return best;
}

// MiB/s of chunk bytes for requests of a full chunk's size sent one after another.
double raw_request_throughput(std::size_t requests) {
  zolv_bench::HostPair hosts;
  const std::vector<uint8_t> payload(kChunkRequestBytes, 0x5a);
  hosts.send(payload, 4);  // connect and warm up
  const auto start = Clock::now();
  hosts.send(payload, requests);
  const double elapsed = seconds(Clock::now() - start);
  return static_cast<double>(requests * zolv_files::kChunkSize) / kMiB / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 40;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 3;
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
    std::puts("bench_files: needs root for a network namespace of its own; nothing measured");
    return 0;
  }
  char tmpl[] = "/tmp/zolv-bench-files-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path root = tmpl;
  const std::size_t bytes = mib * 1024 * 1024;
  {
    std::vector<char> data(bytes);
    std::mt19937 rng(7);
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(root / "file.bin", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  }

  const double raw = raw_request_throughput(std::max<std::size_t>(mib * 2, 20));
  const double fast = file_throughput(root / "test-batching", true, root / "file.bin", bytes, rounds);
  const double shipped = file_throughput(root / "shipped", false, root / "file.bin", bytes, rounds);
  const double bound = static_cast<double>(zolv_files::kChunkSize) / kMiB / kMeanDelaySeconds;
  std::printf("file of %zu MiB A->B, best of %d:\n", mib, rounds);
  std::printf("  transport, raw requests of a chunk's size one at a time: %8.1f MiB/s\n", raw);
  std::printf("  test batching (batch 1, no delay):                       %8.1f MiB/s  test/raw = %.2f (goal >= %.2f)\n",
              fast, fast / raw, kCoreFloor);
  std::printf("  shipped settings:                                        %8.1f MiB/s\n", shipped);
  std::printf("  batching bound (512 KiB per mean 25 ms delay):           %8.1f MiB/s  shipped/bound = %.2f (goal >= %.2f)\n",
              bound, shipped / bound, kShippedFloor);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
