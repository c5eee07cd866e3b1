// The behaviour's table and the order of what it hands out, fed through its discovery channel
// (no sockets: instances are exercised in network namespaces, tests/discovery).
#include <gtest/gtest.h>

#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "zolv_mdns/behaviour.hpp"

namespace {

using namespace zolv_mdns;
using zolv_p2p::Multiaddr;
using zolv_p2p::PeerId;
using namespace std::chrono_literals;

Multiaddr addr(const std::string& s) { return *Multiaddr::parse(s); }

void feed(Behaviour& b, const PeerId& p, const Multiaddr& a, Instant expiry) {
  ASSERT_EQ(b.discovery_sender()->try_send(Discovery{p, a, expiry}), DiscoveryChannel::SendResult::Sent);
}
std::vector<PollItem> drain(Behaviour& b) {
  std::vector<PollItem> out;
  while (auto item = b.poll()) out.push_back(std::move(*item));
  return out;
}

struct Fixture : ::testing::Test {
  asio::io_context io;
  PeerId local = PeerId::random();
  Behaviour behaviour{io.get_executor(), MdnsConfig{}, local};

  void feed(const PeerId& p, const Multiaddr& a, Instant expiry) { ::feed(behaviour, p, a, expiry); }
  std::vector<PollItem> drain() { return ::drain(behaviour); }
};

TEST_F(Fixture, OnePassGivesOneDiscoveredBeforeItsAddressNotices) {
  const auto p1 = PeerId::random();
  const auto p2 = PeerId::random();
  const auto later = Instant::clock::now() + 1h;
  feed(p1, addr("/ip4/10.0.0.1/udp/1/quic-v1"), later);
  feed(p1, addr("/ip4/10.0.0.1/udp/2/quic-v1"), later);
  feed(p2, addr("/ip4/10.0.0.2/udp/1/quic-v1"), later);
  auto items = drain();
  ASSERT_EQ(items.size(), 4u);
  const auto& discovered = std::get<Discovered>(std::get<Event>(items[0]));
  ASSERT_EQ(discovered.peers.size(), 3u);
  EXPECT_EQ(discovered.peers[0], PeerAddress(p1, addr("/ip4/10.0.0.1/udp/1/quic-v1")));
  EXPECT_EQ(discovered.peers[2], PeerAddress(p2, addr("/ip4/10.0.0.2/udp/1/quic-v1")));
  for (int i = 0; i < 3; ++i) {
    const auto& notice = std::get<NewAddressNotice>(items[i + 1]);
    EXPECT_EQ(notice.peer, discovered.peers[i].first);
    EXPECT_EQ(notice.address, discovered.peers[i].second);
  }
  EXPECT_EQ(behaviour.addresses_of_peer(p1),
            (std::vector<Multiaddr>{addr("/ip4/10.0.0.1/udp/1/quic-v1"), addr("/ip4/10.0.0.1/udp/2/quic-v1")}));
  EXPECT_TRUE(behaviour.addresses_of_peer(PeerId::random()).empty());
  EXPECT_TRUE(behaviour.addresses_of_peer(std::nullopt).empty());
}

TEST_F(Fixture, KnownPairsOnlyMoveTheirExpiryForward) {
  // A busy machine may pass the expiry before the hour is fed: then again with a fresh behaviour
  // and a later expiry.
  for (auto expiry = 300ms;; expiry *= 4) {
    Behaviour fresh{io.get_executor(), MdnsConfig{}, local};
    auto feed = [&](const PeerId& p, const Multiaddr& a, Instant until) { ::feed(fresh, p, a, until); };
    auto drain = [&] { return ::drain(fresh); };
    const auto p = PeerId::random();
    const auto a = addr("/ip4/10.0.0.1/udp/1/quic-v1");
    const auto now = Instant::clock::now();
    feed(p, a, now + expiry);
    const auto first = drain();
    feed(p, a, now + 1h);  // later: moves the expiry
    if (Instant::clock::now() - now >= expiry) {
      ASSERT_LT(expiry, 10s) << "the expiry keeps passing before the hour is fed";
      continue;
    }
    EXPECT_EQ(first.size(), 2u);
    feed(p, a, now + 1ms);  // earlier: never moves it back
    EXPECT_TRUE(drain().empty());
    std::this_thread::sleep_for(expiry + 100ms);
    EXPECT_TRUE(drain().empty()) << "the expiry moved to an hour from now";
    return;
  }
}

TEST_F(Fixture, ExpiredPairsAreReportedOnceAndWakeTheBehaviour) {
  // A busy machine may pass the first expiry before the first drain: then again with a fresh
  // behaviour and a later expiry.
  for (auto first_expiry = 200ms;; first_expiry *= 4) {
    Behaviour fresh{io.get_executor(), MdnsConfig{}, local};
    auto drain = [&] { return ::drain(fresh); };
    const auto p = PeerId::random();
    const auto a = addr("/ip4/10.0.0.1/udp/1/quic-v1");
    const auto start = Instant::clock::now();
    ::feed(fresh, p, a, start + first_expiry);
    ::feed(fresh, p, addr("/ip4/10.0.0.1/udp/2/quic-v1"), start + 1h);
    const auto first = drain();
    if (Instant::clock::now() - start >= first_expiry) {
      ASSERT_LT(first_expiry, 10s) << "the first drain keeps coming after the first expiry";
      continue;
    }
    EXPECT_EQ(first.size(), 3u);
    // The driver's loop: wait() may end early, but it does end once the earliest entry expires.
    std::vector<PollItem> items;
    auto driver = [&]() -> asio::awaitable<void> {
      while (items.empty()) {
        co_await fresh.wait();
        items = drain();
      }
    };
    auto done = asio::co_spawn(io, driver(), asio::use_future);
    io.restart();
    io.run_for(first_expiry + 30s);
    ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
    EXPECT_GE(Instant::clock::now() - start, first_expiry);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::get<Expired>(std::get<Event>(items[0])).peers, (std::vector<PeerAddress>{{p, a}}));
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(fresh.addresses_of_peer(p).size(), 1u);
    return;
  }
}

