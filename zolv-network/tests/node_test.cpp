/*
 * Runs the node on a fake swarm and checks what comes out: calls on the swarm, events to the
 * application, log lines and answers to requests. Most tests queue commands or swarm events, start
 * the node task on a single-threaded loop, wait for a visible effect, send Shutdown and wait for
 * `ended` before comparing. Commands and swarm events travel through separate channels, so a test
 * that needs one handled before the other has to wait in between. The last tests check
 * start_listening and node creation directly, without a running node.
 */
#include "zolv_network/node.hpp"

#include <cstring>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include <zolv_crypto/random.hpp>

#include "node_fixture.hpp"

namespace zolv_network {
namespace {

using namespace zolv_network::testing;
using zolv_p2p::Multiaddr;
using zolv_p2p::PeerId;

// The call a default NetworkConfig produces: all IPv4 interfaces, with port 0 so that the system
// picks a free one.
const std::string kListen = "listen /ip4/0.0.0.0/udp/0/quic-v1";

// A node over a fake swarm, run as the node task on one thread.
struct FakeNode {
  // Declared first so that it is destroyed last, after the node and the channel ends that work on
  // its executor.
  asio::io_context io;
  // Declared before `node`, so the capture is already in place when the constructor body builds
  // the node.
  LogCapture logs;
  std::shared_ptr<FakeSwarm::State> swarm = std::make_shared<FakeSwarm::State>();
  NodeCommandSender commands;
  NodeEventReceiver events;
  std::unique_ptr<NetworkNode> node;
  bool ended = false;

