// Our stack against an independent js-libp2p peer (shared/interop-js), over loopback only.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <zolv_crypto/hex.hpp>
#include <zolv_network/messaging.hpp>
#include <zolv_p2p/host.hpp>
#include <zolv_p2p/multistream.hpp>
#include <zolv_p2p/request_response.hpp>

#include "js_peer.hpp"

namespace {

using namespace zolv_p2p;
using namespace interop_test;

// Our host on its own I/O thread; answers every request with "accepted" and records events.
class OurNode {
 public:
  // The codec, the protocols, the listener and both event loops are in place before the thread
  // starts, so no lock is needed here. UDP port 0 picks a free port.
  OurNode() {
    RequestResponseConfig cfg;
    cfg.codec = make_request_codec<zolv_network::MessageCodec, zolv_network::MessageRequest,
                                   zolv_network::MessageResponse>();
    host_ = *Host::create(io_.get_executor(), key_, HostConfig{});
    rr_ = RequestResponse::create(host_, cfg);
    EXPECT_TRUE(host_->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1")).has_value());
    // Uses members through this, which holds because the destructor joins the thread before they
    // go. The lock is taken after each co_await resumes and released before the next one, so it is
    // never held across a suspension.
    asio::co_spawn(io_, [this, r = rr_]() -> asio::awaitable<void> {
      while (auto ev = co_await r->next_event()) {
        std::lock_guard<std::recursive_mutex> lock(m_);
        if (auto* req = std::get_if<InboundRequest>(&*ev)) {
          // Stored before the reply is sent and under the same lock, so a request whose reply js
          // has seen is already in requests_.
          requests_.push_back(req->data);
          req->channel.send(true);
        }
        cv_.notify_all();
      }
    }, asio::detached);
    asio::co_spawn(io_, [this, h = host_]() -> asio::awaitable<void> {
      while (auto ev = co_await h->next_event()) {
        std::lock_guard<std::recursive_mutex> lock(m_);
        if (auto* id = std::get_if<IdentifyReceived>(&*ev)) {
          identified_.push_back(id->info);
        }
        cv_.notify_all();
      }
    }, asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~OurNode() {
    asio::post(io_, [h = host_, r = rr_] {
      r->shutdown();
      h->shutdown();
    });
    work_.reset();
    io_.stop();
    // Joining comes before any member is destroyed, as both event loops touch the mutex and the
    // vectors.
    thread_.join();
  }

  std::string address() const { return host_->listen_addresses().front().with_peer_id(key_.peer_id()).to_string(); }

  // Blocks until the reply or an error arrives, so it must be called from outside the I/O thread.
  // The destination must carry a peer id. The lambda is mutable so that data can be moved on
  // instead of copied.
  std::expected<bool, std::string> request(const Multiaddr& to, std::vector<uint8_t> data) {
    return asio::co_spawn(io_, [h = host_, r = rr_, to, data = std::move(data)]() mutable
                              -> asio::awaitable<std::expected<bool, std::string>> {
      // The request below names only a peer id, so the host has to learn the address first.
      h->add_address(*to.peer_id(), to);
      auto peer1 = *to.peer_id();
      co_return co_await r->request(peer1, std::move(data));
    }, asio::use_future).get();
  }
  std::expected<ConnectionId, TransportError> connect(const Multiaddr& to) {
    return asio::co_spawn(io_, [h = host_, to]() { return h->connect(to); }, asio::use_future).get();
  }

  // Tests pred at once and again after each notification, always with m_ held, and returns its
  // last value when the limit passes. A false result therefore means timeout.
  template <typename Pred>
  bool wait(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::recursive_mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] { return pred(); });
  }
  // Returns a copy, so the caller can read it without the lock while the I/O thread appends.
  std::vector<std::vector<uint8_t>> requests() {
    std::lock_guard<std::recursive_mutex> lock(m_);
    return requests_;
  }
  std::vector<IdentifyInfo> identified() {
    std::lock_guard<std::recursive_mutex> lock(m_);
    return identified_;
  }
  std::shared_ptr<Host> host() { return host_; }
  asio::io_context& io() { return io_; }

 private:
  // Must come before everything built on it: destruction runs in reverse, and the host and
  // protocol objects use this context's executor.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  Keypair key_ = Keypair::generate();
  std::shared_ptr<Host> host_;
  std::shared_ptr<RequestResponse> rr_;
  std::thread thread_;
  // Recursive because the predicates given to wait() call requests() and identified(), which lock
  // it again on the same thread. That also calls for condition_variable_any, since
  // std::condition_variable works only with std::mutex.
  std::recursive_mutex m_;
  std::condition_variable_any cv_;
  std::vector<std::vector<uint8_t>> requests_;
  std::vector<IdentifyInfo> identified_;
};

// Byte i is i * 31 + 7 modulo 256: 7, 38, 69, and 286 - 256 = 30 at i = 9. As 31 is odd, all 256
// values appear before the sequence repeats, so lost or shifted data shows up.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + 7);
  return v;
}

TEST_F(JsInterop, OurDialerToJsListener) {
  JsPeer js({"listen"});
  auto listening = js.listening_address();
  ASSERT_TRUE(listening.has_value());
  const Multiaddr js_addr = *listening;
  OurNode ours;
  // Covers an empty body, a small one, and one far larger than a QUIC packet, which has to be
  // reassembled from many.
  for (size_t size : {size_t{0}, size_t{5}, size_t{60000}}) {
    auto r = ours.request(js_addr, pattern(size));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(*r) << size;
    // Matching on length tells the three requests apart; the default of -1 keeps events without a
    // length from matching size 0.
    auto seen = js.wait_for([&](const json& j) { return j.value("event", "") == "request" && j.value("len", -1) == int(size); });
    ASSERT_TRUE(seen.has_value()) << size;
    // js reports at most the first 64 bytes: 5 bytes for size 5, 64 for size 60000.
    auto head = pattern(std::min<size_t>(size, 64));
    EXPECT_EQ((*seen)["hex"], hex_of(head));
  }
  // js identified us; we identified js.
  auto id = js.wait_event("identify");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ((*id)["protocolVersion"], "/zolv/1.0.0");
  EXPECT_EQ((*id)["agentVersion"], "zolv-desktop/0.1.0");
  auto protocols = (*id)["protocols"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(protocols.begin(), protocols.end(), "/zolv/msg/1.0.0"), protocols.end());
  // Their identify message arrives on its own schedule, so a finished request does not prove it is
  // here yet.
  EXPECT_TRUE(ours.wait([&] { return !ours.identified().empty(); }));
  auto theirs = ours.identified();
  ASSERT_FALSE(theirs.empty());
  EXPECT_EQ(theirs[0].protocol_version, "/zolv/1.0.0");
  // One connection carried all three requests, each stream closed cleanly on both sides.
  EXPECT_EQ(js.events("connection-open").size(), 1u);
  EXPECT_TRUE(js.events("request-error").empty());
}

TEST_F(JsInterop, JsSendToOurListener) {
  OurNode ours;
  for (size_t size : {size_t{0}, size_t{60000}}) {
    auto payload = pattern(size);
    // A new js process for each size, all talking to the same node.
    JsPeer js({"send", ours.address(), hex_of(payload)});
    auto resp = js.wait_event("response");
    ASSERT_TRUE(resp.has_value()) << size << ": " << js.stdout_text();
    EXPECT_EQ((*resp)["accepted"], true);
    EXPECT_EQ(js.wait_exit(), 0);
    // The node keeps requests from earlier rounds, so the last one is compared. The empty check
    // must come first, because back() on an empty vector is undefined.
    EXPECT_TRUE(ours.wait([&] { return !ours.requests().empty() && ours.requests().back() == payload; })) << size;
  }
}

TEST_F(JsInterop, JsSeesOurIdentify) {
  OurNode ours;
  JsPeer js({"send", ours.address(), "00"});
  auto id = js.wait_event("identify");
  ASSERT_TRUE(id.has_value()) << js.stdout_text();
  EXPECT_EQ((*id)["protocolVersion"], "/zolv/1.0.0");
  auto protocols = (*id)["protocols"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(protocols.begin(), protocols.end(), "/zolv/msg/1.0.0"), protocols.end());
  EXPECT_NE(std::find(protocols.begin(), protocols.end(), "/ipfs/id/1.0.0"), protocols.end());
  auto addrs = (*id)["listenAddrs"].get<std::vector<std::string>>();
  ASSERT_EQ(addrs.size(), 1u);
  // The identified address has no /p2p/ part, while address() does, so it is added before
  // comparing.
  EXPECT_EQ(addrs[0] + "/p2p/" + ours.host()->local_peer_id().to_base58(), ours.address());
}

TEST_F(JsInterop, WrongPeerIdRefusedBothWays) {
  JsPeer js({"listen"});
  auto listening = js.listening_address();
  ASSERT_TRUE(listening.has_value());
  const Multiaddr js_addr = *listening;
  OurNode ours;
  auto stranger = Keypair::generate().peer_id();
  // The address is reachable but names the peer id of a fresh key, so the refusal can only come
  // from comparing identities.
  auto c = ours.connect(js_addr.with_peer_id(stranger));
  ASSERT_FALSE(c.has_value());
  // Checks the reason as well, since a timeout or an unreachable port would also give an error.
  EXPECT_NE(c.error().message.find("peer id mismatch"), std::string::npos) << c.error().message;

  auto wrong = *Multiaddr::parse(ours.address());
  JsPeer sender({"send", wrong.with_peer_id(stranger).to_string(), "01"});
  EXPECT_NE(sender.wait_exit(), 0);
  // The dial failing on the js side is not enough: no request may have reached our handler.
  EXPECT_TRUE(ours.requests().empty());
}

// js closes connections idle for 10 s unless pinged; ours keep-alive keeps one connection up.
TEST_F(JsInterop, IdleConnectionStaysUpPastJsIdleTimeout) {
  JsPeer js({"listen"});
  auto listening = js.listening_address();
  ASSERT_TRUE(listening.has_value());
  const Multiaddr js_addr = *listening;
  OurNode ours;
  ASSERT_TRUE(ours.request(js_addr, pattern(10)).has_value());
  // Longer than the 10 s limit, so without keep-alive traffic js would have closed the connection
  // by now.
  std::this_thread::sleep_for(std::chrono::seconds(13));
  auto again = ours.request(js_addr, pattern(11));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(*again);
  // A silent redial would also let the second request succeed. One open and no close show that the
  // first connection survived.
  EXPECT_EQ(js.events("connection-open").size(), 1u);
  EXPECT_TRUE(js.events("connection-close").empty());
}

// js proposes a protocol we do not serve (its Kademlia protocol): we answer "na", the query
// fails on its side, and the connection stays usable.
TEST_F(JsInterop, UnsupportedProtocolAnsweredNa) {
  // OurNode creates no Kademlia, so the host has nothing registered for that protocol.
  OurNode ours;
  JsPeer js({"dht-put", ours.address(), "2f7a6f6c762f6b6579", "0102"});
  auto put = js.wait_event("dht-put", std::chrono::seconds(60));
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ((*put)["ok"], false);
  EXPECT_FALSE((*put)["errors"].empty()) << put->dump();
  // A separate js process sends a normal request, which shows that the node still answers after
  // the refusal.
  JsPeer sender({"send", ours.address(), "0a0b"});
  auto resp = sender.wait_event("response");
  ASSERT_TRUE(resp.has_value());
  EXPECT_EQ((*resp)["accepted"], true);
}

}  // namespace
