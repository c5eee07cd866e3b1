// Kademlia and further stream protocols between hosts on 127.0.0.1.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <zolv_p2p/host.hpp>
#include <zolv_p2p/kad.hpp>
#include <zolv_p2p/kad_message.hpp>

#include <zolv_test/run.hpp>

namespace {

using namespace zolv_p2p;
using asio::awaitable;
using zolv_test::run;
using zolv_test::sleep_for;
using Bytes = std::vector<uint8_t>;

// Port 0 asks the system for a free port, so several hosts can listen in one test; the address to
// dial is read back from listen_addresses().
const Multiaddr kLoopback = *Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1");

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A listening host whose events are kept, with Kademlia on it.
struct KadNode {
  Keypair key = Keypair::generate();
  std::shared_ptr<Host> host;
  std::shared_ptr<Kademlia> kad;
  std::vector<HostEvent> events;

  // The host must be listening before anyone calls addr(), because addr() takes the front of the
  // listen list and needs at least one entry there.
  explicit KadNode(asio::io_context& io, KadConfig cfg = {}) {
    host = *Host::create(io.get_executor(), key, HostConfig{});
    EXPECT_TRUE(host->listen(kLoopback).has_value());
    kad = Kademlia::create(host, std::move(cfg));
    // The loop writes into this node's events through `this`, so the node must outlive any run of
    // io that can still resume it; the copied pointer keeps only the host alive. It ends when
    // next_event() yields nothing.
    asio::co_spawn(io, [this, h = host]() -> awaitable<void> {
      while (auto ev = co_await h->next_event()) events.push_back(std::move(*ev));
    }, asio::detached);
  }
  ~KadNode() {
    // Torn down in reverse order of construction: Kademlia was created on top of the host, so it
    // stops first.
    kad->shutdown();
    host->shutdown();
  }
  PeerId id() const { return key.peer_id(); }
  Multiaddr addr() const { return host->listen_addresses().front(); }
  // One-way: this node learns the other's address, while the other learns nothing from the call.
  // Anything but Refused passes.
  void knows(const KadNode& other) { EXPECT_NE(kad->add_address(other.id(), other.addr()), KadAddResult::Refused); }

