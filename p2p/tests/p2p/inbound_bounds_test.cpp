// What strangers can make a host hold: the bytes of half-sent Kademlia requests on many streams
// (measured in a child process's resident memory), and connection slots taken with generated
// peer ids. Everything runs on loopback addresses.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>

#include <zolv_p2p/host.hpp>
#include <zolv_p2p/kad.hpp>
#include <zolv_p2p/kad_message.hpp>
#include <zolv_p2p/varint.hpp>

#include <zolv_test/run.hpp>

namespace {

using namespace zolv_p2p;
using namespace std::chrono_literals;
using asio::awaitable;
using zolv_test::run;
using zolv_test::sleep_for;
using Bytes = std::vector<uint8_t>;

constexpr std::size_t kMiB = 1024 * 1024;

Multiaddr loopback(const std::string& ip) { return *Multiaddr::parse("/ip4/" + ip + "/udp/0/quic-v1"); }

std::size_t resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  std::size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A host serving Kademlia in a child process, so its resident memory is its own. It writes its
// port (two bytes) on the pipe, then 'E' for every connection it takes and 'C' for every one that
// closes.
class ChildKadHost {
 public:
  explicit ChildKadHost(const Keypair& key) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      serve(key, fds[1]);
      _exit(0);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~ChildKadHost() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  pid_t pid() const { return pid_; }
  int take_fd() { return std::exchange(fd_, -1); }

 private:
  static void serve(const Keypair& key, int out) {
    asio::io_context io;
    auto host = Host::create(io.get_executor(), key, HostConfig{});
    if (!host || !(*host)->listen(loopback("127.0.0.1"))) _exit(2);
    KadConfig kc;
    kc.request_timeout = 600s;  // the half-sent requests stay until the test ends them
    auto kad = Kademlia::create(*host, kc);
    const uint16_t port = (*host)->listen_addresses().front().quic_v1_endpoint()->port();
    const uint8_t hello[2] = {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    if (::write(out, hello, 2) != 2) _exit(3);
    asio::co_spawn(io, [h = *host, out]() -> awaitable<void> {
      while (auto ev = co_await h->next_event()) {
        char c = 0;
        if (std::holds_alternative<ConnectionEstablished>(*ev)) c = 'E';
        if (std::holds_alternative<ConnectionClosed>(*ev)) c = 'C';
        if (c != 0 && ::write(out, &c, 1) != 1) _exit(4);
      }
    }, asio::detached);
    io.run();
  }

  pid_t pid_ = -1;
  int fd_ = -1;
};

// Connections from 8 peers, each filling all 256 streams the host allows with the first 60 KiB of
// a 64 KiB request: the host must hold what it keeps of them within its inbound budgets, and give
// it back when they close.
TEST(InboundBounds, HalfSentKademliaRequestsStayWithinTheBudgets) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer's quarantine keeps freed blocks resident, so the process's size says nothing here.
  GTEST_SKIP() << "resident size is not measurable under the address sanitizer";
#endif
  constexpr std::size_t kConnections = 8;
  constexpr std::size_t kStreams = 256;
  // What the host may keep above its idle size: the Kademlia streams it serves at once (32 per
  // connection) hold 64 KiB each, 16 MiB here, plus the bookkeeping of the streams it resets.
  constexpr std::size_t kBound = 48 * kMiB;

  const Keypair victim_key = Keypair::generate();
  ChildKadHost child(victim_key);
  ASSERT_GT(child.pid(), 0);

  asio::io_context io;
  asio::posix::stream_descriptor signals(io, child.take_fd());
  std::vector<std::shared_ptr<Host>> attackers;
  std::vector<std::shared_ptr<QuicStream>> held;
  std::size_t baseline = 0, peak = 0, after = 0;

  run(io, [&]() -> awaitable<void> {
    uint8_t hello[2];
    co_await asio::async_read(signals, asio::buffer(hello), asio::use_awaitable);
    const uint16_t port = static_cast<uint16_t>((hello[0] << 8) | hello[1]);
    const Multiaddr at = *Multiaddr::parse("/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1");
    const PeerId victim = victim_key.peer_id();
    const std::string protocol = KadConfig{}.protocol;
    auto next_signal = [&]() -> awaitable<char> {
      char c = 0;
      co_await asio::async_read(signals, asio::buffer(&c, 1), asio::use_awaitable);
      co_return c;
    };
    baseline = resident_bytes(child.pid());

    // The frame announces a whole message; its last 4 KiB never come.
    Bytes half = encode_uvarint(kMaxKadMessage);
    half.resize(half.size() + kMaxKadMessage - 4096, 0x2a);
    std::size_t finished = 0;
    for (std::size_t i = 0; i < kConnections; ++i) {
      auto host = *Host::create(io.get_executor(), Keypair::generate(), HostConfig{});
      host->add_address(victim, at);
      attackers.push_back(host);
      for (std::size_t s = 0; s < kStreams; ++s) {
        asio::co_spawn(io, [&, host]() -> awaitable<void> {
          auto opened = co_await host->open_stream(victim, protocol);
          if (opened) {
            auto stream = std::make_shared<QuicStream>(std::move(*opened));
            held.push_back(stream);
            co_await stream->write(half);
          }
          ++finished;
        }, asio::detached);
      }
    }
    for (std::size_t seen = 0; seen < kConnections;)
      if (co_await next_signal() == 'E') ++seen;
    while (finished < kConnections * kStreams) co_await sleep_for(50ms);

    // The bytes arrive after the writes return: watch until the host's size stops growing.
    auto quiet_since = std::chrono::steady_clock::now();
    const auto give_up = quiet_since + 60s;
    while (std::chrono::steady_clock::now() - quiet_since < 3s && std::chrono::steady_clock::now() < give_up) {
      co_await sleep_for(100ms);
      const std::size_t now = resident_bytes(child.pid());
      if (now > peak + kMiB) quiet_since = std::chrono::steady_clock::now();
      peak = std::max(peak, now);
    }

    held.clear();
    for (auto& h : attackers) h->shutdown();
    for (std::size_t seen = 0; seen < kConnections;)
      if (co_await next_signal() == 'C') ++seen;
    // Freed memory may take a moment to leave the process.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    do {
      co_await sleep_for(100ms);
      after = resident_bytes(child.pid());
    } while (after > baseline + kBound && std::chrono::steady_clock::now() < deadline);
  });
  EXPECT_LE(peak, baseline + kBound) << "grew by " << (peak - baseline) / kMiB << " MiB under the attack";
  EXPECT_LE(after, baseline + kBound) << "still " << (after - baseline) / kMiB << " MiB above after the close";
}

