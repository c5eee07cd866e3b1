/*
 * Runs whole hosts against each other over QUIC inside one io_context and checks connections,
 * identify, request-response, limits and time-outs. Most tests build one or more Nodes, whose
 * background loops collect events and answer requests, and then drive them from a coroutine passed
 * to run(). Events arrive through those loops some time after the action that caused them, so
 * tests wait with eventually() before reading them. Others talk to a Node through a bare
 * QuicEndpoint to send bytes a real host would not, or use a Host directly to reach its address
 * table and listen addresses.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <zolv_network/messaging.hpp>
#include <zolv_p2p/host.hpp>
#include <zolv_p2p/multistream.hpp>
#include <zolv_p2p/request_response.hpp>

#include <zolv_test/netns.hpp>
#include <zolv_test/run.hpp>

namespace {

using namespace zolv_p2p;
using asio::awaitable;
using zolv_test::run;
using zolv_test::eventually;
using zolv_test::sleep_for;
using namespace asio::experimental::awaitable_operators;

// Port 0 lets the system pick a free port; the real one is read back from listen_addresses().
const Multiaddr kLoopback = *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");

// Binds the message types of the network layer to the codec interface that RequestResponse takes.
// Node fills it in when a test's config has none.
std::shared_ptr<RequestCodec> codec() {
  return make_request_codec<zolv_network::MessageCodec, zolv_network::MessageRequest, zolv_network::MessageResponse>();
}

// Tells whether T is one of a variant's alternatives. Only the variant form below is defined, so
// use with another type does not compile.
template <typename T, typename V>
struct Alternative;
template <typename T, typename... Ts>
struct Alternative<T, std::variant<Ts...>> : std::bool_constant<(std::is_same_v<T, Ts> || ...)> {};

// A host with request-response, plus loops that take their events: requests are answered with
// `accept`, everything else is kept for the test to look at.
struct Node {
  // Kept here as well as passed to the host, because tests need the peer id to build addresses and
  // to compare events.
  Keypair key = Keypair::generate();
  std::shared_ptr<Host> host;
  std::shared_ptr<RequestResponse> rr;
  std::vector<HostEvent> events;
  std::vector<RequestResponseEvent> rr_events;
  // Filled for each inbound request whether or not it is answered, so an empty list means that
  // none got through to the handler.
  std::vector<size_t> request_sizes;
  std::vector<uint8_t> last_request;
  bool accept = true;
  // When false and hold is not set, the response channel is destroyed unanswered together with its
  // event.
  bool answer = true;
  bool hold = false;  // keep the response channels for the test to answer
  std::vector<ResponseChannel> held;

  // Creates the host, puts request-response on top, listens on a free loopback port and starts two
  // loops. They run only while the io_context runs, so events appear once the test is inside
  // run().
  Node(asio::io_context& io, HostConfig cfg = {}, RequestResponseConfig rr_cfg = {}) {
    if (!rr_cfg.codec) rr_cfg.codec = codec();
    host = *Host::create(io.get_executor(), key, std::move(cfg));
    rr = RequestResponse::create(host, std::move(rr_cfg));
    EXPECT_TRUE(host->listen(kLoopback).has_value());
    // The loop holds its own shared_ptr, so the host stays alive while the coroutine waits on it,
    // even if the Node is gone. An empty event ends the loop.
    asio::co_spawn(io, [this, h = host]() -> awaitable<void> {
      while (auto ev = co_await h->next_event()) events.push_back(std::move(*ev));
    }, asio::detached);
    asio::co_spawn(io, [this, r = rr]() -> awaitable<void> {
      while (auto ev = co_await r->next_event()) {
        if (auto* req = std::get_if<InboundRequest>(&*ev)) {
          request_sizes.push_back(req->data.size());
          last_request = req->data;
          // hold takes precedence over answer, which then has no effect.
          if (hold) {
            held.push_back(std::move(req->channel));
          } else if (answer) {
            req->channel.send(accept);
          }
          // Requests are not stored in rr_events; only their size and the latest body are kept.
          continue;
        }
        rr_events.push_back(std::move(*ev));
      }
    }, asio::detached);
  }
  // Request-response goes first, as it was created on top of the host.
  ~Node() {
    rr->shutdown();
    host->shutdown();
  }

  // The address others dial: the actual port plus this node's peer id, which makes the dialer
  // check who answers.
  Multiaddr addr() const { return host->listen_addresses().front().with_peer_id(key.peer_id()); }
  // Copies the kept events of type T in order of arrival. The list to search is chosen at compile
  // time: alternatives of HostEvent are looked up in events, other types in rr_events.
  template <typename T>
  std::vector<T> all() const {
    std::vector<T> out;
    if constexpr (Alternative<T, HostEvent>::value) {
      for (auto& e : events)
        if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    } else {
      for (auto& e : rr_events)
        if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }
  // The one kept event of type T; a failure, and nothing, unless there is exactly one.
  template <typename T>
  std::optional<T> one() const {
    auto found = all<T>();
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
    // return one.
    EXPECT_EQ(found.size(), 1u) << "events of this kind";
    if (found.size() != 1) return std::nullopt;
    return std::move(found.front());
  }
};

TEST(Host, ThreeHundredRequestsOnOneConnection) {
  asio::io_context io;
  HostConfig patient;  // all 300 start at once and queue; sanitizer builds are slow
  patient.negotiation_timeout = std::chrono::minutes(5);
  RequestResponseConfig patient_rr;
  patient_rr.request_timeout = std::chrono::minutes(5);
  // The receiver takes them all: its own limit on requests in progress would reset the ones
  // beyond it whenever its answers lag (that limit has a test of its own).
  patient_rr.max_concurrent_streams = 300;
  Node a(io, patient, patient_rr), b(io, patient, patient_rr);
  // Only the address is known and nothing is connected yet, so the requests themselves have to
  // cause the dial.
  a.host->add_address(b.key.peer_id(), b.addr());
  constexpr size_t kMax = 16 * 1024 * 1024;
  run(io, [&]() -> awaitable<void> {
    std::vector<size_t> sizes;
    // The test i % 30 == 7 holds for 7, 37, up to 277, which makes 10 requests of 16 MiB. The
    // others stay below 70000 bytes, so none of them can be mistaken for a large one, and i = 0
    // gives an empty request.
    for (size_t i = 0; i < 300; ++i) sizes.push_back(i % 30 == 7 ? kMax : (i * 7919) % 70000);
    size_t done = 0, accepted = 0;
    auto ex = co_await asio::this_coro::executor;
    for (size_t i = 0; i < sizes.size(); ++i) {
      // size is captured by value since the loop moves on; the rest is by reference, which holds
      // because the outer coroutine waits until done reaches the total.
      asio::co_spawn(ex, [&, size = sizes[i]]() -> awaitable<void> {
        std::vector<uint8_t> data(size, static_cast<uint8_t>(size));
        auto peer1 = b.key.peer_id();
        auto r = co_await a.rr->request(peer1, std::move(data));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
        if (r && *r) ++accepted;
        // Counted on failure too, or one failed request would keep the wait below from ending.
        ++done;
      }, asio::detached);
    }
    while (done < sizes.size()) co_await sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(accepted, sizes.size());
    EXPECT_EQ(std::count(b.request_sizes.begin(), b.request_sizes.end(), kMax), 10);
    EXPECT_EQ(b.request_sizes.size(), sizes.size());
    // Requests started before the connection exists have to share one dial instead of opening a
    // connection each.
    EXPECT_EQ(a.all<ConnectionEstablished>().size(), 1u);
    EXPECT_EQ(a.host->connection_count(), 1u);
  });
}

// A bare endpoint plays the client, so the test can announce a length without sending such a body,
// and can see exactly which bytes come back.
TEST(Host, OversizedRequestRefusedAndConnectionKeepsWorking) {
  asio::io_context io;
  Node b(io);
  auto client_key = Keypair::generate();
  auto client = *QuicEndpoint::create(io.get_executor(), client_key);
  ASSERT_TRUE(client->listen(*kLoopback.quic_v1_endpoint()).has_value());
  run(io, [&]() -> awaitable<void> {
    auto conn = co_await client->dial(*b.addr().quic_v1_endpoint(), b.key.peer_id());
    EXPECT_TRUE(conn.has_value());
    // ASSERT cannot be used in a coroutine because it expands to a plain return; hence EXPECT
    // followed by co_return.
    if (!conn) co_return;
    // Raw request with the announced length one past the limit.
    auto raw = [&](std::vector<uint8_t> frame) -> awaitable<std::vector<uint8_t>> {
      auto s = co_await (*conn)->open_stream();
      // start() yields header and proposal, and the frame is appended so that everything leaves in
      // one write, without waiting for the answer.
      MultistreamDialer d({"/zolv/msg/1.0.0"});
      auto hello = d.start();
      hello.insert(hello.end(), frame.begin(), frame.end());
      co_await s->write(hello);
      // Ends only the sending direction; the reply is still read below.
      s->close_write();
      std::vector<uint8_t> in;
      std::array<uint8_t, 256> buf;
      for (;;) {
        auto [ec, n] = co_await s->read_some(buf);
        // The bytes are taken before the error is looked at, so data that arrives together with
        // the end of the stream is not lost.
        in.insert(in.end(), buf.begin(), buf.begin() + n);
        if (ec) break;
      }
      co_return in;
    };
    // Four bytes, most significant first: 16777217 is 0x01000001 and becomes 1, 0, 0, 1.
    auto header = [](uint32_t n) {
      return std::vector<uint8_t>{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    };
    // The header line takes 20 bytes and the echoed protocol 17, so 37 bytes come back before any
    // response.
    const auto negotiation_reply = encode_multistream_line("/multistream/1.0.0").size() +
                                   encode_multistream_line("/zolv/msg/1.0.0").size();
    // No body follows the length, so the refusal can rest only on the announced number.
    auto refused = co_await raw(header(16777217));
    EXPECT_EQ(refused.size(), negotiation_reply) << "no response byte for an oversized request";
    auto frame = header(3);
    for (uint8_t v = 1; v <= 3; ++v) frame.push_back(v);
    auto ok = co_await raw(frame);
    // One byte more than the negotiation: the response, which is 1 because b accepts.
    EXPECT_EQ(ok.size(), negotiation_reply + 1);
    if (ok.size() == negotiation_reply + 1) {
      EXPECT_EQ(ok.back(), 1);
    }
    // The body arrives without its four length bytes.
    EXPECT_EQ(b.last_request, (std::vector<uint8_t>{1, 2, 3}));
    // The oversized request cost its own stream, not the connection both streams share.
    EXPECT_FALSE((*conn)->closed());
    // The failure reaches b's list through its event loop, possibly after the client has seen the
    // stream end.
    co_await eventually([&] { return !b.all<InboundFailure>().empty(); });
    if (auto failure = b.one<InboundFailure>()) {
      EXPECT_EQ(failure->error, "message too large: 16777217 bytes (max 16777216)");
    }
  });
  client->shutdown();
}

// Speaks the negotiation by hand to see the refusal itself, below the level of request-response.
TEST(Host, UnsupportedProtocolAnsweredNa) {
  asio::io_context io;
  Node b(io);
  auto client = *QuicEndpoint::create(io.get_executor(), Keypair::generate());
  run(io, [&]() -> awaitable<void> {
    auto conn = co_await client->dial(*b.addr().quic_v1_endpoint(), b.key.peer_id());
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    auto s = co_await (*conn)->open_stream();
    MultistreamDialer d({"/not/spoken/1.0.0"});
    co_await s->write(d.start());
    std::optional<MultistreamError> error;
    while (!error) {
      auto got = co_await s->peek();
      // A failed or empty read ends the loop with no error recorded, which the expectation below
      // then reports.
      if (!got || got->empty()) break;
      auto step = d.on_data(*got);
      // Consumes just what was handed to the dialer, so the next peek shows new bytes only.
      s->consume(got->size());
      if (!step) error = step.error();
    }
    EXPECT_TRUE(error.has_value());
    if (error) {
      EXPECT_EQ(error->kind, MultistreamError::Kind::NotSupported);
    }
  });
  client->shutdown();
}

TEST(Host, RequestWrittenBehindARefusedProposalFailsAsNotSupported) {
  // The request goes out right behind its proposal; a peer without the protocol answers "na",
  // and the request fails with that, at once and not by its time-out.
  asio::io_context io;
  RequestResponseConfig other;
  other.protocol = "/zolv/other/1.0.0";
  Node a(io), b(io, {}, other);
  a.host->add_address(b.key.peer_id(), b.addr());
  // The outer optional tells a request that never finished from one that finished with an error.
  std::optional<std::expected<bool, std::string>> got;
  run(io, [&]() -> awaitable<void> {
    // The length of 300 is sent as 0, 0, 1, 44. Its first byte looks like an empty negotiation
    // line to b, which has to send "na" all the same.
    std::vector<uint8_t> data(300, 0x5a);
    got = co_await a.rr->request(b.key.peer_id(), std::move(data));
  });
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error(), "protocol not supported by the peer");
  // b must not take the refused bytes for a request.
  EXPECT_TRUE(b.request_sizes.empty());
}

TEST(Host, WrongPeerIdRefused) {
  asio::io_context io;
  Node a(io), b(io);
  const auto stranger = Keypair::generate().peer_id();
  // b's address is filed under another peer's id, so the dial reaches b but has to fail when b
  // proves its own identity.
  a.host->add_address(stranger, b.addr().without_peer_id());
  run(io, [&]() -> awaitable<void> {
    auto to2 = b.addr().with_peer_id(stranger);
    auto direct = co_await a.host->connect(to2);
    EXPECT_FALSE(direct.has_value());
    std::vector<uint8_t> one(1, 1);
    auto r = co_await a.rr->request(stranger, one);
    EXPECT_FALSE(r.has_value());
    if (!r) {
      // The request passes on the reason its dial failed instead of a general error.
      EXPECT_NE(r.error().find("peer id mismatch"), std::string::npos) << r.error();
    }
    EXPECT_TRUE(b.request_sizes.empty());
    // Event form of the same failure.
    auto id = a.rr->send_request(stranger, std::vector<uint8_t>{2});
    co_await eventually([&] { return !a.all<OutboundFailure>().empty(); });
    // Exactly one event: the awaited request above reported its failure through its result and
    // must not have raised an event as well.
    if (auto failure = a.one<OutboundFailure>()) {
      EXPECT_EQ(failure->request, id);
    }
    // No address at all.
    auto peer3 = Keypair::generate().peer_id();
    // With no address and no connection there is nothing to dial, and the request has to end with
    // an error, not wait.
    auto none = co_await a.rr->request(peer3, one);
    EXPECT_FALSE(none.has_value());
  });
}

// Follows one connection from listening to closing and compares what both sides report at each
// stage.
TEST(Host, EventsAndIdentify) {
  asio::io_context io;
  Node a(io), b(io);
  b.accept = false;
  run(io, [&]() -> awaitable<void> {
    co_await eventually([&] { return !b.all<NewListenAddr>().empty(); });
    if (auto listen = b.one<NewListenAddr>()) {
      // The host was asked for port 0, so the event has to carry the port really bound.
      EXPECT_NE(listen->address.quic_v1_endpoint()->port(), 0);
      EXPECT_EQ(listen->address, b.host->listen_addresses().front());
    }
    auto to4 = b.addr();
    auto c = co_await a.host->connect(to4);
    EXPECT_TRUE(c.has_value());
    auto rid = a.rr->send_request(b.key.peer_id(), std::vector<uint8_t>{9, 9});
    co_await eventually([&] { return !a.all<ResponseReceived>().empty(); });
    if (auto response = a.one<ResponseReceived>()) {
      // send_request() returns before the answer is there; the id is what links the later event to
      // it.
      EXPECT_EQ(response->request, rid);
      // A refusal by b is still a response, not a failure.
      EXPECT_FALSE(response->accepted);  // b answers "not accepted"
    }
    for (Node* n : {&a, &b}) {
      Node* other = n == &a ? &b : &a;
      if (auto id = n->one<IdentifyReceived>()) {
        EXPECT_EQ(id->peer, other->key.peer_id());
        EXPECT_EQ(id->info.protocol_version, "/zolv/1.0.0");
        EXPECT_EQ(id->info.agent_version, "zolv-desktop/0.1.0");
        // The order of the list is compared too, and identify itself is part of it.
        EXPECT_EQ(id->info.protocols, (std::vector<std::string>{"/ipfs/id/1.0.0", "/zolv/msg/1.0.0"}));
        EXPECT_EQ(id->info.listen_addrs, other->host->listen_addresses());
      }
      if (auto est = n->one<ConnectionEstablished>()) {
        // a dialed, so the connection is outbound for a and inbound for b.
        EXPECT_EQ(est->outbound, n == &a);
      }
    }
    a.host->close_connections(b.key.peer_id());
    // Closing on one side has to be noticed by both, and each may hear of it at a different time.
    co_await eventually([&] { return !a.all<ConnectionClosed>().empty() && !b.all<ConnectionClosed>().empty(); });
    EXPECT_EQ(a.all<ConnectionClosed>().size(), 1u);
    EXPECT_EQ(b.all<ConnectionClosed>().size(), 1u);
  });
}

TEST(Host, TwoConnectionsToOnePeerAndUndialableAddresses) {
  asio::io_context io;
  Node a(io), b(io);
  run(io, [&]() -> awaitable<void> {
    auto to5 = b.addr();
    auto first = co_await a.host->connect(to5);
    auto to6 = b.addr();
    auto second = co_await a.host->connect(to6);
    EXPECT_TRUE(first.has_value() && second.has_value());
    if (!first || !second) co_return;
    // A second connect() opens a new connection although one to the same peer exists; it does not
    // hand back the first.
    EXPECT_NE(*first, *second);
    co_await eventually([&] {
      return a.all<ConnectionEstablished>().size() >= 2 && b.all<ConnectionEstablished>().size() >= 2;
    });
    EXPECT_EQ(a.all<ConnectionEstablished>().size(), 2u);
    EXPECT_EQ(b.all<ConnectionEstablished>().size(), 2u);
    a.host->close_connection(*first);
    co_await eventually([&] { return !a.all<ConnectionClosed>().empty(); });
    if (auto closed = a.one<ConnectionClosed>()) {
      EXPECT_EQ(closed->connection, *first);
      EXPECT_EQ(closed->peer, b.key.peer_id());
    }
    // The peer counts as connected as long as one of its connections is left.
    EXPECT_TRUE(a.host->is_connected(b.key.peer_id()));
    std::vector<uint8_t> one(1, 1);
    auto peer7 = b.key.peer_id();
    // The request has to choose the remaining connection and not the closed one.
    auto r = co_await a.rr->request(peer7, one);
    EXPECT_TRUE(r.has_value() && *r);

    // No transport for TCP: the dial is taken and fails later as an event.
    auto tcp = *Multiaddr::parse("/ip4/127.0.0.1/tcp/4001");
    EXPECT_TRUE(a.host->dial(tcp).has_value());
    co_await eventually([&] { return !a.all<OutgoingConnectionError>().empty(); });
    if (auto failed_dial = a.one<OutgoingConnectionError>()) {
      EXPECT_EQ(failed_dial->address, tcp);
    }
  });
}

// A peer keeps a few connections, and all peers together a bounded number; beyond either the
// new connection is closed once authenticated.
TEST(Host, ConnectionsBoundedPerPeerAndInTotal) {
  asio::io_context io;
  HostConfig few;
  // Only b gets these limits: two connections from a single peer and three altogether.
  few.max_connections_per_peer = 2;
  few.max_connections = 3;
  Node a(io), b(io, few), c(io), d(io);
  run(io, [&]() -> awaitable<void> {
    auto to = b.addr();
    // The results are ignored, because b turns a connection away only after authentication, when
    // the dialer may already count it as made.
    for (int i = 0; i < 4; ++i) (void)co_await a.host->connect(to);
    co_await eventually([&] { return b.all<ConnectionEstablished>().size() >= 2; });
    co_await sleep_for(std::chrono::milliseconds(200));  // room for a wrongly kept third
    EXPECT_EQ(b.host->connection_count(a.key.peer_id()), 2u);
    // A connection beyond the limit must not show up as an established event either.
    EXPECT_EQ(b.all<ConnectionEstablished>().size(), 2u);
    (void)co_await c.host->connect(to);
    (void)co_await d.host->connect(to);
    co_await eventually([&] { return b.host->connection_count() >= 3; });
    co_await sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(b.host->connection_count(c.key.peer_id()), 1u);
    // a holds two and c one, which fills the total of three, so d is refused although it has no
    // connection of its own yet.
    EXPECT_EQ(b.host->connection_count(d.key.peer_id()), 0u);
    EXPECT_EQ(b.host->connection_count(), 3u);
    // The refusal has to reach d as well, so that it does not go on believing it is connected.
    EXPECT_FALSE(d.host->is_connected(b.key.peer_id()));
    // Room again once a connection went.
    b.host->close_connections(c.key.peer_id());
    // The place is free only once b has dropped c's connection; dialing earlier could be refused
    // again.
    co_await eventually([&] { return b.host->connection_count(c.key.peer_id()) == 0; });
    (void)co_await d.host->connect(to);
    co_await eventually([&] { return b.host->connection_count(d.key.peer_id()) == 1; });
    EXPECT_EQ(b.host->connection_count(d.key.peer_id()), 1u);
  });
}

TEST(Host, AddressTableBoundedPerPeerAndInPeers) {
  asio::io_context io;
  HostConfig small;
  small.max_addresses_per_peer = 3;
  small.max_address_peers = 4;
  auto host = *Host::create(io.get_executor(), Keypair::generate(), small);
  auto addr = [](int i) { return *Multiaddr::parse("/ip4/10.0.0." + std::to_string(i) + "/udp/4001/quic-v1"); };
  const auto peer = Keypair::generate().peer_id();
  for (int i = 1; i <= 5; ++i) host->add_address(peer, addr(i));
  host->add_address(peer, addr(4));  // known again: now the newest
  // With room for three, adding 1 to 5 leaves 3, 4, 5. Adding 4 again moves it to the end instead
  // of storing it twice, which gives 3, 5, 4.
  EXPECT_EQ(host->addresses_of(peer), (std::vector<Multiaddr>{addr(3), addr(5), addr(4)}));
  // A host keeps no addresses for its own id, so the call has no effect.
  host->add_address(host->local_peer_id(), addr(9));
  EXPECT_TRUE(host->addresses_of(host->local_peer_id()).empty());
  std::vector<PeerId> others;
  // The table holds four peers. The first three new ones fit beside the old peer; the fourth
  // pushes that peer out, the fifth pushes out others[0] and the sixth others[1].
  for (int i = 0; i < 6; ++i) {
    others.push_back(Keypair::generate().peer_id());
    host->add_address(others.back(), addr(i + 10));
  }
  EXPECT_EQ(host->address_peer_count(), 4u);
  // The peers that least recently got an address went first.
  EXPECT_TRUE(host->addresses_of(peer).empty());
  EXPECT_TRUE(host->addresses_of(others[0]).empty());
  EXPECT_EQ(host->addresses_of(others[5]).size(), 1u);
  host->shutdown();
}

TEST(Host, DialCountsAsUnderWayUntilItEnds) {
  asio::io_context io;
  HostConfig quick;
  // Short, so that the dial to the silent port fails within the test's patience.
  quick.quic.handshake_timeout = std::chrono::milliseconds(300);
  Node a(io, quick);
  // A UDP port that never answers.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto stranger = Keypair::generate().peer_id();
  const auto to = Multiaddr::quic_v1(silent.local_endpoint()).with_peer_id(stranger);
  run(io, [&]() -> awaitable<void> {
    EXPECT_FALSE(a.host->is_dialing(stranger));
    EXPECT_TRUE(a.host->dial(to).has_value());
    // Checked with nothing awaited in between: the dial must be on record by the time dial()
    // returns.
    EXPECT_TRUE(a.host->is_dialing(stranger));
    // A dial can be looked up by peer or by address, and the address matches without its peer id
    // too.
    EXPECT_TRUE(a.host->is_dialing(to.without_peer_id()));
    co_await eventually([&] { return !a.all<OutgoingConnectionError>().empty(); });
    EXPECT_FALSE(a.host->is_dialing(stranger));
    EXPECT_FALSE(a.host->is_dialing(to));
    // One failed dial gives one event.
    EXPECT_EQ(a.all<OutgoingConnectionError>().size(), 1u);
  });
}

TEST(Host, ConnectionWithoutStreamsClosedAfterIdleTimeout) {
  asio::io_context io;
  HostConfig idle;
  // Only a has the short time-out, so the closing has to start from a.
  idle.idle_connection_timeout = std::chrono::seconds(1);
  Node a(io, idle), b(io);
  run(io, [&]() -> awaitable<void> {
    auto to8 = b.addr();
    auto c = co_await a.host->connect(to8);
    EXPECT_TRUE(c.has_value());
    // Well below the one second allowed, yet long enough for identify to finish on loopback.
    co_await sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(a.host->is_connected(b.key.peer_id()));  // identify streams do not count once done
    // The closed event reaches the test's queue after the host has dropped the connection.
    co_await eventually([&] { return !a.all<ConnectionClosed>().empty(); });
    EXPECT_FALSE(a.host->is_connected(b.key.peer_id()));
    if (auto closed = a.one<ConnectionClosed>()) {
      EXPECT_EQ(closed->cause, "idle connection closed");
    }
  });
}

// Assembled by hand, because a Node always listens on the IPv4 loopback. Here only b listens; a
// just dials out.
TEST(Host, Ipv6Loopback) {
  asio::io_context io;
  RequestResponseConfig cfg;
  cfg.codec = codec();
  auto bk = Keypair::generate();
  auto a = *Host::create(io.get_executor(), Keypair::generate(), HostConfig{});
  auto b = *Host::create(io.get_executor(), bk, HostConfig{});
  auto a_rr = RequestResponse::create(a, cfg);
  auto b_rr = RequestResponse::create(b, cfg);
  // A machine without IPv6 cannot bind ::1, and then the test is skipped, not failed.
  if (!b->listen(*Multiaddr::parse("/ip6/::1/udp/0/quic-v1"))) GTEST_SKIP() << "no IPv6 loopback here";
  asio::co_spawn(io, [b_rr]() -> awaitable<void> {
    while (auto ev = co_await b_rr->next_event())
      if (auto* r = std::get_if<InboundRequest>(&*ev)) r->channel.send(true);
  }, asio::detached);
  // The listen address has no peer id in it, so the id is given separately.
  a->add_address(bk.peer_id(), b->listen_addresses().front());
  run(io, [&]() -> awaitable<void> {
    std::vector<uint8_t> data(100000, 3);
    auto peer9 = bk.peer_id();
    auto r = co_await a_rr->request(peer9, data);
    EXPECT_TRUE(r.has_value() && *r) << (r ? "" : r.error());
  });
  a_rr->shutdown();
  b_rr->shutdown();
  a->shutdown();
  b->shutdown();
}

// Changes interface addresses while the host runs and checks that its listen addresses follow,
// with an event for each change.
TEST(Host, UnspecifiedListenAddressFollowsEachInterface) {
  ZOLV_ENTER_NETNS(ns);
  ASSERT_TRUE(ns->ip("link add zh0 type veth peer name zh1"));
  ASSERT_TRUE(ns->ip("link set zh0 up"));
  ASSERT_TRUE(ns->ip("addr add 10.71.0.1/24 dev zh0"));
  asio::io_context io;
  auto host = *Host::create(io.get_executor(), Keypair::generate(), HostConfig{});
  ASSERT_TRUE(host->listen(*Multiaddr::parse("/ip4/0.0.0.0/udp/0/quic-v1")).has_value());
  // Events until one satisfies `done` (or 5 s pass).
  auto until = [&](auto done) -> awaitable<std::vector<HostEvent>> {
    std::vector<HostEvent> seen;
    // One timer for the whole call: the five seconds cover the wait for all events together, not
    // for each one.
    asio::steady_timer limit(io, std::chrono::seconds(5));
    for (;;) {
      // Completes with whichever is first and cancels the other. Index 0 is an event, index 1 the
      // time limit.
      auto ev = co_await (host->next_event() || limit.async_wait(asio::use_awaitable));
      if (ev.index() != 0 || !std::get<0>(ev)) co_return seen;
      seen.push_back(std::move(*std::get<0>(ev)));
      if (done(seen.back())) co_return seen;
    }
  };
  // Compares the IP address alone, since the port is not known beforehand.
  auto listened = [](const HostEvent& e, const char* ip) {
    auto* n = std::get_if<NewListenAddr>(&e);
    return n && n->address.quic_v1_endpoint()->address() == asio::ip::make_address(ip);
  };
  run(io, [&]() -> awaitable<void> {
    auto first = co_await until([&](auto& e) { return listened(e, "10.71.0.1"); });
    std::optional<uint16_t> port;
    bool loopback = false;
    for (auto& e : first) {
      auto* n = std::get_if<NewListenAddr>(&e);
      EXPECT_TRUE(n != nullptr);
      if (!n) continue;
      auto ep = n->address.quic_v1_endpoint();
      EXPECT_FALSE(ep->address().is_unspecified());
      EXPECT_NE(ep->port(), 0);
      if (!port) port = ep->port();
      // One port serves all interfaces, so the announced addresses differ only in their IP.
      EXPECT_EQ(ep->port(), *port);
      loopback |= ep->address().is_loopback();
    }
    EXPECT_TRUE(loopback);
    // The list must agree with the events: one entry for each announced address.
    EXPECT_EQ(host->listen_addresses().size(), first.size());

    EXPECT_TRUE(ns->ip("addr add 10.72.0.1/24 dev zh0"));
    auto added = co_await until([&](auto& e) { return listened(e, "10.72.0.1"); });
    EXPECT_FALSE(added.empty());
    EXPECT_TRUE(ns->ip("addr del 10.71.0.1/24 dev zh0"));
    auto gone = co_await until([](auto& e) { return std::holds_alternative<ExpiredListenAddr>(e); });
    // The removal is the very next event, with nothing else reported before it.
    EXPECT_EQ(gone.size(), 1u);
    if (gone.size() == 1) {
      // The expired address has to repeat the port it was announced with, or a listener of events
      // could not match the two.
      EXPECT_EQ(std::get<ExpiredListenAddr>(gone[0]).address.to_string(),
                "/ip4/10.71.0.1/udp/" + std::to_string(*port) + "/quic-v1");
    }
    for (auto& a : host->listen_addresses()) EXPECT_NE(a.quic_v1_endpoint()->address().to_string(), "10.71.0.1");
  });
  host->shutdown();
}

TEST(Host, UnansweredAndTimedOutRequests) {
  asio::io_context io;
  HostConfig quick;
  quick.negotiation_timeout = std::chrono::milliseconds(300);
  RequestResponseConfig quick_rr;
  quick_rr.request_timeout = std::chrono::milliseconds(300);
  Node a(io, quick, quick_rr), b(io, quick, quick_rr);
  b.answer = false;  // the channel is dropped unanswered
  a.host->add_address(b.key.peer_id(), b.addr());
  run(io, [&]() -> awaitable<void> {
    std::vector<uint8_t> two(2, 1);
    auto peer10 = b.key.peer_id();
    auto r = co_await a.rr->request(peer10, two);
    // The requester has to get an error when the other side drops the channel, not a refusal that
    // looks like an answer.
    EXPECT_FALSE(r.has_value());
    co_await eventually([&] { return !b.all<InboundFailure>().empty(); });
    if (auto failure = b.one<InboundFailure>()) {
      EXPECT_EQ(failure->error, "request not answered");
    }
  });
}

TEST(Host, InboundStreamLimitAndRequestTimeout) {
  asio::io_context io;
  RequestResponseConfig limited;
  limited.max_concurrent_streams = 2;
  HostConfig quick;
  quick.negotiation_timeout = std::chrono::milliseconds(1500);
  RequestResponseConfig quick_rr;
  quick_rr.request_timeout = std::chrono::milliseconds(1500);
  Node a(io, quick, quick_rr), b(io, {}, limited);
  b.hold = true;
  a.host->add_address(b.key.peer_id(), b.addr());
  run(io, [&]() -> awaitable<void> {
    auto to11 = b.addr();
    // Connecting first takes the dial out of the picture, so the three requests compete for b's
    // two stream places on a ready connection.
    auto c = co_await a.host->connect(to11);
    EXPECT_TRUE(c.has_value());
    // Filled in the order in which requests finish, not in which they start; the checks below rely
    // on that.
    std::vector<std::expected<bool, std::string>> results;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(ex, [&]() -> awaitable<void> {
        std::vector<uint8_t> data(10, 1);
        auto peer12 = b.key.peer_id();
        results.push_back(co_await a.rr->request(peer12, data));
      }, asio::detached);
    }
    // Two requests reach b and wait there; the third stream is refused.
    while (b.held.size() < 2 || results.empty()) co_await sleep_for(std::chrono::milliseconds(10));
    // The third request ends while the other two still wait, so a refusal does not have to sit out
    // the 1500 ms limit.
    EXPECT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].has_value());
    if (auto failure = b.one<InboundFailure>()) {
      EXPECT_EQ(failure->error, "too many concurrent request streams");
    }
    // One is answered in time, the other is left until the requester gives up.
    EXPECT_TRUE(b.held[0].send(true));
    while (results.size() < 3) co_await sleep_for(std::chrono::milliseconds(10));
    // Second to finish is the request answered through held[0].
    EXPECT_TRUE(results[1].has_value() && *results[1]);
    EXPECT_FALSE(results[2].has_value());
    if (!results[2]) {
      EXPECT_EQ(results[2].error(), "request timed out");
    }
    (void)b.held[1].send(true);  // a late answer to a reset stream is harmless
    // Gives the late answer time to be processed before the nodes are destroyed.
    co_await sleep_for(std::chrono::milliseconds(50));
  });
}

// Requests beyond the receiver's byte budget wait with their first bytes unread; they must not
// take the connection's whole buffer from the requests that hold the budget. Second row: a
// buffer limit so small that streams pinning a full window each would stall the connection.
struct BudgetCase {
  // Bytes of inbound requests that the receiver takes on at the same time.
  size_t budget;
  size_t requests;
  // Bytes in the body of each request.
  size_t size;
  uint64_t buffer_limit;  // 0: the default QUIC settings
};

class HostBudget : public ::testing::TestWithParam<BudgetCase> {};

// First row: 800 KiB fits into the budget of 1 MiB once, so the six requests have to take turns.
// Second row: 512 KiB holds two requests of 256 KiB, and 40 of them come at once over a connection
// that may buffer just 1 MiB.
INSTANTIATE_TEST_SUITE_P(Cases, HostBudget,
                         ::testing::Values(BudgetCase{1024 * 1024, 6, 800 * 1024, 0},
                                           BudgetCase{512 * 1024, 40, 256 * 1024, 1024 * 1024}));

TEST_P(HostBudget, SmallBudgetStillServesConcurrentRequests) {
  const auto param = GetParam();
  asio::io_context io;
  HostConfig tight;
  // Set on the receiver only; the sender keeps its defaults and starts everything at once.
  tight.inbound_request_budget = param.budget;
  if (param.buffer_limit != 0) {
    tight.quic.connection_buffer_limit = param.buffer_limit;
    // A quarter of 1 MiB is 256 KiB, so four streams with full windows would already use up the
    // buffer limit.
    tight.quic.connection_window = param.buffer_limit / 4;
    // 40 streams at this initial size come to 640 KiB, which still leaves part of the 1 MiB for
    // the requests being served.
    tight.quic.stream_initial_window = 16 * 1024;
    tight.quic.stream_window = param.buffer_limit / 4;
  }
  Node a(io), b(io, tight);
  a.host->add_address(b.key.peer_id(), b.addr());
  run(io, [&]() -> awaitable<void> {
    size_t done = 0;
    auto ex = co_await asio::this_coro::executor;
    for (size_t i = 0; i < param.requests; ++i)
      asio::co_spawn(ex, [&]() -> awaitable<void> {
        auto peer13 = b.key.peer_id();
        std::vector<uint8_t> body13(param.size, 1);
        auto r = co_await a.rr->request(peer13, std::move(body13));
        EXPECT_TRUE(r.has_value() && *r) << (r ? "" : r.error());
        // Counts failures as well, so an error is reported by the expectation above and does not
        // stall the wait.
        ++done;
      }, asio::detached);
    while (done < param.requests) co_await sleep_for(std::chrono::milliseconds(20));
  });
}

}  // namespace
