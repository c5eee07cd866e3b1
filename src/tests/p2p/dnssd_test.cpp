// DNS service discovery against an in-process client: registration, one PeerInfo, event and dial
// per peer, the dial address rules, peer ids checked, the bounds under a flood, escaped log lines
// and where the blocking calls run.
#include <gtest/gtest.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "dnssd_fake.hpp"
#include "zolv_desktop_lib/discovery.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/network.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace {

using namespace zolv_desktop_lib;
using namespace zolv_desktop_lib::discovery;
using namespace std::chrono_literals;
using zolv_test::added;
using zolv_test::removed;

// Runs the real discovery coroutine on an io_context the test drives by hand. Events, dials and
// resolver lookups are collected in plain members, which the tests read only from inside `run`'s
// condition or after it has returned.
class Dnssd : public ::testing::Test {
 protected:
  asio::io_context io;
  std::shared_ptr<zolv_test::FakeDnssd> fake = std::make_shared<zolv_test::FakeDnssd>();
  AsyncField<std::vector<PeerInfo>> known{lock_rank::known_peers, "known_peers"};
  std::vector<std::pair<std::string, std::string>> events;  // name, payload JSON
  std::vector<std::string> dials;
  std::map<std::string, std::string> resolvable;  // what the "system resolver" knows
  std::vector<std::string> resolved_hosts;
  std::string local = zolv_p2p::PeerId::random().to_base58();
  Options options;

  // The times are cut to milliseconds so that several browse windows fit into a short test.
  // `own_hosts` fixes this machine's name, so the loopback rule does not depend on where the test
  // runs.
  Dnssd() {
    options.window = 150ms;
    options.wait = 50ms;
    options.pause = 10ms;
    options.retry = 20ms;
    options.client = fake;
    options.own_hosts = {"me.local"};
    // Every lookup is recorded before the answer is known, so a test can also check that a host
    // was never looked up or in which form it was asked for.
    options.resolve = [this](const std::string& host, uint16_t) -> std::optional<std::string> {
      resolved_hosts.push_back(host);
      auto it = resolvable.find(host);
      if (it == resolvable.end()) return std::nullopt;
      return it->second;
    };
  }

  // Runs discovery until `done` holds (or a few seconds pass), then cancels it.
  void run(const std::function<bool()>& done) {
    // The payload is stored as dumped JSON, with its keys in the order they were written, so tests
    // can compare it as text.
    AppHandle app(io.get_executor(), [this](const std::string& e, const ordered_json& p) { events.emplace_back(e, p.dump()); });
    // The dial only notes the address and completes at once; no connection is attempted.
    DialFn dial = [this](zolv_p2p::Multiaddr a) -> asio::awaitable<void> {
      dials.push_back(a.to_string());
      co_return;
    };
    asio::cancellation_signal stop;
    bool finished = false;
    // The slot is bound to the completion handler, which is how `stop.emit` reaches the coroutine.
    // The handler refers to the local `finished`, so it has to run before this function returns.
    asio::co_spawn(io, start_dnssd_discovery(local, 4242, dial, known, app, options),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { finished = true; }));
    const auto until = std::chrono::steady_clock::now() + 30s;  // a loaded machine is slow
    while (!done() && std::chrono::steady_clock::now() < until) io.run_for(10ms);
    stop.emit(asio::cancellation_type::terminal);
    // Cancellation is only a request: the coroutine needs further turns of the loop to unwind and
    // end its browse thread. It gets up to 500 turns of 10 ms, about five seconds.
    for (int i = 0; i < 500 && !finished; ++i) io.run_for(10ms);
    // A failed ASSERT leaves only `run`; the calling test carries on with its own checks.
    ASSERT_TRUE(finished);
  }

  std::vector<PeerInfo> known_now() {
    // The field is copied out under its lock. Call it after `run`, when the discovery task no
    // longer competes for it.
    return *known.try_lock().value();
  }
};

