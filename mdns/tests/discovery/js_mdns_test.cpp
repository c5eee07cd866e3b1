// Multicast DNS against js-libp2p's module, in two network namespaces the test makes: the js
// peer finds our node, and our node finds the js peer (whose TXT records sit in the answer
// section, not the additional one).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <zolv_p2p/host.hpp>

#include <zolv_test/js_peer.hpp>
#include <zolv_test/netns.hpp>
#include "zolv_mdns/behaviour.hpp"

namespace {

using namespace zolv_mdns;
using namespace std::chrono_literals;
using zolv_test::JsPeer;
using json = nlohmann::json;
using zolv_test::Netns;

TEST(JsMdns, EachSideFindsTheOther) {
  if (auto why = zolv_test::netns_unavailable()) GTEST_SKIP() << *why;
  ZOLV_REQUIRE_JS_PEER();
  Netns ours, theirs;
  ASSERT_TRUE(zolv_test::link_pair(ours, theirs, "vzj", "vzk", "10.77.0.1/24", "10.77.0.2/24"));
  // The js module sends without naming an interface, so its namespace needs a multicast route
  // (a LAN's default route plays that part elsewhere).
  ASSERT_EQ(theirs.sh("ip route add 224.0.0.0/4 dev vzk"), 0);

  // Our side: a QUIC host on every address, its listen addresses fed to the behaviour.
  const auto key = zolv_p2p::Keypair::generate();
  std::shared_ptr<zolv_p2p::Host> host;
  std::shared_ptr<Behaviour> behaviour;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<PeerAddress> found;
  bool stopping = false;
  uint16_t port = 0;
  ours.call([&] {
    host = *zolv_p2p::Host::create(ours.io().get_executor(), key, zolv_p2p::HostConfig{});
    ASSERT_TRUE(host->listen(*zolv_p2p::Multiaddr::parse("/ip4/0.0.0.0/udp/0/quic-v1")));
    auto made = Behaviour::create(ours.io().get_executor(), MdnsConfig{}, key.peer_id());
    ASSERT_TRUE(made) << made.error();
    behaviour = std::move(*made);
    for (const auto& a : host->listen_addresses()) {
      behaviour->on_new_listen_addr(a);
      port = a.quic_v1_endpoint()->port();
    }
    asio::co_spawn(host->executor(), [h = host, b = behaviour]() -> asio::awaitable<void> {
      while (auto ev = co_await h->next_event())
        if (auto* l = std::get_if<zolv_p2p::NewListenAddr>(&*ev)) b->on_new_listen_addr(l->address);
    }, asio::detached);
    asio::co_spawn(ours.io(), [&, b = behaviour]() -> asio::awaitable<void> {
      while (!stopping) {
        while (auto item = b->poll()) {
          if (auto* e = std::get_if<Event>(&*item); e && std::holds_alternative<Discovered>(*e)) {
            std::lock_guard lock(mutex);
            for (auto& pa : std::get<Discovered>(*e).peers) found.push_back(pa);
            cv.notify_all();
          }
        }
        co_await b->wait();
      }
    }, asio::detached);
  });
  ASSERT_NE(port, 0);

  auto js = theirs.call([] { return std::make_unique<JsPeer>(std::vector<std::string>{"listen", "--mdns"}); });
  auto listening = js->wait_event("listening");
  ASSERT_TRUE(listening) << "the js peer did not start";
  const std::string js_id = (*listening)["peerId"];
  uint16_t js_port = 0;
  for (const auto& a : (*listening)["multiaddrs"])
    if (auto m = zolv_p2p::Multiaddr::parse(a.get<std::string>()); m && m->quic_v1_endpoint())
      js_port = m->quic_v1_endpoint()->port();

  // js sees our peer id with the address we announce on the link.
  const std::string ours_at = fmt::format("/ip4/10.77.0.1/udp/{}/quic-v1", port);
  auto seen = js->wait_for([&](const json& j) {
    if (j.value("event", "") != "mdns-discovered" || j.value("peer", "") != key.peer_id().to_base58()) return false;
    for (const auto& a : j["addrs"])
      if (a.get<std::string>().starts_with(ours_at)) return true;
    return false;
  });
  EXPECT_TRUE(seen) << "the js peer never found us at " << ours_at;

  // We see the js peer at the address its answer came from.
  const std::string theirs_at = fmt::format("/ip4/10.77.0.2/udp/{}/quic-v1/p2p/{}", js_port, js_id);
  {
    std::unique_lock lock(mutex);
    const bool got = cv.wait_for(lock, 20s, [&] {
      for (const auto& [p, a] : found)
        if (p.to_base58() == js_id && a.to_string() == theirs_at) return true;
      return false;
    });
    EXPECT_TRUE(got) << "we never found the js peer at " << theirs_at;
  }

  js.reset();
  ours.call([&] {
    stopping = true;
    behaviour->shutdown();
    behaviour.reset();
    host->shutdown();
  });
}

}  // namespace
