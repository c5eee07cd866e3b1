// Our Kademlia against the independent js-libp2p peer (kad-dht), over loopback only.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <zolv_crypto/hex.hpp>
#include <zolv_p2p/host.hpp>
#include <zolv_p2p/kad.hpp>

#include "js_peer.hpp"

namespace {

using namespace zolv_p2p;
using namespace interop_test;
using Bytes = std::vector<uint8_t>;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Our host with Kademlia on its own I/O thread. Identified peers' listen addresses go to
// Kademlia, as the node does.
class OurKadNode {
 public:
  // The host, Kademlia and the event loop are set up before the thread starts, so nothing here
  // runs concurrently. UDP port 0 lets the system pick a free port; address() reports the one in
  // use.
  OurKadNode() {
    host_ = *Host::create(io_.get_executor(), key_, HostConfig{});
    EXPECT_TRUE(host_->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")).has_value());
    kad_ = Kademlia::create(host_);
    // Spawned on the host's executor, the same one on_strand() posts to, so calls into Kademlia do
    // not overlap. The lambda itself is passed, not its result: asio keeps it, and with it the
    // captured pointers, until the coroutine ends. The loop stops when next_event() yields
    // nothing.
    asio::co_spawn(host_->executor(), [h = host_, k = kad_]() -> asio::awaitable<void> {
      while (auto ev = co_await h->next_event())
        if (auto* id = std::get_if<IdentifyReceived>(&*ev))
          for (const auto& a : id->info.listen_addrs) k->add_address(id->peer, a);
    }, asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OurKadNode() {
    asio::post(host_->executor(), [h = host_, k = kad_] {
      k->shutdown();
      h->shutdown();
    });
    work_.reset();
    io_.stop();
    // The thread runs io_.run() through this, so it must end before the members are destroyed.
    thread_.join();
  }

  std::string address() const { return host_->listen_addresses().front().with_peer_id(key_.peer_id()).to_string(); }
  PeerId id() const { return key_.peer_id(); }

  // Runs `f(kad)` on the host's strand and waits for its result.
  template <typename F>
  auto on_strand(F f) {
    using R = decltype(f(*kad_));
    std::promise<R> p;
    asio::post(host_->executor(), [&] { p.set_value(f(*kad_)); });
    return p.get_future().get();
  }
  // The address must end in /p2p/ and a peer id, because peer_id() is dereferenced.
  void knows(const Multiaddr& peer_addr) {
    on_strand([&](Kademlia& k) { return k.add_address(*peer_addr.peer_id(), peer_addr); });
  }
  // The next query outcome (routing updates skipped), or nullopt after `limit`.
  std::optional<KadEvent> outcome(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto fut = asio::co_spawn(host_->executor(), [k = kad_]() -> asio::awaitable<std::optional<KadEvent>> {
      for (;;) {
        auto ev = co_await k->next_event();
        // Routing updates can sit in the queue ahead of a query's result. An empty event means the
        // stream has ended and must leave the loop too, so a caller sees nullopt both then and on
        // timeout.
        if (!ev || !std::holds_alternative<KadRoutingUpdated>(*ev)) co_return ev;
      }
    }, asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return fut.get();
  }
  std::expected<ConnectionId, TransportError> connect(const Multiaddr& to) {
    return asio::co_spawn(io_, [h = host_, to]() { return h->connect(to); }, asio::use_future).get();
  }

 private:
  // Declared first because work_ and the host are built on it. Members are destroyed in reverse
  // order, so Kademlia and the host go before the context whose executor they use.
  asio::io_context io_;
  // Keeps io_.run() from returning while no work is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  Keypair key_ = Keypair::generate();
  std::shared_ptr<Host> host_;
  std::shared_ptr<Kademlia> kad_;
  std::thread thread_;
};

class JsKad : public JsInterop {
 protected:
  void SetUp() override {
    JsInterop::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function. Without this
    // check js_dir() would be dereferenced when no js peer is available.
    if (IsSkipped() || HasFailure()) return;
    // Our extra js commands run beside peer.mjs, with its node_modules.
    std::error_code ec;
    // Overwriting makes an edited script replace the copy left by an earlier run.
    fs::copy_file(fs::path(ZOLV_SOURCE_DIR) / "p2p" / "tests" / "interop" / "kad_peer.mjs", *js_dir() / "kad_peer.mjs",
                  fs::copy_options::overwrite_existing, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
};

TEST_F(JsKad, JsPutThenOurGet) {
  JsPeer listener({"listen"});
  auto l_addr = listener.listening_address();
  ASSERT_TRUE(l_addr.has_value());
  const auto key = text("/zolv/k1"), value = text("from js");
  JsPeer put({"dht-put", l_addr->to_string(), hex_of(key), hex_of(value)});
  auto put_done = put.wait_event("dht-put", std::chrono::seconds(60));
  ASSERT_TRUE(put_done.has_value());
  ASSERT_EQ((*put_done)["ok"], true) << put_done->dump();

  OurKadNode ours;
  // The listener is the one peer we are told of, and our own store is empty, so the value has to
  // come over the network.
  ours.knows(*l_addr);
  const auto query = ours.on_strand([&](Kademlia& k) { return k.get_record(key); });
  auto ev = ours.outcome();
  ASSERT_TRUE(ev.has_value());
  auto* found = std::get_if<KadGetRecordFound>(&*ev);
  ASSERT_NE(found, nullptr) << ev->index();
  // The outcome must carry the id that get_record() returned, which ties it to this query.
  EXPECT_EQ(found->query, query);
  EXPECT_EQ(found->value, value);
  EXPECT_EQ(found->from, l_addr->peer_id());

  // A js put straight to us lands in our store.
  const auto key2 = text("/zolv/k1b");
  // Here the js process dials us, so our side acts as the server.
  JsPeer put2({"dht-put", ours.address(), hex_of(key2), hex_of(value)});
  auto put2_done = put2.wait_event("dht-put", std::chrono::seconds(60));
  ASSERT_TRUE(put2_done.has_value());
  EXPECT_EQ((*put2_done)["ok"], true) << put2_done->dump();
  // js also stores at the peers we name as closer, in whatever order they answer.
  EXPECT_TRUE(std::ranges::count((*put2_done)["storedAt"], json(ours.id().to_base58())) == 1) << put2_done->dump();
  ours.on_strand([&](Kademlia& k) { return k.get_record(key2); });
  auto local = ours.outcome();
  ASSERT_TRUE(local.has_value());
  auto* own = std::get_if<KadGetRecordFound>(&*local);
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(own->value, value);
  // A record served from our own store names no sending peer, unlike the first lookup, where from
  // was the listener.
  EXPECT_FALSE(own->from.has_value());
}

TEST_F(JsKad, OurPutThenJsGet) {
  JsPeer listener({"listen"});
  auto l_addr = listener.listening_address();
  ASSERT_TRUE(l_addr.has_value());
  OurKadNode ours;
  ours.knows(*l_addr);
  const auto key = text("/zolv/k2"), value = text("from us");
  auto put = ours.on_strand([&](Kademlia& k) { return k.put_record(KadRecord{key, value, std::nullopt, std::nullopt}); });
  // This shows only that the put was started; how it ended comes as an event.
  ASSERT_TRUE(put.has_value());
  auto ev = ours.outcome();
  ASSERT_TRUE(ev.has_value());
  auto* done = std::get_if<KadPutRecordFinished>(&*ev);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->error, std::nullopt);
  // The listener is the only peer we know, so exactly one store can succeed.
  EXPECT_EQ(done->stored_at, 1u);
  // The listener's own report is checked as well, so the test does not rest on our count alone.
  auto stored = listener.wait_event("dht-record-stored");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)["key"], hex_of(key));
  EXPECT_EQ((*stored)["value"], hex_of(value));

  // A js get asking only us finds it in our store.
  JsPeer get({"dht-get", ours.address(), hex_of(key)});
  auto got = get.wait_event("dht-get", std::chrono::seconds(60));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["found"], true) << got->dump();
  EXPECT_EQ((*got)["value"], hex_of(value));
  EXPECT_EQ(get.wait_exit(), 0);
}

TEST_F(JsKad, JsClosestPeersAgainstUs) {
  JsPeer listener({"listen"});
  auto l_addr = listener.listening_address();
  ASSERT_TRUE(l_addr.has_value());
  OurKadNode ours;
  // Gives our node a peer to name when js asks it for the closest ones.
  ours.knows(*l_addr);
  // Runs the script that SetUp copied next to the default one.
  JsPeer js({"closest", ours.address(), hex_of(text("/zolv/k3"))}, "kad_peer.mjs");
  auto closest = js.wait_event("closest", std::chrono::seconds(60));
  // gtest evaluates streamed operands only on failure, so the extra second spent waiting for an
  // error event costs nothing in a passing run.
  ASSERT_TRUE(closest.has_value()) << (js.wait_event("error", std::chrono::seconds(1)).value_or(json{})).dump();
  std::vector<std::string> ids;
  for (const auto& p : (*closest)["peers"]) ids.push_back(p["id"]);
  EXPECT_NE(std::find(ids.begin(), ids.end(), ours.id().to_base58()), ids.end()) << closest->dump();
  // Our FIND_NODE answer named the peer we know. (Whether js then asks it depends on the
  // distances: js skips peers no closer to the key than the one that named them.)
  bool named = false;
  // Only the answer that came from us is searched, since a list sent by another peer says nothing
  // about our own handling.
  for (const auto& r : (*closest)["responses"])
    if (r["from"] == ours.id().to_base58())
      for (const auto& c : r["closer"]) named = named || c == l_addr->peer_id()->to_base58();
  EXPECT_TRUE(named) << closest->dump();
  EXPECT_TRUE((*closest)["errors"].empty()) << closest->dump();
}

TEST_F(JsKad, JsIdentifySeesKadAndKeepsUsInItsTable) {
  JsPeer listener({"listen"});
  auto l_addr = listener.listening_address();
  ASSERT_TRUE(l_addr.has_value());
  OurKadNode ours;
  // A plain connection with no query, so js learns that we serve Kademlia from the identify
  // exchange.
  ASSERT_TRUE(ours.connect(*l_addr).has_value());
  auto id = listener.wait_for([&](const json& j) {
    return j.value("event", "") == "identify" && j.value("peer", "") == ours.id().to_base58();
  });
  ASSERT_TRUE(id.has_value());
  auto protocols = (*id)["protocols"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(protocols.begin(), protocols.end(), "/zolv/1.0.0/kad/1.0.0"), protocols.end());
  auto added = listener.wait_for([&](const json& j) {
    return j.value("event", "") == "routing-table-add" && j.value("peer", "") == ours.id().to_base58();
  });
  EXPECT_TRUE(added.has_value());
}

}  // namespace