// The same peer shows up three times, with a removal in between, yet yields one event, one dial
// and one stored record. Our own instance comes first in the window and yields none of these.
TEST_F(Dnssd, RegistersAndHandlesEachPeerOnce) {
  const auto p1 = zolv_p2p::PeerId::random().to_base58();
  resolvable["p1.local"] = "10.1.0.1";
  fake->windows = {
      {added(instance_name_for(local), "me.local.", 4242, {{"peer_id", local}}),
       added("zolv-" + p1.substr(0, 16), "p1.local.", 5001, {{"peer_id", p1}, {"port", "5001"}}),
       removed("zolv-" + p1.substr(0, 16)),
       added("zolv-" + p1.substr(0, 16), "p1.local.", 5001, {{"peer_id", p1}})},  // a second interface
      {added("zolv-" + p1.substr(0, 16), "p1.local.", 5001, {{"peer_id", p1}})},  // the next window
  };
  // A third browse starts only after the first two windows are over, so the repeat in the second
  // window has been seen by then.
  run([&] { return fake->browse_calls() >= 3; });

  const auto regs = fake->registered();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].type, "_zolv._udp");
  EXPECT_EQ(regs[0].name, "zolv-" + local.substr(0, 16));
  EXPECT_EQ(regs[0].port, 4242);
  EXPECT_EQ(regs[0].txt, (zolv_platform::dnssd::TxtEntries{{"peer_id", local}, {"port", "4242"}}));
  EXPECT_FALSE(fake->registration_live()) << "withdrawn when the task ends";

  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "peer-discovered");
  // Compared as a prefix because the discovery time that follows differs from run to run.
  EXPECT_TRUE(events[0].second.starts_with(R"({"peer_id":")" + p1 + R"(","addresses":["p1.local.:5001"],"discovered_at":)"))
      << events[0].second;
  EXPECT_EQ(dials, std::vector<std::string>{"/ip4/10.1.0.1/udp/5001/quic-v1/p2p/" + p1});
  EXPECT_EQ(resolved_hosts.front(), "p1.local") << "resolved without the trailing dot";
  // The dialled address stays with the peer, so a closed connection can be dialled again.
  const auto peers = known_now();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].addresses,
            (std::vector<std::string>{"p1.local.:5001", "/ip4/10.1.0.1/udp/5001/quic-v1/p2p/" + p1}));
}

// Each row is one instance in a window of its own, and none may leave a trace: no event, dial,
// stored peer or lookup.
TEST_F(Dnssd, InstancesWithoutAUsablePeerIdAreIgnored) {
  // The host does resolve, so an absent dial comes from the peer id and not from a failed lookup.
  resolvable["x.local"] = "10.1.0.9";
  const auto p1 = zolv_p2p::PeerId::random().to_base58();
  struct Case {
    const char* name;
    zolv_platform::dnssd::BrowseEvent instance;
  };
  const std::vector<Case> cases = {
      {"16 characters of a name are no peer id", added("zolv-ABCDEFGHIJKLMNOP", "x.local.", 7000)},
      {"TXT id that does not parse", added("zolv-other", "x.local.", 7000, {{"peer_id", "not-a-peer-id"}})},
      {"TXT id cut short", added("zolv-cut", "x.local.", 7000, {{"peer_id", p1.substr(0, 40)}})},
      {"TXT id with a line break", added("zolv-nl", "x.local.", 7000, {{"peer_id", p1 + "\n"}})},
      {"our own id under another name", added("zolv-mirror", "x.local.", 7000, {{"peer_id", local}})},
  };
  for (const auto& c : cases) fake->windows.push_back({c.instance});
  // With five rows this waits for the sixth browse, which means that the window of the last row
  // has been played.
  run([&] { return fake->browse_calls() > static_cast<int>(cases.size()); });
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(dials.empty());
  EXPECT_TRUE(known_now().empty());
  EXPECT_TRUE(resolved_hosts.empty()) << "nothing to dial, so nothing looked up";
}

