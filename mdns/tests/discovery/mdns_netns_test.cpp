// Multicast DNS between two network namespaces joined by a veth pair the test makes: discovery
// both ways with the right addresses, one Discovered per new pair, expiry of a forged answer,
// the answer rate limit, a failed instance starting again, and instances ending with the
// behaviour. Nothing here touches the machine's own interfaces.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/ip/udp.hpp>

#include <zolv_test/netns.hpp>
#include "zolv_mdns/behaviour.hpp"

namespace {

using namespace zolv_mdns;
using namespace std::chrono_literals;
using zolv_p2p::Multiaddr;
using zolv_p2p::PeerId;
using zolv_test::Netns;

struct Seen {
  std::string kind;  // "discovered" or "expired"
  std::string peer;
  std::string address;
};

// One behaviour in a namespace of its own, driven the way the swarm drives it.
class Side {
 public:
  Side() = default;
  ~Side() { stop(); }

  Netns ns;
  PeerId id = PeerId::random();

  // Without `interfaces` the system's interface watcher reports them.
  void start(const std::vector<std::string>& listen, const std::vector<std::string>& interfaces = {}) {
    ns.call([&] {
      if (interfaces.empty()) {
        auto made = Behaviour::create(ns.io().get_executor(), MdnsConfig{}, id);
        ASSERT_TRUE(made) << made.error();
        behaviour_ = std::move(*made);
      } else {
        behaviour_ = std::make_shared<Behaviour>(ns.io().get_executor(), MdnsConfig{}, id);
      }
      for (const auto& l : listen) behaviour_->on_new_listen_addr(*Multiaddr::parse(l));
      for (const auto& i : interfaces)
        behaviour_->on_interface_event({InterfaceEvent::Kind::Up, asio::ip::make_address(i), {}});
      asio::co_spawn(ns.io(), drive(behaviour_), asio::detached);
    });
  }

  // Ends the driver and drops the behaviour on the namespace's thread.
  void stop() {
    if (!behaviour_) return;
    ns.call([&] {
      stopping_ = true;
      behaviour_->shutdown();
      behaviour_.reset();
    });
  }

  template <typename F>
  auto with_behaviour(F f) {
    return ns.call([&] { return f(*behaviour_); });
  }

  // Waits until `pred` holds for what was seen.
  bool wait_until(const std::function<bool(const std::vector<Seen>&)>& pred, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return pred(seen_); });
  }
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::size_t count(const std::string& kind, const std::string& peer, const std::string& address) {
    std::size_t n = 0;
    for (const auto& s : seen())
      if (s.kind == kind && s.peer == peer && s.address == address) ++n;
    return n;
  }

 private:
  asio::awaitable<void> drive(std::shared_ptr<Behaviour> b) {
    while (!stopping_) {
      while (auto item = b->poll()) {
        if (auto* e = std::get_if<Event>(&*item)) {
          std::lock_guard lock(mutex_);
          if (auto* d = std::get_if<Discovered>(e)) {
            for (auto& [p, a] : d->peers) seen_.push_back({"discovered", p.to_base58(), a.to_string()});
          } else {
            for (auto& [p, a] : std::get<Expired>(*e).peers) seen_.push_back({"expired", p.to_base58(), a.to_string()});
          }
          cv_.notify_all();
        }
      }
      co_await b->wait();
    }
  }

  std::shared_ptr<Behaviour> behaviour_;
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

// Sends one datagram to the multicast DNS group from `iface` inside `ns`.
void multicast_from(Netns& ns, const std::string& iface, const Packet& p) {
  ns.call([&] {
    asio::ip::udp::socket s(ns.io());
    s.open(asio::ip::udp::v4());
    s.set_option(asio::ip::multicast::outbound_interface(asio::ip::make_address_v4(iface)));
    s.send_to(asio::buffer(p), asio::ip::udp::endpoint(asio::ip::make_address("224.0.0.251"), kMdnsPort));
  });
}

// Counts, for `window`, the responses inside `ns` that announce `peer`.
std::size_t count_responses(Netns& ns, const std::string& iface, const PeerId& peer, std::chrono::milliseconds window,
                            const std::function<void()>& meanwhile) {
  int fd = ns.call([&] {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kMdnsPort);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ip_mreq m{};
    m.imr_multiaddr.s_addr = ::inet_addr("224.0.0.251");
    m.imr_interface.s_addr = ::inet_addr(iface.c_str());
    ::setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    timeval tv{0, 100'000};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
  });
  meanwhile();
  std::size_t n = 0;
  const auto until = std::chrono::steady_clock::now() + window;
  uint8_t buf[9000];
  while (std::chrono::steady_clock::now() < until) {
    const auto got = ::recv(fd, buf, sizeof buf, 0);
    if (got <= 0) continue;
    auto packet = MdnsPacket::new_from_bytes(std::span(buf, static_cast<std::size_t>(got)), {});
    if (!packet || !*packet) continue;
    if (auto* r = std::get_if<MdnsResponse>(&(*packet)->kind()))
      if (!r->peers().empty() && r->peers()[0].peer_id == peer) ++n;
  }
  ::close(fd);
  return n;
}

class MdnsNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = zolv_test::netns_unavailable()) GTEST_SKIP() << *why;
  }
};

bool has(const std::vector<Seen>& seen, const std::string& kind, const std::string& peer, const std::string& addr) {
  for (const auto& s : seen)
    if (s.kind == kind && s.peer == peer && s.address == addr) return true;
  return false;
}

