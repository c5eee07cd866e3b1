// Multicast DNS: time from start (interface watcher, QUIC listener, first query) to each side's
// Discovered of the other, between two network namespaces joined by a veth pair. 20 runs; the
// median is the figure to read (goal: at most 1 s, since the first query goes out at once).
// Needs root for the namespaces.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <zolv_mdns/behaviour.hpp>
#include <zolv_p2p/host.hpp>

#include <zolv_test/netns.hpp>

namespace {

using namespace zolv_mdns;
using Clock = std::chrono::steady_clock;

// Each peer does its work on its own namespace's io context, while the benchmark thread only
// starts it, waits and stops it. start() posts the set-up there and leaves two coroutines running:
// one passes the host's new listen addresses to the behaviour, the other drains the behaviour's
// events and stamps the first sighting of the other peer. That stamp crosses to the benchmark
// thread under the mutex and condition variable. The benchmark takes the later of the two stamps
// as the run's time, and stops both started sides before they are destroyed.
struct Side {
  zolv_test::Netns ns;
  zolv_p2p::Keypair key = zolv_p2p::Keypair::generate();
  std::shared_ptr<zolv_p2p::Host> host;
  std::shared_ptr<Behaviour> behaviour;
  bool stopping = false;
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Clock::time_point> found_at;

  // Starts like the node does: listener, then the behaviour with its watcher.
  void start(const zolv_p2p::PeerId& other) {
    asio::post(ns.io(), [this, other] {
      host = *zolv_p2p::Host::create(ns.io().get_executor(), key, zolv_p2p::HostConfig{});
      (void)host->listen(*zolv_p2p::Multiaddr::parse("/ip4/0.0.0.0/udp/0/quic-v1"));
      behaviour = std::move(*Behaviour::create(ns.io().get_executor(), MdnsConfig{}, key.peer_id()));
      // The host was already listening before the behaviour existed, so the addresses it has by
      // now are handed over here; the coroutine below passes on those that arrive as events.
      for (const auto& a : host->listen_addresses()) behaviour->on_new_listen_addr(a);
      asio::co_spawn(host->executor(), [h = host, b = behaviour]() -> asio::awaitable<void> {
        while (auto ev = co_await h->next_event())
          if (auto* l = std::get_if<zolv_p2p::NewListenAddr>(&*ev)) b->on_new_listen_addr(l->address);
      }, asio::detached);
      asio::co_spawn(ns.io(), [this, other, b = behaviour]() -> asio::awaitable<void> {
        while (!stopping) {
          while (auto item = b->poll()) {
            auto* e = std::get_if<Event>(&*item);
            if (e == nullptr || !std::holds_alternative<Discovered>(*e)) continue;
            for (const auto& [p, a] : std::get<Discovered>(*e).peers) {
              if (p != other) continue;
              std::lock_guard lock(mutex);
              // Should the peer be named again, by another address or a later event, the first
              // time stays.
              if (!found_at) found_at = Clock::now();
              cv.notify_all();
            }
          }
          co_await b->wait();
        }
      }, asio::detached);
    });
  }
  std::optional<Clock::time_point> wait_found(std::chrono::seconds limit) {
    std::unique_lock lock(mutex);
    // The predicate also covers a stamp set before the wait began; after the limit the result is
    // still empty.
    cv.wait_for(lock, limit, [&] { return found_at.has_value(); });
    return found_at;
  }
  void stop() {
    ns.call([&] {
      stopping = true;
      if (behaviour) behaviour->shutdown();
      behaviour.reset();
      if (host) host->shutdown();
    });
  }
};

void BM_MdnsStartToDiscovered(benchmark::State& state) {
  if (auto why = zolv_test::netns_unavailable()) {
    state.SkipWithError(why->c_str());
    return;
  }
  for (auto _ : state) {
    Side a, b;
    if (!zolv_test::link_pair(a.ns, b.ns, "vzb1", "vzb2", "10.77.0.1/24", "10.77.0.2/24")) {
      state.SkipWithError("cannot link the namespaces");
      return;
    }
    const auto start = Clock::now();
    a.start(b.key.peer_id());
    b.start(a.key.peer_id());
    const auto at_a = a.wait_found(std::chrono::seconds(30));
    const auto at_b = b.wait_found(std::chrono::seconds(30));
    a.stop();
    b.stop();
    if (!at_a || !at_b) {
      state.SkipWithError("no discovery within 30 s");
      return;
    }
    // Taking the later stamp means both sides have found each other: stamps 40 ms and 55 ms after
    // start give 0.055 s.
    state.SetIterationTime(std::chrono::duration<double>(std::max(*at_a, *at_b) - start).count());
  }
}
BENCHMARK(BM_MdnsStartToDiscovered)
    ->Iterations(1)
    ->Repetitions(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