// The peer is stored with port 9 and found at port 5001. The new address is appended behind the
// old one, and no event is sent.
TEST_F(Dnssd, KnownPeerIsNotAnnouncedAgainButDialledAtItsNewAddress) {
  const auto p1 = zolv_p2p::PeerId::random().to_base58();
  resolvable["p1.local"] = "10.1.0.1";
  {
    // The block releases the lock before `run`, as discovery needs the same field.
    auto k = known.try_lock().value();
    k->push_back(PeerInfo{p1, {"/ip4/10.1.0.1/udp/9/quic-v1/p2p/" + p1}, 1});
  }
  fake->windows = {{added("zolv-" + p1.substr(0, 16), "p1.local.", 5001, {{"peer_id", p1}})}};
  run([&] { return !dials.empty(); });
  EXPECT_TRUE(events.empty()) << "the front-end has heard of it already";
  EXPECT_EQ(dials.size(), 1u);
  const auto peers = known_now();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].addresses, (std::vector<std::string>{"/ip4/10.1.0.1/udp/9/quic-v1/p2p/" + p1,
                                                          "/ip4/10.1.0.1/udp/5001/quic-v1/p2p/" + p1}));
}

// Pins the order in which a dial address is sought: loopback for our own hosts, then the system
// resolver, then the daemon's A record. A peer for which all three fail is announced but not
// dialled.
TEST_F(Dnssd, DialAddressRules) {
  const auto a = zolv_p2p::PeerId::random().to_base58();  // resolves through the system resolver
  const auto b = zolv_p2p::PeerId::random().to_base58();  // our own host: loopback
  const auto c = zolv_p2p::PeerId::random().to_base58();  // the daemon's A record
  const auto d = zolv_p2p::PeerId::random().to_base58();  // nothing: not dialled at all
  const auto e = zolv_p2p::PeerId::random().to_base58();  // the host our own registration resolved to
  resolvable["a.local"] = "10.0.0.1";
  fake->a_records["c.local"] = "10.0.0.3";
  auto inst = [](const std::string& id, const std::string& host) {
    return added("zolv-" + id.substr(0, 16), host, 6000, {{"peer_id", id}});
  };
  // Our own instance comes first so that `learned.local` is known as our host before `e` uses it.
  // `ME.local..` shows that hosts are compared without regard to case or trailing dots.
  fake->windows = {{added(instance_name_for(local), "learned.local.", 4242, {{"peer_id", local}}), inst(a, "a.local."),
                    inst(b, "ME.local.."), inst(c, "c.local."), inst(d, "d.local."), inst(e, "learned.local")}};
  // Waits on events rather than dials, because `d` produces an event but never a dial.
  run([&] { return events.size() >= 5; });
  EXPECT_EQ(events.size(), 5u);
  EXPECT_EQ(dials, (std::vector<std::string>{
                       "/ip4/10.0.0.1/udp/6000/quic-v1/p2p/" + a,
                       "/ip4/127.0.0.1/udp/6000/quic-v1/p2p/" + b,
                       "/ip4/10.0.0.3/udp/6000/quic-v1/p2p/" + c,
                       "/ip4/127.0.0.1/udp/6000/quic-v1/p2p/" + e,
                   }));
  // Only `c` and `d` reach the daemon: `a` was answered by the resolver, `b` and `e` by the
  // own-host rule.
  EXPECT_EQ(fake->a_queries(), (std::vector<std::string>{"c.local", "d.local"}));
}