TEST_F(MdnsNetns, TwoNamespacesDiscoverEachOtherOnceAndForgedAnswersExpire) {
  Side a, b;
  ASSERT_TRUE(a.ns.ok() && b.ns.ok());
  ASSERT_TRUE(zolv_test::link_pair(a.ns, b.ns, "vza", "vzb", "10.77.0.1/24", "10.77.0.2/24"));
  // A also announces its loopback address: it reaches B rewritten to the address A answered from.
  // The interface watcher reports lo, the veth and its link-local IPv6 address.
  a.start({"/ip4/10.77.0.1/udp/4001/quic-v1", "/ip4/127.0.0.1/udp/4001/quic-v1"});
  b.start({"/ip4/10.77.0.2/udp/4002/quic-v1"});

  const std::string a_id = a.id.to_base58();
  const std::string b_id = b.id.to_base58();
  const std::string a_at = "/ip4/10.77.0.1/udp/4001/quic-v1/p2p/" + a_id;
  const std::string b_at = "/ip4/10.77.0.2/udp/4002/quic-v1/p2p/" + b_id;
  EXPECT_TRUE(b.wait_until([&](auto& s) { return has(s, "discovered", a_id, a_at); })) << "B never found A";
  EXPECT_TRUE(a.wait_until([&](auto& s) { return has(s, "discovered", b_id, b_at); })) << "A never found B";

  // Loopback addresses got no instance.
  const auto a_instances = a.with_behaviour([](Behaviour& x) { return x.instance_addresses(); });
  EXPECT_EQ(a_instances, std::vector<asio::ip::address>{asio::ip::make_address("10.77.0.1")});

  // More queries bring the same answers again: still one Discovered per pair.
  for (int i = 0; i < 3; ++i) {
    multicast_from(a.ns, "10.77.0.1", build_query());
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(b.count("discovered", a_id, a_at), 1u);
  EXPECT_EQ(a.count("discovered", b_id, b_at), 1u);
  EXPECT_EQ(b.seen().size(), 1u) << "nothing but A's one pair";

  // A forged answer with a time-to-live of one second: one Discovered, then one Expired.
  const auto forged = PeerId::random();
  const std::vector<Multiaddr> forged_addrs{*Multiaddr::parse("/ip4/10.77.0.1/udp/9/quic-v1")};
  multicast_from(a.ns, "10.77.0.1", build_query_response(1, forged, forged_addrs, 1s).at(0));
  const std::string forged_at = "/ip4/10.77.0.1/udp/9/quic-v1/p2p/" + forged.to_base58();
  EXPECT_TRUE(b.wait_until([&](auto& s) { return has(s, "expired", forged.to_base58(), forged_at); }, 5s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(b.count("discovered", forged.to_base58(), forged_at), 1u);
  EXPECT_EQ(b.count("expired", forged.to_base58(), forged_at), 1u);
  EXPECT_EQ(b.count("expired", a_id, a_at), 0u);
}

TEST_F(MdnsNetns, AnswersAreRateLimitedPerInterface) {
  Side a, b;
  ASSERT_TRUE(zolv_test::link_pair(a.ns, b.ns, "vza", "vzb", "10.77.0.1/24", "10.77.0.2/24"));
  a.start({"/ip4/10.77.0.1/udp/4001/quic-v1"}, {"10.77.0.1"});
  std::this_thread::sleep_for(150ms);  // A's own first query and answer are over; its next is at 1 s
  const auto answers = count_responses(b.ns, "10.77.0.2", a.id, 400ms, [&] {
    for (int i = 0; i < 20; ++i) multicast_from(b.ns, "10.77.0.2", build_query());
  });
  // One answer at once, one more for everything that came within the next 100 ms.
  EXPECT_GE(answers, 1u);
  EXPECT_LE(answers, 2u) << "20 queries within a few milliseconds";
}

TEST_F(MdnsNetns, FailedInstanceStartsAgainAndInstancesEndWithTheBehaviour) {
  Side a;
  Netns peer_ns;
  ASSERT_TRUE(zolv_test::link_pair(a.ns, peer_ns, "vza", "vzb", "10.77.0.1/24", "10.77.0.2/24"));
  // A socket on port 5353 without address reuse: the instance cannot bind.
  int blocker = a.ns.call([] {
    int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kMdnsPort);
    return ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? s : -1;
  });
  ASSERT_GE(blocker, 0);
  const auto iface = asio::ip::make_address("10.77.0.1");
  a.start({"/ip4/10.77.0.1/udp/4001/quic-v1"}, {"10.77.0.1"});
  auto running = [&] { return a.with_behaviour([&](Behaviour& x) { return x.instance_running(iface); }); };
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(running());
  EXPECT_EQ(a.with_behaviour([](Behaviour& x) { return x.instance_addresses().size(); }), 1u);
  ::close(blocker);
  bool started = false;
  for (int i = 0; i < 50 && !started; ++i) {
    std::this_thread::sleep_for(100ms);
    started = running();
  }
  EXPECT_TRUE(started) << "the instance did not start again after its back-off";

  // With the behaviour gone, its instances close their sockets: port 5353 is free again.
  a.stop();
  bool freed = false;
  for (int i = 0; i < 50 && !freed; ++i) {
    freed = a.ns.call([] {
      int s = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(kMdnsPort);
      const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(s);
      return ok;
    });
    if (!freed) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(freed) << "an instance outlived its behaviour";
}

}  // namespace