  explicit FakeNode(NetworkConfig config = {}) {
    // The node gets sole ownership of the FakeSwarm, while `swarm` keeps the shared state readable
    // after the node has ended.
    auto parts = NetworkNode::with_swarm(std::make_unique<FakeSwarm>(io.get_executor(), swarm), std::move(config));
    node = std::move(parts.node);
    commands = std::move(parts.commands);
    events = std::move(parts.events);
  }
  // Call it once: it moves the node into the task and leaves `node` null, so anything set on the
  // node, such as the inbound filter, must come first. `ended` turns true only after run_node_task
  // returns, when the node's last log line has been written. The coroutine holds `this`, so a
  // FakeNode must stay where it is.
  void start() {
    asio::co_spawn(io, [this]() -> asio::awaitable<void> {
      co_await run_node_task(std::move(node));
      ended = true;
    }, asio::detached);
  }
  // Works before start() too, since the channel keeps commands until the node reads them.
  void command(NodeCommand c) { EXPECT_TRUE(commands.try_send(c).has_value()); }
  void push(SwarmEvent ev) { EXPECT_TRUE(swarm->events.try_send(ev).has_value()); }
  // Every event left once the node has ended.
  std::vector<NodeEvent> drain() {
    std::vector<NodeEvent> out;
    while (auto e = events.try_receive()) out.push_back(std::move(*e));
    return out;
  }
  // Until the node has taken every pushed swarm event and handled it.
  asio::awaitable<void> settle() {
    co_await eventually([&] { return swarm->pending() == 0; });
    // An empty channel only shows that the last event was taken, not that its handling is over;
    // the short sleep covers the rest.
    co_await sleep_for(20ms);
  }
  bool has_call(const std::string& c) const {
    return std::find(swarm->calls.begin(), swarm->calls.end(), c) != swarm->calls.end();
  }
  // Node log lines (the task's own two lines included), without the level.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto& l : logs.lines()) out.push_back(l.text);
    return out;
  }
};

Multiaddr quic(const char* ip, int port, const PeerId* peer = nullptr) {
  // The parse result is dereferenced unchecked, so `ip` must be a valid IPv4 literal. With a peer
  // given, its id becomes part of the address and therefore of the text compared in calls.
  auto a = *Multiaddr::parse(std::string("/ip4/") + ip + "/udp/" + std::to_string(port) + "/quic-v1");
  return peer ? a.with_peer_id(*peer) : a;
}

TEST(NetworkNode, CommandsSentBeforeListeningRunInOrderAfterIt) {
  FakeNode n;
  const auto peer = PeerId::random();
  n.command(NodeCommand::Dial{quic("10.0.0.1", 1, &peer)});
  n.command(NodeCommand::GetRecord{{'/', 'k'}});
  n.command(NodeCommand::PutRecord{{'/', 'p'}, {1}, 60});
  n.command(NodeCommand::Shutdown{});
  n.start();
  run(n.io, [&]() -> asio::awaitable<void> { co_await eventually([&] { return n.ended; }); });
  // Although all four commands were queued before the start, the listen call comes first and the
  // others keep their order. The commands ahead of Shutdown are still carried out.
  EXPECT_EQ(n.swarm->calls, (std::vector<std::string>{kListen, "dial " + quic("10.0.0.1", 1, &peer).to_string(),
                                                        "get /k", "put /p"}));
  EXPECT_TRUE(n.swarm->shut_down);
}

// Dropping every sender ends the node exactly as Shutdown does.
TEST(NetworkNode, LastSenderGoneEndsLikeShutdown) {
  std::vector<std::vector<LogLine>> runs;
  for (bool by_shutdown : {true, false}) {
    FakeNode n;
    // A second sender, so that the other run shows the node ends when the last one goes. In the
    // Shutdown run both stay alive, so only the command can be what ends the node.
    auto copy = n.commands;
    if (by_shutdown) {
      n.command(NodeCommand::Shutdown{});
    } else {
      copy = {};
      n.commands = {};
    }
    n.start();
    run(n.io, [&]() -> asio::awaitable<void> { co_await eventually([&] { return n.ended; }); });
    EXPECT_TRUE(n.ended);
    EXPECT_TRUE(n.drain().empty());
    // Finished means that the sending end is gone and nothing is left to read, which is how the
    // application learns that no further event will come.
    EXPECT_TRUE(n.events.is_finished());
    runs.push_back(n.logs.lines());
  }
  // Both loggers write to one capture, so this also fixes the order: the node's own line first,
  // then the line of the task around it.
  const std::vector<LogLine> want{{"zolv_network::node", spdlog::level::info, "Network node shutting down"},
                                  {"zolv_desktop_lib::network", spdlog::level::info, "[ZOLV] Network node stopped."}};
  EXPECT_EQ(runs[0], want);
  EXPECT_EQ(runs[1], want);
}

TEST(NetworkNode, ListenFailureLogsAndSendsNoEvent) {
  FakeNode n;
  n.swarm->listen_error = "Address already in use";
  n.push(zolv_p2p::NewListenAddr{quic("10.0.0.1", 5)});  // never handled
  n.start();
  run(n.io, [&]() -> asio::awaitable<void> { co_await eventually([&] { return n.ended; }); });
  // There is no "Network node shutting down" line here: a node that cannot listen leaves with an
  // error before it handles any event, and the task still logs that it stopped.
  const std::vector<LogLine> want{
      {"zolv_desktop_lib::network", spdlog::level::err,
       "[ZOLV] Network node error: transport error: listen failed: Address already in use"},
      {"zolv_desktop_lib::network", spdlog::level::info, "[ZOLV] Network node stopped."}};
  EXPECT_EQ(n.logs.lines(), want);
  EXPECT_TRUE(n.drain().empty());
  EXPECT_TRUE(n.events.is_finished());
  // The node is gone: a later command fails to send.
  NodeCommand c = NodeCommand::Shutdown{};
  EXPECT_EQ(n.commands.try_send(c).error(), TrySendError::Closed);
}

// One row: swarm events in, node events and log lines out.
struct EventCase {
  // The expectations are functions of the peer because each case draws a new random id. `calls` is
  // plain data and uses the placeholder "{p}" instead.
  const char* name;
  std::function<std::vector<SwarmEvent>(const PeerId&)> in;
  std::function<std::vector<std::string>(const PeerId&)> events;  // rendered
  std::function<std::vector<std::string>(const PeerId&)> logs;    // node target only
  std::vector<std::string> calls;                                 // after the listen call; "{p}" is the peer
};

// Turns an event into one line so that whole sequences compare as string vectors and print
// readably. Messages show their size only, so tests use different sizes to tell them apart. The
// last branch takes whatever alternative remains and reads `address`, so a new event type without
// that member fails to compile until it gets its own branch.
std::string render(const NodeEvent& e) {
  return std::visit(
      [](auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, NodeEvent::MessageReceived>) {
          return "message " + v.peer.to_string() + " " + std::to_string(v.data.size());
        } else if constexpr (std::is_same_v<V, NodeEvent::PeerDiscovered>) {
          std::string s = "discovered " + v.peer.to_string();
          for (auto& a : v.addresses) s += " " + a.to_string();
          return s;
        } else if constexpr (std::is_same_v<V, NodeEvent::DhtRecordFound>) {
          return "record " + std::string(v.key.begin(), v.key.end()) + "=" +
                 (v.value ? std::string(v.value->begin(), v.value->end()) : "none");
        } else if constexpr (std::is_same_v<V, NodeEvent::PeerConnected>) {
          return "connected " + v.peer.to_string();
        } else {
          return "listening " + v.address.to_string();
        }
      },
      e.value);
}

