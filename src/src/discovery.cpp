#include "zolv_desktop_lib/discovery.hpp"

#include <netdb.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <asio/this_coro.hpp>
#include <zolv_crypto/clock.hpp>
#include <zolv_runtime/signal.hpp>

#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/network.hpp"

namespace zolv_desktop_lib::discovery {
namespace {

using Clock = std::chrono::steady_clock;
namespace dnssd = zolv_platform::dnssd;

std::shared_ptr<spdlog::logger> log() { return logging::logger(kLogTarget); }

std::string without_trailing_dots(std::string h) {
  while (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

bool same_host(const std::string& a, const std::string& b) {
  const auto x = without_trailing_dots(a);
  const auto y = without_trailing_dots(b);
  return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                    [](char c, char d) { return std::tolower(static_cast<unsigned char>(c)) ==
                                                std::tolower(static_cast<unsigned char>(d)); });
}

std::string prefix16(std::string_view id) { return std::string(id.substr(0, 16)); }

// From the browse thread to the task: the thread waits while it is full.
class HandOver {
 public:
  explicit HandOver(asio::any_io_executor ex) : notify_(std::move(ex)) {}

  // False once closed.
  bool push(DiscoveredPeer p) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return closed_ || queue_.size() < kHandOverCapacity; });
    if (closed_) return false;
    queue_.push_back(std::move(p));
    lock.unlock();
    notify_.notify();
    return true;
  }
  std::optional<DiscoveredPeer> try_pop() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    DiscoveredPeer p = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_one();
    return p;
  }
  asio::awaitable<asio::error_code> wait() { return notify_.wait(); }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    room_.notify_all();
    notify_.notify();
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<DiscoveredPeer> queue_;
  bool closed_ = false;
  zolv_runtime::Signal notify_;
};