// More instances than the seen set holds, announced again in every window: the set forgets some
// each time, yet the known peers stay within their bound and each stored peer is announced and
// dialled once.
TEST_F(Dnssd, AFloodOfInstancesStaysBoundedAndIsHandledOnce) {
  std::vector<zolv_platform::dnssd::BrowseEvent> window;
  std::vector<std::string> ids;
  const std::size_t n = network::kMaxKnownPeers + 200;
  // Ensures that `n`, 200 above the known-peer bound, also exceeds the seen set; otherwise nothing
  // would be forgotten and the test would prove little.
  static_assert(network::kMaxKnownPeers >= kMaxSeenPeers);
  for (std::size_t i = 0; i < n; ++i) {
    ids.push_back(zolv_p2p::PeerId::random().to_base58());
    window.push_back(added("zolv-" + ids.back().substr(0, 16), "h.local.", 6000, {{"peer_id", ids.back()}}));
  }
  fake->a_records["h.local"] = "10.0.0.7";
  options.window = 5s;  // room for a window's instances on a slow (sanitized) build
  // One script is enough: the fake repeats the last window for every later browse.
  fake->windows = {window};
  run([&] { return fake->browse_calls() >= 4; });  // three whole windows
  EXPECT_EQ(known_now().size(), network::kMaxKnownPeers);
  EXPECT_EQ(events.size(), network::kMaxKnownPeers);
  EXPECT_EQ(dials.size(), network::kMaxKnownPeers);
  // A set drops duplicates, so equal sizes mean that every dialled address is distinct.
  std::set<std::string> dialled(dials.begin(), dials.end());
  EXPECT_EQ(dialled.size(), dials.size()) << "no peer dialled twice";

  const auto threads = fake->call_threads();
  EXPECT_EQ(threads.size(), 1u) << "one browse thread makes every call";
  EXPECT_FALSE(threads.contains(std::this_thread::get_id())) << "never the runtime's thread";
}

// Names, hosts and ids come from anyone on the LAN: the log shows them escaped, never a line break
// or a terminal control sequence as sent.
TEST_F(Dnssd, PeerTextsAreEscapedInTheLog) {
  const auto p1 = zolv_p2p::PeerId::random().to_base58();
  // Three kinds of hostile text: a line break that would start a forged log line, an escape
  // sequence that clears a terminal, and a character that reverses the text direction.
  fake->windows = {{added("zolv-x\n[ZOLV] forged line", "h\x1b[2J\u202e.local.", 6000, {{"peer_id", p1}})}};
  auto logger = logging::logger(kLogTarget);
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
  // The logger is shared by the whole process, so the sink is added before discovery starts and
  // taken off after it has ended. Left in place, it would go on collecting from later tests.
  logger->sinks().push_back(sink);
  run([&] { return !events.empty() && fake->browse_calls() >= 2; });
  logger->sinks().pop_back();
  std::string all;
  // The messages are joined with `|` and not a line break, so a `\n` found below can only come
  // from inside a message. The raw payload is used, which has no formatter's line ending.
  for (const auto& msg : sink->last_raw()) all.append(msg.payload.data(), msg.payload.size()).push_back('|');
  EXPECT_NE(all.find("Found peer 'zolv-x\\x0a[ZOLV] forged line' at h\\x1b[2J\\u202e.local.:6000"), std::string::npos)
      << all;
  EXPECT_EQ(all.find('\n'), std::string::npos);
  EXPECT_EQ(all.find('\x1b'), std::string::npos);
  EXPECT_EQ(all.find("\u202e"), std::string::npos);
}

TEST_F(Dnssd, WithoutADaemonEachFailureIsLoggedOnce) {
  fake->register_error = "unknown error (is avahi-daemon running?)";
  fake->browse_error = "unknown error (is avahi-daemon running?)";
  auto logger = logging::logger(kLogTarget);
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
  logger->sinks().push_back(sink);
  // Four browse attempts, each failing with the same text, give a repeated error line the chance
  // to appear.
  run([&] { return fake->browse_calls() >= 4; });
  logger->sinks().pop_back();
  int registration = 0, browse = 0;
  for (const auto& msg : sink->last_raw()) {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    // Only error level counts, so a repeat logged at a lower level would not fail the test.
    if (msg.level != spdlog::level::err) continue;
    if (text.find("Registration failed") != std::string_view::npos) ++registration;
    if (text.find("Browse failed") != std::string_view::npos) ++browse;
  }
  EXPECT_EQ(registration, 1);
  EXPECT_EQ(browse, 1);
  EXPECT_TRUE(events.empty());
}

}  // namespace