SwarmEvent kad(zolv_p2p::KadEvent e) { return ZolvBehaviourEvent{ZolvBehaviourEvent::Kademlia{std::move(e)}}; }
SwarmEvent mdns(MdnsEvent e) { return ZolvBehaviourEvent{ZolvBehaviourEvent::Mdns{std::move(e)}}; }
SwarmEvent messaging(MessagingEvent e) { return ZolvBehaviourEvent{ZolvBehaviourEvent::Messaging{std::move(e)}}; }
// Takes the characters without the terminating zero, so keys compare equal to the text they are
// written as.
std::vector<uint8_t> bytes(const char* s) { return {s, s + std::strlen(s)}; }

TEST(NetworkNode, SwarmEventsBecomeNodeEventsAndLogLines) {
  // The case functions capture A and B by reference; both live until the loop over the cases is
  // done.
  const auto A = quic("10.1.0.1", 4001), B = quic("10.1.0.2", 4002);
  const std::vector<EventCase> cases = {
      {"two connections, one closed",
       [](const PeerId& p) {
         // Built with push_back because a SwarmEvent can own a responder through a unique_ptr and
         // so cannot be copied out of an initializer list.
         std::vector<SwarmEvent> v;
         v.push_back(zolv_p2p::ConnectionEstablished{p, 1, quic("10.1.0.9", 1), true});
         v.push_back(zolv_p2p::ConnectionEstablished{p, 2, quic("10.1.0.9", 1), false});
         v.push_back(zolv_p2p::ConnectionClosed{p, 1, "closed"});
         return v;
       },
       [](const PeerId& p) {
         // Connected is reported per connection, not per peer, hence twice. The closing discovered
         // event carries no addresses, which is why nothing follows the peer id.
         return std::vector<std::string>{"connected " + p.to_string(), "connected " + p.to_string(),
                                         "discovered " + p.to_string()};
       },
       [](const PeerId& p) {
         return std::vector<std::string>{"Connection established with " + p.to_string(),
                                         "Connection established with " + p.to_string(),
                                         "Connection closed with " + p.to_string()};
       },
       {}},
      {"new listen address",
       [&](const PeerId&) {
         std::vector<SwarmEvent> v;
         v.push_back(zolv_p2p::NewListenAddr{A});
         // An expired address yields neither an event nor a log line, so the application is told
         // about new listen addresses only.
         v.push_back(zolv_p2p::ExpiredListenAddr{A});
         return v;
       },
       [&](const PeerId&) { return std::vector<std::string>{"listening " + A.to_string()}; },
       [&](const PeerId&) { return std::vector<std::string>{"Listening on " + A.to_string()}; },
       {}},
      {"failed dial (a TCP address): nothing",
       [](const PeerId&) {
         std::vector<SwarmEvent> v;
         v.push_back(zolv_p2p::OutgoingConnectionError{std::nullopt, *Multiaddr::parse("/ip4/10.0.0.1/tcp/4001"),
                                                       "unsupported address"});
         return v;
       },
       [](const PeerId&) { return std::vector<std::string>{}; }, [](const PeerId&) { return std::vector<std::string>{}; },
       {}},
      {"DHT record found, then a get that finds nothing",
       [](const PeerId& p) {
         std::vector<SwarmEvent> v;
         v.push_back(kad(zolv_p2p::KadGetRecordFound{1, bytes("/zolv/k1"), bytes("v1"), p}));
         // A lookup that finds nothing is only logged and gives the application no event. The
         // finished put and the routing update after it leave no trace at all.
         v.push_back(kad(zolv_p2p::KadGetRecordNotFound{2, bytes("/zolv/k2"), "not found"}));
         v.push_back(kad(zolv_p2p::KadPutRecordFinished{3, bytes("/zolv/k1"), std::nullopt, 1}));
         v.push_back(kad(zolv_p2p::KadRoutingUpdated{p, {}, true}));
         return v;
       },
       [](const PeerId&) { return std::vector<std::string>{"record /zolv/k1=v1"}; },
       [](const PeerId&) { return std::vector<std::string>{"DHT get record failed"}; },
       {}},
      {"mDNS: a peer with two addresses, then expiry",
       [&](const PeerId& p) {
         std::vector<SwarmEvent> v;
         // One mDNS event with two addresses becomes two discovered events with one address each,
         // and each address is handed to the swarm. The expiry is logged without its address and
         // takes nothing back.
         v.push_back(mdns(MdnsEvent{MdnsEvent::Kind::Discovered, {{p, A}, {p, B}}}));
         v.push_back(mdns(MdnsEvent{MdnsEvent::Kind::Expired, {{p, A}}}));
         return v;
       },
       [&](const PeerId& p) {
         return std::vector<std::string>{"discovered " + p.to_string() + " " + A.to_string(),
                                         "discovered " + p.to_string() + " " + B.to_string()};
       },
       [&](const PeerId& p) {
         return std::vector<std::string>{"mDNS discovered peer: " + p.to_string() + " at " + A.to_string(),
                                         "mDNS discovered peer: " + p.to_string() + " at " + B.to_string(),
                                         "mDNS peer expired: " + p.to_string()};
       },
       {"address {p} " + A.to_string(), "address {p} " + B.to_string()}},
      {"identify: listen addresses go to Kademlia",
       [&](const PeerId& p) {
         zolv_p2p::IdentifyInfo info;
         info.protocol_version = "/zolv/1.0.0";
         // These addresses arrive as kad_add calls, whereas those found by mDNS go through
         // add_peer_address. Identify gives the application no event.
         info.listen_addrs = {A, B};
         std::vector<SwarmEvent> v;
         v.push_back(ZolvBehaviourEvent{ZolvBehaviourEvent::Identify{zolv_p2p::IdentifyReceived{p, 1, info}}});
         return v;
       },
       [](const PeerId&) { return std::vector<std::string>{}; },
       [](const PeerId& p) { return std::vector<std::string>{"Identified peer " + p.to_string() + ": /zolv/1.0.0"}; },
       {"kad_add {p} " + A.to_string(), "kad_add {p} " + B.to_string()}},
      {"message protocol outcomes",
       [](const PeerId& p) {
         std::vector<SwarmEvent> v;
         v.push_back(messaging(MessagingEvent{MessagingEvent::ResponseReceived{p, MessageResponse{true}}}));
         v.push_back(messaging(MessagingEvent{MessagingEvent::OutboundFailure{p, "request timed out"}}));
         // An inbound failure passes silently: three outcomes go in and two log lines come out.
         v.push_back(messaging(MessagingEvent{MessagingEvent::InboundFailure{p, "unexpected end of file"}}));
         return v;
       },
       [](const PeerId&) { return std::vector<std::string>{}; },
       [](const PeerId& p) {
         return std::vector<std::string>{"Message delivery response: accepted=true",
                                         "Outbound message to " + p.to_string() + " failed: request timed out"};
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeNode n;
    const auto peer = PeerId::random();
    // Events are moved out of the temporary vector and queued before the start, so they are
    // handled in the order listed, after the listen call.
    for (auto& ev : c.in(peer)) n.push(std::move(ev));
    n.start();
    run(n.io, [&]() -> asio::awaitable<void> {
      // Without this wait Shutdown could overtake the swarm events, as the two channels have no
      // order between them.
      co_await n.settle();
      n.command(NodeCommand::Shutdown{});
      co_await eventually([&] { return n.ended; });
    });
    std::vector<std::string> got;
    for (auto& e : n.drain()) got.push_back(render(e));
    EXPECT_EQ(got, c.events(peer));
    std::vector<std::string> node_lines;
    // Keeps the node's own lines and drops the shutdown line that every case ends with, so the
    // table lists only what its events caused.
    for (auto& l : n.logs.lines())
      if (l.target == "zolv_network::node" && l.text != "Network node shutting down") node_lines.push_back(l.text);
    EXPECT_EQ(node_lines, c.logs(peer));
    // Skips the listen call, which comes first in each run; the iterator arithmetic relies on it
    // having been made.
    std::vector<std::string> calls(n.swarm->calls.begin() + 1, n.swarm->calls.end());
    std::vector<std::string> want;
    for (auto w : c.calls) {
      // Replaces the first placeholder only, so an expected call may name the peer once.
      if (auto at = w.find("{p}"); at != std::string::npos) w.replace(at, 3, peer.to_string());
      want.push_back(w);
    }
    EXPECT_EQ(calls, want);
  }
}

// Builds a request of `size` bytes whose answer lands in `answers`. The responder is destroyed
// together with the request, so the answers live in a shared object.
SwarmEvent inbound(const PeerId& p, std::size_t size, std::shared_ptr<Answers> answers) {
  MessagingEvent m{MessagingEvent::InboundRequest{p, MessageRequest{std::vector<uint8_t>(size, 7)},
                                                  std::make_unique<RecordingResponder>(std::move(answers))}};
  return messaging(std::move(m));
}

// A request is answered "accepted" only once its event is in the channel; with the receiver gone
// it is answered "not accepted".
TEST(NetworkNode, RequestAcceptedOnlyWhenItsEventWasQueued) {
  FakeNode n;
  const auto peer = PeerId::random();
  auto answers = std::make_shared<Answers>();
  n.push(inbound(peer, 3, answers));
  n.start();
  run(n.io, [&]() -> asio::awaitable<void> {
    co_await eventually([&] { return answers->accepted.size() == 1; });
    auto got = n.events.try_receive();
    // EXPECT with an if, not ASSERT: a fatal gtest assertion expands to a plain return, which a
    // coroutine does not allow.
    EXPECT_TRUE(got.has_value());
    if (got) {
      EXPECT_EQ(render(*got), "message " + peer.to_string() + " 3");
    }
    // Closing the receiver does not end the node. It goes on taking requests and answers them "not
    // accepted", so Shutdown is still needed below.
    n.events.close();
    n.push(inbound(peer, 4, answers));
    co_await eventually([&] { return answers->accepted.size() == 2; });
    n.command(NodeCommand::Shutdown{});
    co_await eventually([&] { return n.ended; });
  });
  EXPECT_EQ(answers->accepted, (std::vector<bool>{true, false}));
  // The second request was logged as received even though it could not be queued, so this line
  // alone does not mean that the application got the message.
  EXPECT_TRUE(n.logs.contains("Received message from " + peer.to_string() + " (4 bytes)"));
}

// A request the application's filter refuses is answered "not accepted" and never queued; the
// filter sees each request's peer and bytes, and the ones it lets through are queued as before.
TEST(NetworkNode, RequestsTheFilterRefusesAreAnsweredNotAcceptedAndNotQueued) {
  FakeNode n;
  const auto peer = PeerId::random();
  auto answers = std::make_shared<Answers>();
  std::vector<std::size_t> seen;
  // Must be set before start(), which moves the node away. The lambda holds references to locals
  // that outlive the run.
  n.node->set_inbound_filter([&](const PeerId& from, std::span<const uint8_t> data) {
    EXPECT_EQ(from, peer);
    seen.push_back(data.size());
    // Refuses only the middle request, so the check covers a refusal with an accepted request on
    // either side and shows that it does not disturb the next one.
    return data.size() != 4;
  });
  for (std::size_t size : {3, 4, 5}) n.push(inbound(peer, size, answers));
  n.start();
  run(n.io, [&]() -> asio::awaitable<void> {
    co_await eventually([&] { return answers->accepted.size() == 3; });
    n.command(NodeCommand::Shutdown{});
    co_await eventually([&] { return n.ended; });
  });
  // Answers come in the order of the requests, so position 1 belongs to the refused 4-byte
  // request.
  EXPECT_EQ(answers->accepted, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(seen, (std::vector<std::size_t>{3, 4, 5}));
  std::vector<std::string> queued;
  for (const auto& e : n.drain()) {
    if (e.get_if<NodeEvent::MessageReceived>()) queued.push_back(render(e));
  }
  EXPECT_EQ(queued, (std::vector<std::string>{"message " + peer.to_string() + " 3",
                                              "message " + peer.to_string() + " 5"}));
  EXPECT_TRUE(n.logs.contains("Message from " + peer.to_string() + " not accepted"));
}

// Payload bytes waiting in the event channel are bounded: beyond the budget the next request
// waits, unanswered, until the application takes events.
TEST(NetworkNode, MessagePayloadsInTheEventChannelAreBoundedInBytes) {
  FakeNode n;
  const auto peer = PeerId::random();
  auto answers = std::make_shared<Answers>();
  // Either message fits alone, but two come to more than the budget: with a budget of 100 this
  // would be 51, and 51 + 51 = 102.
  const std::size_t big = kEventPayloadBudget / 2 + 1;
  n.push(inbound(peer, big, answers));
  n.push(inbound(peer, big, answers));
  n.start();
  run(n.io, [&]() -> asio::awaitable<void> {
    co_await eventually([&] { return answers->accepted.size() == 1; });
    // Gives the node time to answer the second request wrongly; waiting is the only way to show
    // that something does not happen.
    co_await sleep_for(100ms);
    EXPECT_EQ(answers->accepted.size(), 1u);
    EXPECT_EQ(n.events.size(), 1u);
    // Frees the first message's bytes, which lets the waiting request into the channel and brings
    // its answer.
    auto first = n.events.try_receive();
    EXPECT_TRUE(first.has_value());
    co_await eventually([&] { return answers->accepted.size() == 2; });
    // Only the second message is counted now; the bytes of the first were given back when it was
    // taken.
    EXPECT_EQ(n.events.bytes(), big);
    n.command(NodeCommand::Shutdown{});
    co_await eventually([&] { return n.ended; });
  });
  EXPECT_EQ(answers->accepted, (std::vector<bool>{true, true}));
}

TEST(NetworkNode, NoDialToAPeerConnectedOrBeingDialled) {
  FakeNode n;
  const auto connected = PeerId::random(), other = PeerId::random();
  // Set directly in the fake's state, so the node learns of the connection by asking is_connected
  // and not from an event.
  n.swarm->connected.insert(connected);
  const auto to_connected = quic("10.2.0.1", 1, &connected);
  const auto to_other = quic("10.2.0.2", 2, &other);
  // Has no peer id, so there is no connection to look up. The node passes the address on and
  // leaves it to the swarm to judge the transport.
  const auto tcp = *Multiaddr::parse("/ip4/10.2.0.3/tcp/4001");
  n.command(NodeCommand::Dial{to_connected});
  n.command(NodeCommand::Dial{to_other});
  n.command(NodeCommand::Dial{to_other});  // still being dialled
  n.command(NodeCommand::Dial{tcp});
  n.command(NodeCommand::Shutdown{});
  n.start();
  run(n.io, [&]() -> asio::awaitable<void> { co_await eventually([&] { return n.ended; }); });
  // Four dial commands give two calls. The first is dropped because its peer is connected, the
  // third because the second has already put the same address into `dialing`.
  EXPECT_EQ(n.swarm->calls,
            (std::vector<std::string>{kListen, "dial " + to_other.to_string(), "dial " + tcp.to_string()}));
  std::vector<LogLine> debug;
  for (auto& l : n.logs.lines())
    if (l.level == spdlog::level::debug) debug.push_back(l);
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[0].text, "Not dialing " + to_connected.to_string() + ": already connected to " + connected.to_string());
  EXPECT_EQ(debug[1].text, "Not dialing " + to_other.to_string() + ": a dial is already in progress");
  EXPECT_TRUE(n.drain().empty());
}

TEST(NetworkNode, PutRecordExpirySaturates) {
  FakeNode n;
  // Adding this many seconds to the current time would overflow the clock's range, so the expiry
  // is expected to stop at time_point::max(). A wrapped value could lie in the past and make the
  // record expired at once.
  n.command(NodeCommand::PutRecord{bytes("/zolv/k1"), bytes("v"), std::numeric_limits<uint64_t>::max()});
  n.command(NodeCommand::PutRecord{bytes("/zolv/k2"), bytes("v"), 60});
  n.command(NodeCommand::Shutdown{});
  // Taken before the node runs. The node computes the expiry somewhere between this moment and the
  // check, so 60 seconds must land between `before` + 60 s and now + 60 s.
  const auto before = std::chrono::steady_clock::now();
  n.start();
  run(n.io, [&]() -> asio::awaitable<void> { co_await eventually([&] { return n.ended; }); });
  ASSERT_EQ(n.swarm->put_records.size(), 2u);
  const auto& forever = n.swarm->put_records[0];
  ASSERT_TRUE(forever.expires.has_value());
  EXPECT_EQ(*forever.expires, std::chrono::steady_clock::time_point::max());
  EXPECT_FALSE(forever.is_expired(std::chrono::steady_clock::now()));
  const auto& minute = n.swarm->put_records[1];
  ASSERT_TRUE(minute.expires.has_value());
  EXPECT_GE(*minute.expires, before + std::chrono::seconds(60));
  EXPECT_LE(*minute.expires, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  // The command names no publisher; the node fills in its own peer id.
  EXPECT_EQ(minute.publisher, n.swarm->local);
}

// The timer's first tick is due at once: a payload queued before the node runs leaves at once
// even when the batch is far from full.
TEST(NetworkNode, FirstTickFlushesAtOnceAndFullBatchesLeaveWithoutTick) {
  zolv_crypto::DeterministicRandom rng(5);
  zolv_crypto::ScopedRandomSource scoped(rng);
  // With 1000 the single payload and its covers, at most 3 entries, cannot fill the batch, so only
  // the tick can send it. With 1 the payload fills the batch by itself.
  for (std::size_t batch : {1000u, 1u}) {
    SCOPED_TRACE(batch);
    NetworkConfig config;
    config.mixnet_batch_size = batch;
    // Removes the random delay of each envelope, so the time measured comes from flushing alone.
    config.mixnet_max_delay_ms = 0;
    FakeNode n(config);
    const auto peer = PeerId::random();
    // The text FakeSwarm records for a 9-byte message to this peer.
    const auto sent = "send " + peer.to_string() + " 9";
    if (batch == 1000) n.command(NodeCommand::SendMessage{peer, std::vector<uint8_t>(9, 1)});
    n.start();
    const auto started = std::chrono::steady_clock::now();
    run(n.io, [&]() -> asio::awaitable<void> {
      if (batch == 1) {
        // By now the tick due at the start has passed, so it cannot be what flushes the payload
        // sent next; a full batch has to leave by itself.
        co_await sleep_for(50ms);  // past the first tick
        n.command(NodeCommand::SendMessage{peer, std::vector<uint8_t>(9, 1)});
      }
      EXPECT_TRUE(co_await eventually([&] { return n.has_call(sent); }, 2s));
      n.command(NodeCommand::Shutdown{});
      co_await eventually([&] { return n.ended; });
    });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  }
}

TEST(StartListening, BootstrapEntriesWithAPeerGoToKademlia) {
  asio::io_context io;
  const auto peer = PeerId::random();
  const std::string with_peer = "/ip4/192.0.2.1/udp/4001/quic-v1/p2p/" + peer.to_string();
  struct Case {
    std::vector<std::string> entries;
    std::vector<std::string> calls;
  };
  // An empty list makes no bootstrap call, while a list with entries makes one even if none of
  // them is usable, as in the third case. Bad entries are skipped without stopping the rest. An
  // address keeps its /p2p/ part when it goes to Kademlia.
  const std::vector<Case> cases = {
      {{}, {kListen}},
      {{with_peer}, {kListen, "kad_add " + peer.to_string() + " " + with_peer, "bootstrap"}},
      {{"/ip4/192.0.2.1/udp/4001/quic-v1", "not a multiaddress", "/ip4/192.0.2.1/tcp/4001"}, {kListen, "bootstrap"}},
      {{"/ip4/192.0.2.1/tcp/4001", with_peer}, {kListen, "kad_add " + peer.to_string() + " " + with_peer, "bootstrap"}},
  };
  for (const auto& c : cases) {
    // A new state for each case, since calls only ever grows.
    auto state = std::make_shared<FakeSwarm::State>();
    FakeSwarm swarm(io.get_executor(), state);
    NetworkConfig config;
    config.bootstrap_peers = c.entries;
    // Succeeds although the fake's bootstrap fails each time, so only a failed listen makes
    // start_listening return an error.
    EXPECT_TRUE(start_listening(swarm, config).has_value());
    EXPECT_EQ(state->calls, c.calls);
  }
  auto state = std::make_shared<FakeSwarm::State>();
  FakeSwarm swarm(io.get_executor(), state);
  NetworkConfig config;
  config.listen_port = 4242;
  state->listen_error = "Address already in use";
  auto r = start_listening(swarm, config);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "transport error: listen failed: Address already in use");
  EXPECT_EQ(state->calls, (std::vector<std::string>{"listen /ip4/0.0.0.0/udp/4242/quic-v1"}));
}

TEST(NetworkNode, BehaviourThatCannotStartFailsCreation) {
  asio::io_context io;
  // Takes the place of the mDNS factory and fails the way a system without the needed permission
  // would, so create has to pass a behaviour's error on.
  MdnsFactory broken = [](asio::any_io_executor, const PeerId&, NewAddressHook) {
    return std::expected<std::unique_ptr<MdnsBehaviour>, std::string>(
        std::unexpected(std::string("cannot open netlink socket: Permission denied")));
  };
  auto made = NetworkNode::create(io.get_executor(), zolv_p2p::Keypair::generate(), NetworkConfig{}, broken);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().kind(), NetworkError::Kind::Swarm);
  // The text nests from the outside in: error kind, the stage that failed, then the factory's own
  // message unchanged.
  EXPECT_EQ(made.error().to_string(), "swarm error: behaviour init failed: cannot open netlink socket: Permission denied");
  // Without the failing field it builds, and reports the key's peer id.
  auto key = zolv_p2p::Keypair::generate();
  // Read before the key is moved into create on the next line.
  const auto id = key.peer_id();
  auto ok = NetworkNode::create(io.get_executor(), std::move(key), NetworkConfig{});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->node->local_peer_id(), id);
}

}  // namespace
}  // namespace zolv_network