// Peer ids handled so far, oldest forgotten first beyond the bound.
class SeenSet {
 public:
  bool contains(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return set_.contains(id);
  }
  // False when already there.
  bool insert(const std::string& id) {
    std::lock_guard lock(mutex_);
    if (!set_.insert(id).second) return false;
    order_.push_back(id);
    if (order_.size() > kMaxSeenPeers) {
      set_.erase(order_.front());
      order_.pop_front();
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> set_;
  std::deque<std::string> order_;
};

// What the task and the browse thread share.
struct Shared {
  Shared(asio::any_io_executor ex, std::shared_ptr<dnssd::Client> c, std::string local)
      : hand_over(std::move(ex)), client(std::move(c)), local_peer_id(std::move(local)) {}

  HandOver hand_over;
  SeenSet seen;
  std::shared_ptr<dnssd::Client> client;
  const std::string local_peer_id;
  std::atomic<bool> stopping{false};
  std::mutex sleep_mutex;
  std::condition_variable sleep_cv;

  // False when stopped meanwhile.
  bool sleep_for(std::chrono::milliseconds d) {
    std::unique_lock lock(sleep_mutex);
    return !sleep_cv.wait_for(lock, d, [&] { return stopping.load(); });
  }
  void stop() {
    {
      std::lock_guard lock(sleep_mutex);
      stopping = true;
    }
    sleep_cv.notify_all();
    hand_over.close();
    client->interrupt();
  }
};

// The peer id to store and dial: a real one (in its canonical text), and not ours. Anyone on the
// LAN can announce anything.
std::optional<std::string> usable_peer_id(const DiscoveredPeer& p, const std::string& local_peer_id) {
  const auto parsed = zolv_p2p::PeerId::from_string(peer_id_of(p));
  if (!parsed) return std::nullopt;
  std::string id = parsed->to_base58();
  if (id == local_peer_id) return std::nullopt;
  return id;
}

std::optional<std::string> dial_address_for(const std::string& host, uint16_t port, const Options& o,
                                            const std::vector<std::string>& own_hosts, dnssd::Client& client) {
  const std::string name = without_trailing_dots(host);
  if (name.empty()) return std::nullopt;
  if (auto ip = o.resolve(name, port)) return ip;
  // Loopback only for our own machine; any other host is asked of the daemon or left alone.
  for (const auto& own : own_hosts)
    if (same_host(own, name)) return std::string("127.0.0.1");
  return client.query_a_record(name, o.address_query);
}

void browse_thread(std::shared_ptr<Shared> s, Options o, std::string local_peer_id, uint16_t port) {
  auto lg = log();
  const std::string own_name = instance_name_for(local_peer_id);
  const std::string own_prefix = prefix16(local_peer_id);
  const std::string type(kServiceType);

  // Withdrawn when this thread ends.
  std::unique_ptr<dnssd::Registration> registration;
  auto reg = s->client->register_service(type, own_name, port,
                                         {{"peer_id", local_peer_id}, {"port", std::to_string(port)}});
  if (reg) {
    registration = std::move(*reg);
    lg->info("[ZOLV] DNS-SD: Registered successfully");
  } else if (!s->stopping) {
    lg->error("[ZOLV] DNS-SD: Registration failed: {}", reg.error());
  }
  lg->info("[ZOLV] DNS-SD: Browsing for '{}'...", type);

  std::vector<std::string> own_hosts = o.own_hosts;
  std::string last_failure;
  while (!s->stopping) {
    auto browser = s->client->browse(type);
    if (!browser) {
      if (s->stopping) break;
      // Without a daemon every retry fails the same way: say so once.
      if (browser.error() != last_failure) {
        lg->error("[ZOLV] DNS-SD: Browse failed: {}", browser.error());
        last_failure = browser.error();
      } else {
        lg->debug("[ZOLV] DNS-SD: Browse failed: {}", browser.error());
      }
      if (!s->sleep_for(o.retry)) break;
      continue;
    }
    last_failure.clear();
    const auto deadline = Clock::now() + o.window;
    while (!s->stopping && Clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      auto event = (*browser)->next(std::min(o.wait, left));
      if (!event || !*event || !(*event)->added) continue;
      const auto& inst = (*event)->instance;
      if (inst.name.find(own_prefix) != std::string::npos) {
        if (inst.name == own_name && !inst.host.empty() &&
            std::none_of(own_hosts.begin(), own_hosts.end(), [&](const auto& h) { return same_host(h, inst.host); }))
          own_hosts.push_back(inst.host);
        continue;
      }
      DiscoveredPeer p{inst.name, inst.host, std::nullopt, inst.port, std::nullopt};
      for (const auto& [key, value] : inst.txt)
        if (key == "peer_id") {
          p.peer_id = value;
          break;
        }
      // A peer the task has handled, or that has no peer id to dial, needs no address look-up.
      if (s->seen.contains(peer_id_of(p)) || !usable_peer_id(p, local_peer_id)) continue;
      p.dial_address = dial_address_for(inst.host, inst.port, o, own_hosts, *s->client);
      if (!s->hand_over.push(std::move(p))) break;
    }
    if (!s->sleep_for(o.pause)) break;
  }
}

asio::awaitable<void> handle(const DiscoveredPeer& p, Shared& s, const DialFn& dial,
                             const AsyncField<std::vector<PeerInfo>>& known_peers, const AppHandle& app) {
  auto lg = log();
  if (!s.seen.insert(peer_id_of(p))) co_return;
  const auto usable = usable_peer_id(p, s.local_peer_id);
  if (!usable) {
    lg->debug("[ZOLV] DNS-SD: Ignoring '{}': no usable peer id", logging::log_safe(p.instance_name));
    co_return;
  }
  const std::string& peer_id = *usable;

  PeerInfo info;
  info.peer_id = peer_id;
  info.addresses = {fmt::format("{}:{}", p.host, p.port)};
  info.discovered_at = static_cast<uint64_t>(std::max<int64_t>(0, zolv_crypto::now_unix_millis()));
  bool known = false;
  {
    auto peers = co_await known_peers.lock();
    known = std::any_of(peers->begin(), peers->end(), [&](const PeerInfo& k) { return k.peer_id == peer_id; });
    if (!known && peers->size() >= network::kMaxKnownPeers) {
      // Room is made only by peers that connect or answer multicast DNS; an announcement alone
      // takes none.
      lg->debug("[ZOLV] DNS-SD: Known peers full, ignoring {}", peer_id);
      co_return;
    }
    if (!known) peers->push_back(info);
  }
  const std::string host = without_trailing_dots(p.host);
  if (known) {
    lg->debug("[ZOLV] DNS-SD: Found known peer {} at {}:{}", peer_id, logging::log_safe(p.host, 256), p.port);
  } else {
    lg->info("[ZOLV] DNS-SD: Found peer '{}' at {}:{}", logging::log_safe(p.instance_name),
             logging::log_safe(p.host, 256), p.port);
    ordered_json payload = info;
    app.emit("peer-discovered", payload);
  }

  if (!p.dial_address) {
    if (!known) lg->warn("[ZOLV] DNS-SD: Cannot resolve {}, not dialing {}", logging::log_safe(host, 256), peer_id);
    co_return;
  }
  auto address = zolv_p2p::Multiaddr::parse(
      fmt::format("/ip4/{}/udp/{}/quic-v1/p2p/{}", *p.dial_address, p.port, peer_id));
  if (!address) co_return;
  const std::string text = address->to_string();
  bool added = false;
  {
    // Kept with the peer, so a closed connection can be dialled again; a known peer is dialled
    // only at an address it did not have.
    auto peers = co_await known_peers.lock();
    for (auto& k : *peers) {
      if (k.peer_id != peer_id || std::find(k.addresses.begin(), k.addresses.end(), text) != k.addresses.end()) continue;
      if (k.addresses.size() >= network::kMaxAddressesPerPeer) k.addresses.pop_back();
      k.addresses.push_back(text);
      added = true;
    }
  }
  if (known && !added) co_return;
  lg->info("[ZOLV] DNS-SD: Dialing {} (resolved from {})", text, logging::log_safe(host, 256));
  co_await dial(*address);
}

}  // namespace

std::string instance_name_for(std::string_view local_peer_id) {
  return fmt::format("{}{}", kInstancePrefix, prefix16(local_peer_id));
}

std::string peer_id_of(const DiscoveredPeer& peer) {
  if (peer.peer_id) return *peer.peer_id;
  std::string_view name = peer.instance_name;
  if (name.starts_with(kInstancePrefix)) name.remove_prefix(kInstancePrefix.size());
  return std::string(name);
}

DialFn dial_through(zolv_network::NodeCommandSender commands) {
  return [commands = std::move(commands)](zolv_p2p::Multiaddr address) mutable -> asio::awaitable<void> {
    zolv_network::NodeCommand command(zolv_network::NodeCommand::Dial{std::move(address)});
    (void)co_await commands.send(std::move(command));
  };
}

std::optional<std::string> system_resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return std::nullopt;
  std::optional<std::string> out;
  for (addrinfo* a = list; a != nullptr && !out; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) out = text;
  }
  ::freeaddrinfo(list);
  return out;
}