TEST_F(Fixture, TableIsBounded) {
  const auto later = Instant::clock::now() + 1h;
  std::size_t discovered = 0;
  for (std::size_t i = 0; i < kMaxDiscovered + 20; ++i) {
    // Each from a host of its own, so only the table's own bound applies.
    feed(PeerId::random(), addr("/ip4/10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + "/udp/" +
                                std::to_string(i + 1) + "/quic-v1"),
         later);
    for (auto& item : drain())
      if (auto* e = std::get_if<Event>(&item)) discovered += std::get<Discovered>(*e).peers.size();
  }
  EXPECT_EQ(discovered, kMaxDiscovered);
}

TEST_F(Fixture, OneHostCannotFillTheTable) {
  const auto later = Instant::clock::now() + 1h;
  auto discovered_in = [](const std::vector<PollItem>& items) {
    std::vector<PeerAddress> out;
    for (auto& item : items)
      if (auto* e = std::get_if<Event>(&item))
        if (auto* d = std::get_if<Discovered>(e)) out.insert(out.end(), d->peers.begin(), d->peers.end());
    return out;
  };
  // One host answers for a whole table's worth of made-up peers, on one port and on many.
  std::size_t from_flooder = 0;
  for (std::size_t i = 0; i < kMaxDiscovered + 44; ++i) {
    feed(PeerId::random(), addr("/ip4/10.0.0.66/udp/" + std::to_string(i % 2 == 0 ? 4001 : i + 1) + "/quic-v1"),
         later);
    from_flooder += discovered_in(drain()).size();
  }
  EXPECT_EQ(from_flooder, kMaxDiscoveredPerSource);
  // A peer on another host is still found.
  const auto newcomer = PeerId::random();
  feed(newcomer, addr("/ip4/10.0.0.7/udp/4001/quic-v1"), later);
  EXPECT_EQ(discovered_in(drain()), (std::vector<PeerAddress>{{newcomer, addr("/ip4/10.0.0.7/udp/4001/quic-v1")}}));
}

TEST_F(Fixture, ChannelHoldsTenAndClosesWithTheBehaviour) {
  auto sender = behaviour.discovery_sender();
  const Discovery d{PeerId::random(), addr("/ip4/10.0.0.1/udp/1/quic-v1"), Instant::clock::now() + 1h};
  for (std::size_t i = 0; i < DiscoveryChannel::kCapacity; ++i)
    EXPECT_EQ(sender->try_send(d), DiscoveryChannel::SendResult::Sent);
  EXPECT_EQ(sender->try_send(d), DiscoveryChannel::SendResult::Full);
  drain();
  EXPECT_EQ(sender->try_send(d), DiscoveryChannel::SendResult::Sent);
  {
    asio::io_context other;
    auto gone = std::make_unique<Behaviour>(other.get_executor(), MdnsConfig{}, local);
    auto its_sender = gone->discovery_sender();
    gone.reset();
    EXPECT_EQ(its_sender->try_send(d), DiscoveryChannel::SendResult::Closed);
  }
}

TEST_F(Fixture, LoopbackAndIpv6AddressesGetNoInstance) {
  // None of these makes a socket: they are refused before an instance is created.
  for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "fe80::1", "2001:db8::1"})
    behaviour.on_interface_event({InterfaceEvent::Kind::Up, asio::ip::make_address(a), {}});
  behaviour.on_interface_event({InterfaceEvent::Kind::Error, {}, "netlink gone"});
  behaviour.on_interface_event({InterfaceEvent::Kind::Down, asio::ip::make_address("10.9.9.9"), {}});
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(behaviour.instance_addresses().empty());
}

}  // namespace