// One source address gets a bounded share of the connection slots, whatever number of peer ids
// it brings; a protected peer is never refused for want of a slot: a stranger's connection goes.
TEST(InboundBounds, ConnectionSlotsAreBoundedPerAddressAndProtectedPeersTakeAStrangersSlot) {
  asio::io_context io;
  const Keypair friend_key = Keypair::generate();
  HostConfig cfg;
  cfg.max_connections = 4;
  cfg.max_connections_per_address = 2;
  cfg.is_protected = [id = friend_key.peer_id()](const PeerId& p) { return p == id; };
  auto host = *Host::create(io.get_executor(), Keypair::generate(), cfg);
  ASSERT_TRUE(host->listen(loopback("127.0.0.1")).has_value());
  const Multiaddr at = host->listen_addresses().front();
  const PeerId target = host->local_peer_id();

  struct Dialer {
    std::shared_ptr<Host> host;
    std::string ip;
  };
  std::vector<Dialer> dialers;
  // Waits until the host took the dialer's connection (identify arrives on it) or closed it.
  auto taken = [](std::shared_ptr<Host> h, ConnectionId id) -> awaitable<bool> {
    for (;;) {
      auto ev = co_await h->next_event();
      if (!ev) co_return false;
      if (auto* i = std::get_if<IdentifyReceived>(&*ev); i && i->connection == id) co_return true;
      if (auto* c = std::get_if<ConnectionClosed>(&*ev); c && c->connection == id) co_return false;
    }
  };
  auto connect_from = [&](const std::string& ip, const Keypair& key) -> awaitable<bool> {
    auto h = *Host::create(io.get_executor(), key, HostConfig{});
    EXPECT_TRUE(h->listen(loopback(ip)).has_value());
    dialers.push_back({h, ip});
    auto c = co_await h->connect(at.with_peer_id(target));
    if (!c) co_return false;  // closed by the host before the dial could report it
    co_return co_await taken(h, *c);
  };
  const auto v4 = [](const char* ip) { return asio::ip::make_address(ip); };

  run(io, [&]() -> awaitable<void> {
    struct Case {
      const char* ip;
      bool taken;
    };
    // Ten generated ids from one address take two slots; two more addresses fill the rest
    // (the fourth of 127.0.0.4 finds no slot at all).
    std::vector<Case> cases;
    for (int i = 0; i < 10; ++i) cases.push_back({"127.0.0.2", i < 2});
    for (int i = 0; i < 3; ++i) cases.push_back({"127.0.0.3", i < 2});
    cases.push_back({"127.0.0.4", false});
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Keypair key = Keypair::generate();
      const bool taken = co_await connect_from(cases[i].ip, key);
      EXPECT_EQ(taken, cases[i].taken) << "stranger " << i << " from " << cases[i].ip;
    }
    EXPECT_EQ(host->connection_count(v4("127.0.0.2")), 2u);
    EXPECT_EQ(host->connection_count(v4("127.0.0.3")), 2u);
    EXPECT_EQ(host->connection_count(), 4u);

    // The friend comes from the address whose slots strangers hold, with every slot taken: it is
    // let in, and one stranger from its address makes room.
    const bool friend_in = co_await connect_from("127.0.0.2", friend_key);
    EXPECT_TRUE(friend_in);
    EXPECT_TRUE(host->is_connected(friend_key.peer_id()));
    EXPECT_EQ(host->connection_count(v4("127.0.0.2")), 2u);
    EXPECT_EQ(host->connection_count(v4("127.0.0.3")), 2u);

    // A second connection of the friend finds its address full again: the last stranger there
    // goes, and the friend holds both of the address's slots.
    auto friend_host = dialers.back().host;
    auto second = co_await friend_host->connect(at.with_peer_id(target));
    EXPECT_TRUE(second.has_value());
    if (second) {
      const bool in = co_await taken(friend_host, *second);
      EXPECT_TRUE(in);
    }
    EXPECT_EQ(host->connection_count(friend_key.peer_id()), 2u);
    EXPECT_EQ(host->connection_count(v4("127.0.0.2")), 2u);
    EXPECT_EQ(host->connection_count(), 4u);
  });
  for (auto& d : dialers) d.host->shutdown();
  host->shutdown();
}

}  // namespace