asio::awaitable<void> start_dnssd_discovery(std::string local_peer_id, uint16_t port, DialFn dial,
                                            AsyncField<std::vector<PeerInfo>> known_peers, AppHandle app,
                                            Options options) {
  auto lg = log();
  lg->info("[ZOLV] DNS-SD: Registering '{}' on port {}", instance_name_for(local_peer_id), port);
  if (!options.client) options.client = dnssd::make_avahi_client();
  if (!options.resolve) options.resolve = system_resolve;
  if (options.own_hosts.empty()) {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') options.own_hosts.push_back(std::string(name) + ".local");
  }

  auto shared = std::make_shared<Shared>(co_await asio::this_coro::executor, options.client, local_peer_id);
  std::thread thread;
  try {
    thread = std::thread(browse_thread, shared, options, local_peer_id, port);
  } catch (const std::system_error& e) {
    lg->error("[ZOLV] DNS-SD: Browse thread failed: {}", e.what());
    co_return;
  }
  // Whatever ends the task (cancellation, the runtime going away) stops and joins the thread,
  // which withdraws the registration.
  struct Stopper {
    std::shared_ptr<Shared> shared;
    std::thread thread;
    ~Stopper() {
      shared->stop();
      if (thread.joinable()) thread.join();
    }
  } stopper{shared, std::move(thread)};

  auto cancelled = [&]() -> asio::awaitable<bool> {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
  };
  for (;;) {
    while (auto p = shared->hand_over.try_pop()) co_await handle(*p, *shared, dial, known_peers, app);
    if (shared->stopping || co_await cancelled()) co_return;
    co_await shared->hand_over.wait();
  }
}

}  // namespace zolv_desktop_lib::discovery