  // The next query outcome (routing updates are skipped).
  awaitable<KadEvent> outcome() {
    // Takes events in arrival order, whichever query they belong to, so a test must await one
    // query's outcome before it starts the next on the same node.
    for (;;) {
      auto ev = co_await kad->next_event();
      EXPECT_TRUE(ev.has_value());
      // A failed EXPECT doesn't leave the coroutine, so something has to be returned once the
      // events have ended. Callers looking for a put or get event then fail their get_if check
      // instead of waiting.
      if (!ev) co_return KadBootstrapFinished{0, "ended", 0};
      if (!std::holds_alternative<KadRoutingUpdated>(*ev)) co_return std::move(*ev);
    }
  }
};

KadRecord record(std::string_view key, std::string_view value) {
  return KadRecord{text(key), text(value), std::nullopt, std::nullopt};
}

TEST(HostStreams, ServesAndOpensFurtherProtocolsAndIdentifyListsThem) {
  asio::io_context io;
  auto ka = Keypair::generate(), kb = Keypair::generate();
  auto a = *Host::create(io.get_executor(), ka, HostConfig{});
  auto b = *Host::create(io.get_executor(), kb, HostConfig{});
  ASSERT_TRUE(b->listen(kLoopback).has_value());
  std::optional<PeerId> seen;
  b->set_stream_handler("/test/echo/1", [&](QuicStream s, PeerId peer, ByteBudget) -> awaitable<void> {
    seen = peer;
    for (;;) {
      auto got = co_await s.peek();
      if (!got || got->empty()) break;
      // The bytes are copied before consume() gives them up, since the write that needs them comes
      // afterwards.
      Bytes chunk(got->begin(), got->end());
      s.consume(chunk.size());
      co_await s.write(chunk);
    }
    // Ends the echo. Without it the dialler's read loop would go on waiting for more bytes.
    s.close_write();
  });
  a->add_address(kb.peer_id(), b->listen_addresses().front());
  run(io, [&]() -> awaitable<void> {
    PeerId target = kb.peer_id();
    auto s = co_await a->open_stream(target, "/test/echo/1");
    // The ASSERT macros contain a plain return, which a coroutine may not have, so checks in here
    // use EXPECT followed by an explicit co_return where going on makes no sense.
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    if (!s) co_return;
    const Bytes hello = text("hello");
    co_await s->write(hello);
    // Closes only the sending half: the handler's peek() then comes back empty and its loop ends,
    // while the echo can still be read here.
    s->close_write();
    Bytes back;
    for (;;) {
      auto got = co_await s->peek();
      if (!got || got->empty()) break;
      back.insert(back.end(), got->begin(), got->end());
      s->consume(got->size());
    }
    EXPECT_EQ(back, hello);
    // Checked after the echo has come back, so the handler has certainly run and set `seen`.
    EXPECT_EQ(seen, ka.peer_id());

    auto refused = co_await a->open_stream(target, "/test/other/1");
    EXPECT_FALSE(refused.has_value());

    // Identify from b (taken from a's events) lists the served protocol.
    std::optional<IdentifyInfo> info;
    // The bound counts events, not time: up to 200 events of other kinds are skipped while looking
    // for the identify one.
    for (int i = 0; i < 200 && !info; ++i) {
      auto ev = co_await a->next_event();
      if (!ev) break;
      // b is the only peer a has dialled, so the first identify event is b's.
      if (auto* id = std::get_if<IdentifyReceived>(&*ev)) info = id->info;
    }
    EXPECT_TRUE(info.has_value());
    if (info) {
      EXPECT_NE(std::find(info->protocols.begin(), info->protocols.end(), "/test/echo/1"), info->protocols.end());
      EXPECT_NE(std::find(info->protocols.begin(), info->protocols.end(), kIdentifyProtocol), info->protocols.end());
    }
  });
  a->shutdown();
  b->shutdown();
}

TEST(Kademlia, PutOnOneGetOnAnotherBothWays) {
  asio::io_context io;
  KadNode a(io), b(io), c(io);
  // a and c know only b; b knows only a, so a's put reaches b alone and c must fetch it from b.
  a.knows(b);
  c.knows(b);
  b.knows(a);
  run(io, [&]() -> awaitable<void> {
    // The call itself only returns a query id or an immediate error. The result arrives later as
    // an event that carries the same id, which is compared below.
    auto put = a.kad->put_record(record("/zolv/k1", "from a"));
    EXPECT_TRUE(put.has_value());
    auto done = co_await a.outcome();
    auto* finished = std::get_if<KadPutRecordFinished>(&done);
    EXPECT_TRUE(finished != nullptr);
    if (finished) {
      EXPECT_EQ(finished->error, std::nullopt);
      EXPECT_GE(finished->stored_at, 1u);
      EXPECT_EQ(finished->query, *put);
    }

    const auto get = c.kad->get_record(text("/zolv/k1"));
    auto found = co_await c.outcome();
    auto* rec = std::get_if<KadGetRecordFound>(&found);
    EXPECT_TRUE(rec != nullptr);
    if (rec) {
      EXPECT_EQ(rec->query, get);
      EXPECT_EQ(rec->key, text("/zolv/k1"));
      EXPECT_EQ(rec->value, text("from a"));
      // c was never told about a, so the value has to come from the copy that a's put left on b.
      EXPECT_EQ(rec->from, b.id());
    }

    // Now the other direction: c's put lands on b, the peer both sides know, and a fetches it from
    // there.
    EXPECT_TRUE(c.kad->put_record(record("/zolv/k2", "from c")).has_value());
    auto put2 = co_await c.outcome();
    EXPECT_TRUE(std::holds_alternative<KadPutRecordFinished>(put2));
    a.kad->get_record(text("/zolv/k2"));
    auto found2 = co_await a.outcome();
    auto* rec2 = std::get_if<KadGetRecordFound>(&found2);
    EXPECT_TRUE(rec2 != nullptr);
    if (rec2) {
      EXPECT_EQ(rec2->value, text("from c"));
    }

    // The local store answers first.
    a.kad->get_record(text("/zolv/k1"));
    auto local = co_await a.outcome();
    auto* own = std::get_if<KadGetRecordFound>(&local);
    // An empty `from` marks an answer out of a's own store, where a's earlier put left a copy; a
    // record fetched from a peer names that peer.
    EXPECT_TRUE(own != nullptr && !own->from.has_value());

    // Nothing anywhere: one event that says so.
    a.kad->get_record(text("/zolv/none"));
    auto missing = co_await a.outcome();
    auto* nf = std::get_if<KadGetRecordNotFound>(&missing);
    EXPECT_TRUE(nf != nullptr);
    if (nf) {
      EXPECT_EQ(nf->error, "not found");
    }
  });
}

TEST(Kademlia, BootstrapLearnsPeersOfPeers) {
  asio::io_context io;
  KadNode a(io), b(io), c(io), d(io);
  a.knows(b);
  b.knows(c);
  b.knows(d);
  c.knows(d);
  KadNode lonely(io);
  // With no peers the refusal comes straight from the call and not as an event, so it can be
  // checked before the io context runs.
  auto refused = lonely.kad->bootstrap();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "no known peers");
  run(io, [&]() -> awaitable<void> {
    auto q = a.kad->bootstrap();
    EXPECT_TRUE(q.has_value());
    std::vector<PeerId> routed;
    for (;;) {
      auto ev = co_await a.kad->next_event();
      if (!ev) break;
      if (auto* r = std::get_if<KadRoutingUpdated>(&*ev)) {
        if (r->is_new_peer) routed.push_back(r->peer);
        continue;
      }
      auto* done = std::get_if<KadBootstrapFinished>(&*ev);
      EXPECT_TRUE(done != nullptr);
      if (done) {
        EXPECT_EQ(done->error, std::nullopt);
        // a starts with b alone; b's answers add c and d, which makes three.
        EXPECT_EQ(done->peers, 3u);
      }
      break;
    }
    auto peers = a.kad->routing_table_peers();
    // Both lists are sorted because the order of the routing table isn't part of the check.
    std::sort(peers.begin(), peers.end());
    std::vector<PeerId> want{b.id(), c.id(), d.id()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(peers, want);
    // a was only ever given b's address, so c's must have travelled in another peer's answer. The
    // comparison also demands that it is held exactly once.
    EXPECT_EQ(a.kad->addresses_of(c.id()), std::vector<Multiaddr>{c.addr()});

    // The target is d's own id, whose XOR distance to d is zero, so d has to lead a list ordered
    // by closeness.
    auto closest = co_await a.kad->get_closest_peers(d.id().to_bytes());
    EXPECT_FALSE(closest.empty());
    if (!closest.empty()) {
      EXPECT_EQ(closest.front(), d.id());
    }
  });
}

TEST(Kademlia, PutWithoutPeersFailsAfterStoringLocally) {
  asio::io_context io;
  KadNode a(io);
  // One byte above the limit, so the refusal comes from the call itself. The parentheses matter:
  // they ask for that many bytes of value 1, not for a list of two elements.
  auto too_big = a.kad->put_record(KadRecord{text("/zolv/big"), Bytes(kMaxKadRecordValue + 1, 1), {}, {}});
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().message, "record value too large");
  run(io, [&]() -> awaitable<void> {
    // Having no peers doesn't fail the call, unlike the oversized value above; the error comes
    // with the finishing event.
    EXPECT_TRUE(a.kad->put_record(record("/zolv/k1", "v")).has_value());
    auto ev = co_await a.outcome();
    auto* done = std::get_if<KadPutRecordFinished>(&ev);
    EXPECT_TRUE(done != nullptr);
    if (done) {
      EXPECT_EQ(done->error, "no known peers");
    }
    // Exactly one entry shows two things: the failed put still kept its record, and the oversized
    // one left nothing behind.
    EXPECT_EQ(a.kad->store().size(), 1u);
  });
}

// Reads framed answers off a raw stream until `count` arrived or the stream ends.
awaitable<std::vector<KadMessage>> read_answers(QuicStream& s, std::size_t count, bool* reset) {
  std::vector<KadMessage> out;
  Bytes buf;
  // Decoding has three results: an error stops the loop, a message is taken out of buf, and
  // success without a message means the frame is still incomplete. Only the last one reads on,
  // because one read may bring several frames.
  while (out.size() < count) {
    std::size_t used = 0;
    auto m = decode_kad_frame(buf, &used);
    EXPECT_TRUE(m.has_value());
    if (!m) break;
    if (*m) {
      out.push_back(std::move(**m));
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
      continue;
    }
    // A failed peek counts as a reset and an empty one as a normal end. The flag is only ever set
    // to true, so the caller must start it at false.
    auto got = co_await s.peek();
    if (!got) {
      *reset = true;
      break;
    }
    if (got->empty()) break;
    buf.insert(buf.end(), got->begin(), got->end());
    s.consume(got->size());
  }
  co_return out;
}

TEST(Kademlia, ServerAnswersSeveralRequestsOnOneStream) {
  asio::io_context io;
  KadNode server(io), other(io);
  server.knows(other);
  auto client_key = Keypair::generate();
  // A bare host without Kademlia, so the frames are built by hand and this client never shows up
  // among the closer peers the server returns.
  auto client = *Host::create(io.get_executor(), client_key, HostConfig{});
  client->add_address(server.id(), server.addr());
  run(io, [&]() -> awaitable<void> {
    PeerId target = server.id();
    std::string protocol = "/zolv/1.0.0/kad/1.0.0";
    auto s = co_await client->open_stream(target, protocol);
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    // Four requests pipelined in one write.
    Bytes out;
    // Five frames go out back to back. Their order matters, as GetValue can only find the record
    // if the PutValue before it was handled first.
    for (const auto& m : {KadMessage{KadMessageType::Ping, {}, std::nullopt, {}, {}},
                          KadMessage{KadMessageType::FindNode, text("/zolv/k1"), std::nullopt, {}, {}},
                          KadMessage{KadMessageType::PutValue, text("/zolv/k1"), KadWireRecord{text("/zolv/k1"), text("v"), ""}, {}, {}},
                          KadMessage{KadMessageType::GetValue, text("/zolv/k1"), std::nullopt, {}, {}},
                          KadMessage{KadMessageType::GetProviders, text("/zolv/k1"), std::nullopt, {}, {}}}) {
      auto f = encode_kad_frame(m);
      out.insert(out.end(), f.begin(), f.end());
    }
    co_await s->write(out);
    s->close_write();
    bool reset = false;
    // Asks for one answer more than expected, so reading goes on to the end of the stream and a
    // surplus sixth answer would be noticed.
    auto answers = co_await read_answers(*s, 6, &reset);
    EXPECT_FALSE(reset);
    EXPECT_EQ(answers.size(), 5u);
    if (answers.size() < 5) co_return;
    EXPECT_EQ(answers[0].type, KadMessageType::Ping);
    EXPECT_EQ(answers[1].type, KadMessageType::FindNode);
    EXPECT_EQ(answers[1].closer_peers.size(), 1u);
    if (answers[1].closer_peers.size() == 1) {
      EXPECT_EQ(answers[1].closer_peers[0].id, other.id());
      EXPECT_EQ(answers[1].closer_peers[0].addrs, std::vector<Multiaddr>{other.addr()});
    }
    EXPECT_EQ(answers[2].type, KadMessageType::PutValue);
    EXPECT_EQ(answers[2].record, (KadWireRecord{text("/zolv/k1"), text("v"), ""}));
    EXPECT_EQ(answers[3].type, KadMessageType::GetValue);
    EXPECT_TRUE(answers[3].record.has_value());
    if (answers[3].record) {
      EXPECT_EQ(answers[3].record->value, text("v"));
    }
    // Closer peers come along even when the record itself was found.
    EXPECT_EQ(answers[3].closer_peers.size(), 1u);
    EXPECT_EQ(answers[4].type, KadMessageType::GetProviders);
    EXPECT_TRUE(answers[4].provider_peers.empty());
    EXPECT_EQ(answers[4].closer_peers.size(), 1u);

    // A malformed request ends the stream with a reset and no answer; a PUT_VALUE whose record
    // key differs from the message key is refused the same way.
    for (const Bytes& bad : {Bytes{0x03, 0x08, 0x09, 0x00},
                             encode_kad_frame(KadMessage{KadMessageType::PutValue, text("/zolv/a"),
                                                         KadWireRecord{text("/zolv/b"), text("v"), ""}, {}, {}})}) {
      // Each bad request needs a stream of its own, because the reset ends the one before. The
      // sending side stays open, so it is the server that ends the stream.
      auto s2 = co_await client->open_stream(target, protocol);
      EXPECT_TRUE(s2.has_value());
      if (!s2) co_return;
      co_await s2->write(bad);
      bool was_reset = false;
      auto none = co_await read_answers(*s2, 1, &was_reset);
      EXPECT_TRUE(none.empty());
      EXPECT_TRUE(was_reset);
    }
    // Only /zolv/k1 may be stored; a second entry would mean the mismatched put got through.
    EXPECT_FALSE(server.kad->store().size() > 1);
  });
  client->shutdown();
}

}  // namespace
