/*
 * Runs QUIC endpoints against each other on loopback and checks transfers, flow control, refused
 * dials, handshake limits, idle timeouts and message requests read from a stream. Pair owns the io
 * context and two listening endpoints. Where a test needs b's side of a connection, it sets b's
 * inbound handler first, then lets a dial b and open streams inside run(). Handlers and spawned
 * coroutines reach the test's locals by reference, so tests wait on counters or flags before those
 * locals go away. Timeouts and windows are set through QuicConfig before the Pair is built.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <zolv_network/messaging.hpp>
#include <zolv_p2p/byte_budget.hpp>
#include <zolv_p2p/quic.hpp>

#include <zolv_test/run.hpp>

namespace {

using namespace zolv_p2p;
using asio::awaitable;
using asio::ip::udp;
using zolv_test::run;
using zolv_test::sleep_for;

const udp::endpoint kLoopback{asio::ip::make_address("127.0.0.1"), 0};

// Appends the n bytes before looking at the error, so data delivered together with the end isn't
// lost. A normal end and a reset look the same to the caller, which has to compare the bytes it
// got.
asio::awaitable<std::vector<uint8_t>> read_all(QuicStream& s) {
  std::vector<uint8_t> out;
  std::array<uint8_t, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await s.read_some(buf);
    out.insert(out.end(), buf.begin(), buf.begin() + n);
    if (ec) break;
  }
  co_return out;
}

// io is declared first and therefore destroyed last, after the endpoints that run on it.
struct Pair {
  asio::io_context io;
  Keypair ka = Keypair::generate();
  Keypair kb = Keypair::generate();
  std::shared_ptr<QuicEndpoint> a, b;
  udp::endpoint b_addr;
  explicit Pair(QuicConfig cfg = {}) {
    a = *QuicEndpoint::create(io.get_executor(), ka, cfg);
    b = *QuicEndpoint::create(io.get_executor(), kb, cfg);
    // a listens too, although it mostly dials; DialRefusals needs a listener of a's own to dial.
    EXPECT_TRUE(a->listen(kLoopback).has_value());
    b_addr = *b->listen(kLoopback);
  }
  ~Pair() {
    a->shutdown();
    b->shutdown();
    // Gives the handlers woken by the two shutdowns up to 50 ms to finish while the endpoints
    // still exist.
    io.run_for(std::chrono::milliseconds(50));
  }
};

// Default windows, and windows far smaller than the transfers so that both stream- and
// connection-level flow control block and release the sender many times.
class QuicTransfer : public ::testing::TestWithParam<std::pair<uint64_t, uint64_t>> {};

// A zero in the first place keeps the default windows. In the second pair the stream window (16
// KiB) is the tighter one, in the third the connection window (20 KiB) is, so each level gets to
// be the one that blocks.
INSTANTIATE_TEST_SUITE_P(Windows, QuicTransfer,
                         ::testing::Values(std::pair<uint64_t, uint64_t>{0, 0},
                                           std::pair<uint64_t, uint64_t>{16 * 1024, 40 * 1024},
                                           std::pair<uint64_t, uint64_t>{64 * 1024, 20 * 1024}));

TEST_P(QuicTransfer, StreamsBothWaysWithLargeTransfers) {
  QuicConfig cfg;
  if (GetParam().first != 0) {
    cfg.stream_window = GetParam().first;
    cfg.connection_window = GetParam().second;
  }
  Pair p(cfg);
  // b echoes every stream it accepts; each connection also opens one stream back to the dialler.
  p.b->on_inbound([&](std::shared_ptr<QuicConnection> c) {
    EXPECT_EQ(c->remote_peer(), p.ka.peer_id());
    asio::co_spawn(p.io, [c]() -> awaitable<void> {
      for (;;) {
        auto s = co_await c->accept_stream();
        if (!s) co_return;
        // Fetched before the stream is moved into the lambda: argument evaluation order isn't
        // fixed, so asking for it inside the co_spawn call could reach a stream already moved
        // from.
        auto ex = s->get_executor();
        asio::co_spawn(ex,
                       [st = std::make_shared<QuicStream>(std::move(*s))]() -> awaitable<void> {
                         // Reads to the end before it writes anything, so the dialler can finish
                         // its whole write without reading and neither side waits for the other.
                         auto data = co_await read_all(*st);
                         co_await st->write(data);
                         st->close_write();
                         co_await read_all(*st);
                       }, asio::detached);
      }
    }, asio::detached);
  });
  run(p.io, [&]() -> awaitable<void> {
    auto conn = co_await p.a->dial(p.b_addr, p.kb.peer_id());
    EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().message);
    if (!conn) co_return;
    EXPECT_EQ((*conn)->remote_peer(), p.kb.peer_id());
    // Size 0 checks a stream that carries nothing but its end. The largest is 3145735 bytes, so a
    // 16 KiB stream window has to be refilled some 192 times.
    for (size_t size : {size_t{0}, size_t{5}, size_t{3 * 1024 * 1024 + 7}}) {
      auto s = co_await (*conn)->open_stream();
      EXPECT_TRUE(s.has_value());
      std::vector<uint8_t> data(size);
      // The cast wraps modulo 256, and as 7 is odd the pattern repeats only every 256 bytes, so a
      // few lost or doubled bytes break the comparison.
      for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7);
      // write() and close_write() hand back an error, so false means success.
      EXPECT_FALSE(co_await s->write(data));
      EXPECT_FALSE(s->close_write());
      auto echoed = co_await read_all(*s);
      EXPECT_EQ(echoed, data) << size;
    }
  });
}

// A peer filling many streams that nobody reads: the connection holds at most its buffer limit,
// whether the connection window is below the limit or cut down to it; once the streams are read,
// everything arrives.
class QuicBufferLimit : public ::testing::TestWithParam<uint64_t> {};

INSTANTIATE_TEST_SUITE_P(ConnectionWindows, QuicBufferLimit, ::testing::Values(32 * 1024, 1024 * 1024));

TEST_P(QuicBufferLimit, UnreadStreamsStayWithinTheLimit) {
  // 16 streams of 96 KiB offer 1.5 MiB, six times this limit, so the sender can't finish unless
  // somebody reads.
  constexpr uint64_t kLimit = 256 * 1024;
  constexpr size_t kStreams = 16;
  constexpr size_t kPerStream = 96 * 1024;  // more than a stream's window
  QuicConfig cfg;
  cfg.stream_initial_window = 64 * 1024;
  cfg.stream_window = 64 * 1024;
  cfg.connection_window = GetParam();
  cfg.connection_buffer_limit = kLimit;
  Pair p(cfg);
  std::shared_ptr<QuicConnection> inbound;
  std::vector<QuicStream> accepted;
  p.b->on_inbound([&](std::shared_ptr<QuicConnection> c) {
    inbound = c;
    // Streams are accepted but not read, which leaves their bytes counted in unread_bytes().
    asio::co_spawn(p.io, [&, c]() -> awaitable<void> {
      while (auto s = co_await c->accept_stream()) accepted.push_back(std::move(*s));
    }, asio::detached);
  });
  run(p.io, [&]() -> awaitable<void> {
    auto conn = co_await p.a->dial(p.b_addr, p.kb.peer_id());
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    size_t written = 0;
    const std::vector<uint8_t> data(kPerStream, 0x5a);
    for (size_t i = 0; i < kStreams; ++i) {
      auto s = co_await (*conn)->open_stream();
      EXPECT_TRUE(s.has_value());
      if (!s) co_return;
      // The writers use `data` and `written` by reference; the wait on `written` further down
      // keeps both alive until the last writer is done.
      asio::co_spawn(p.io, [&, st = std::make_shared<QuicStream>(std::move(*s))]() -> awaitable<void> {
        EXPECT_FALSE(co_await st->write(data));
        EXPECT_FALSE(st->close_write());
        // Returns only when b has closed its half, so `written` counts complete exchanges and not
        // merely bytes handed to the transport.
        co_await read_all(*st);
        ++written;
      }, asio::detached);
    }
    // Wait until the sender is stuck: the unread bytes stop growing.
    uint64_t peak = 0, last = 0;
    // Stuck means ten samples in a row, 20 ms apart, with the same nonzero count. Zero doesn't
    // count, or the time before the first bytes arrive would pass for a standstill.
    for (int still = 0; still < 10;) {
      co_await sleep_for(std::chrono::milliseconds(20));
      const uint64_t now = inbound ? inbound->unread_bytes() : 0;
      peak = std::max(peak, now);
      still = now == last && now > 0 ? still + 1 : 0;
      last = now;
    }
    EXPECT_LE(peak, kLimit);
    // The sender must get within one connection window of the limit. With 32 KiB that means more
    // than 224 KiB; with 1 MiB the min() caps the subtraction at the limit, leaving a bound of 0
    // instead of an unsigned wrap.
    EXPECT_GT(peak, kLimit - std::min(kLimit, cfg.connection_window));
    EXPECT_EQ(written, 0u);
    // Reading the streams (all of them: unread ones could pin the whole limit) lets the rest through.
    EXPECT_EQ(accepted.size(), kStreams);
    size_t streams_read = 0;
    for (auto& s : accepted) {
      // Captures a reference to an element of `accepted`, which is sound only because all 16
      // streams have arrived and the vector no longer grows.
      asio::co_spawn(p.io, [&]() -> awaitable<void> {
        EXPECT_EQ((co_await read_all(s)).size(), kPerStream);
        // Lets the matching writer's read_all() return, which is what moves `written` forward.
        s.close_write();
        ++streams_read;
      }, asio::detached);
    }
    while (written < kStreams) {
      co_await sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(streams_read, kStreams);
    EXPECT_EQ(inbound->unread_bytes(), 0u);
  });
}

TEST(Quic, DialRefusals) {
  Pair p;
  run(p.io, [&]() -> awaitable<void> {
    // A freshly made identity that b can't hold. The message is checked as well, so a dial that
    // merely timed out wouldn't pass.
    auto wrong = co_await p.a->dial(p.b_addr, Keypair::generate().peer_id());
    EXPECT_FALSE(wrong.has_value());
    if (!wrong) {
      EXPECT_NE(wrong.error().message.find("peer id mismatch"), std::string::npos) << wrong.error().message;
    }

    // Dialling our own listener: refused whether or not we name ourselves.
    auto own = p.a->local_endpoints().front();
    auto self_named = co_await p.a->dial(own, p.ka.peer_id());
    EXPECT_FALSE(self_named.has_value());
    // Without an expected peer id there is nothing to mismatch, so this refusal has to come from
    // recognising our own identity.
    auto self_anon = co_await p.a->dial(own, std::nullopt);
    EXPECT_FALSE(self_anon.has_value());

    auto right = co_await p.a->dial(p.b_addr, p.kb.peer_id());
    EXPECT_TRUE(right.has_value());
  });
}

TEST(Quic, DialToSilentPortTimesOut) {
  QuicConfig cfg;
  cfg.handshake_timeout = std::chrono::milliseconds(500);
  Pair p(cfg);
  // Bound but never read: packets reach a real port and get no answer, where an unbound port could
  // draw an ICMP error and end the dial another way.
  asio::ip::udp::socket silent(p.io, kLoopback);
  run(p.io, [&]() -> awaitable<void> {
    auto r = co_await p.a->dial(silent.local_endpoint(), p.kb.peer_id());
    EXPECT_FALSE(r.has_value());
  });
}

// Clients that send their first flight and never finish occupy the endpoint's handshake slots:
// a relay hands b the first packets of dials to itself and drops b's answers. While the slots
// are full a real client gets no answer; once the stalled handshakes time out it connects.
TEST(Quic, InboundHandshakesInProgressAreCapped) {
  QuicConfig cfg;
  cfg.max_inbound_handshakes = 2;
  cfg.handshake_timeout = std::chrono::milliseconds(1500);
  Pair p(cfg);
  QuicConfig quick;
  // Much shorter than b's 1500 ms, so c gives up while the stalled handshakes still hold both
  // slots.
  quick.handshake_timeout = std::chrono::milliseconds(300);
  auto c = *QuicEndpoint::create(p.io.get_executor(), Keypair::generate(), quick);
  udp::socket relay(p.io, kLoopback);
  asio::co_spawn(p.io, [&]() -> awaitable<void> {
    std::array<uint8_t, 65536> buf;
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await relay.async_receive_from(asio::buffer(buf), from,
                                                       asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Only packets that don't come from b are passed on. b answers to the relay's address, those
      // answers stop here, and a's handshakes never complete.
      if (from != p.b_addr) relay.send_to(asio::buffer(buf.data(), n), p.b_addr, 0, ec);
    }
  }, asio::detached);
  run(p.io, [&]() -> awaitable<void> {
    for (int i = 0; i < 2; ++i)
      asio::co_spawn(p.io, [&]() -> awaitable<void> { (void)co_await p.a->dial(relay.local_endpoint(), p.kb.peer_id()); },
                     asio::detached);
    co_await sleep_for(std::chrono::milliseconds(100));
    // The first packets have reached b by now. Closing the relay ends its loop and keeps a's
    // retransmissions from reaching b.
    relay.close();
    auto refused = co_await c->dial(p.b_addr, p.kb.peer_id());
    EXPECT_FALSE(refused.has_value());
    // About 100 + 300 + 1500 = 1900 ms after the stalled dials began, which is past their 1500 ms
    // timeout, so the slots are free again.
    co_await sleep_for(std::chrono::milliseconds(1500));
    auto admitted = co_await c->dial(p.b_addr, p.kb.peer_id());
    EXPECT_TRUE(admitted.has_value()) << (admitted ? "" : admitted.error().message);
  });
  // Not part of Pair, so its destructor wouldn't shut this endpoint down.
  c->shutdown();
}

TEST(Quic, KeepAliveHoldsIdleConnection) {
  QuicConfig cfg;
  cfg.max_idle_timeout = std::chrono::milliseconds(600);
  cfg.keep_alive_interval = std::chrono::milliseconds(150);
  Pair p(cfg);
  std::shared_ptr<QuicConnection> inbound;
  p.b->on_inbound([&](std::shared_ptr<QuicConnection> c) { inbound = c; });
  run(p.io, [&]() -> awaitable<void> {
    auto conn = co_await p.a->dial(p.b_addr, p.kb.peer_id());
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    // Longer than three idle timeouts of 600 ms, so the connection survives only if the
    // keep-alives sent every 150 ms count as activity on both sides.
    co_await sleep_for(std::chrono::milliseconds(2000));
    EXPECT_FALSE((*conn)->closed()) << (*conn)->close_reason();
    EXPECT_TRUE(inbound && !inbound->closed());
  });
}

TEST(Quic, IdleConnectionWithoutKeepAliveCloses) {
  QuicConfig cfg;
  cfg.max_idle_timeout = std::chrono::milliseconds(400);
  // An interval far beyond the idle timeout, so no keep-alive is due before the 400 ms are over.
  cfg.keep_alive_interval = std::chrono::hours(1);
  Pair p(cfg);
  run(p.io, [&]() -> awaitable<void> {
    auto conn = co_await p.a->dial(p.b_addr, p.kb.peer_id());
    EXPECT_TRUE(conn.has_value());
    if (!conn) co_return;
    co_await (*conn)->wait_closed();
    EXPECT_EQ((*conn)->close_reason(), "idle timeout");
  });
}

// The message codec reads a request straight from a QUIC stream's buffer: payloads that arrive in
// many packets, with and without a budget holding their room, ends and resets inside the payload,
// and bytes after the request left in the stream.
TEST(Quic, MessageRequestsReadFromAStream) {
  // Comparing `sent` with `payload` picks the expected result: equal means the request is read,
  // fewer means an error whose kind depends on `reset`.
  struct Case {
    const char* name;
    size_t payload;       // announced length
    size_t sent;          // payload bytes actually sent
    bool reset = false;   // the writer resets instead of ending the stream
    bool budget = false;  // the reader charges the length to a budget
    size_t after = 0;     // bytes following the request
  };
  const Case cases[] = {
      {"empty", 0, 0},
      {"small", 5, 5},
      {"many packets", 700 * 1024 + 3, 700 * 1024 + 3},
      {"many packets within a budget", 700 * 1024 + 3, 700 * 1024 + 3, false, true},
      {"bytes after the request stay", 70 * 1024, 70 * 1024, false, true, 9},
      {"ends inside the payload", 300 * 1024, 200 * 1024},
      {"ends inside the payload within a budget", 300 * 1024, 200 * 1024, false, true},
      {"reset inside the payload", 300 * 1024, 200 * 1024, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    // The length goes first as four bytes, highest first: 70 * 1024 = 71680 becomes 00 01 18 00.
    std::vector<uint8_t> bytes = {uint8_t(c.payload >> 24), uint8_t(c.payload >> 16), uint8_t(c.payload >> 8),
                                  uint8_t(c.payload)};
    for (size_t i = 0; i < c.sent + c.after; ++i) bytes.push_back(static_cast<uint8_t>(i * 13));
    // The outer optional stays empty until read_request() returns, which separates a reader that
    // never got that far from one that reported an error.
    std::optional<std::expected<zolv_network::MessageRequest, zolv_network::CodecError>> got;
    std::vector<uint8_t> rest;
    // Larger than the biggest payload (716803 bytes), so running out of budget plays no part in
    // these cases.
    ByteBudget budget(1024 * 1024);
    std::size_t held = 0;
    bool done = false;
    p.b->on_inbound([&](std::shared_ptr<QuicConnection> conn) {
      asio::co_spawn(p.io, [&, conn]() -> awaitable<void> {
        auto s = co_await conn->accept_stream();
        if (!s) co_return;
        ByteBudget::Lease lease;
        got = co_await zolv_network::MessageCodec::read_request(*s, zolv_network::kMessageProtocol,
                                                                c.budget ? &budget : nullptr, &lease);
        // Noted while the lease is still in scope; it is local to this coroutine and gone once the
        // coroutine ends.
        held = lease.bytes();
        if (*got) rest = co_await read_all(*s);
        done = true;
      }, asio::detached);
    });
    run(p.io, [&]() -> awaitable<void> {
      auto conn = co_await p.a->dial(p.b_addr, p.kb.peer_id());
      EXPECT_TRUE(conn.has_value());
      if (!conn) co_return;
      auto s = co_await (*conn)->open_stream();
      EXPECT_TRUE(s.has_value());
      if (!s) co_return;
      EXPECT_FALSE(co_await s->write(bytes));
      // The two branches decide which error a short payload gives. The loop after them keeps the
      // connection alive until the reader has finished.
      if (c.reset) {
        s->reset(0);
      } else {
        s->close_write();
      }
      while (!done) co_await sleep_for(std::chrono::milliseconds(5));
    });
    ASSERT_TRUE(got.has_value());
    if (c.sent == c.payload) {
      ASSERT_TRUE(got->has_value()) << got->error().message;
      EXPECT_EQ((*got)->data, std::vector<uint8_t>(bytes.begin() + 4, bytes.begin() + 4 + c.payload));
      EXPECT_EQ(rest, std::vector<uint8_t>(bytes.end() - c.after, bytes.end()));
      EXPECT_EQ(held, c.budget ? c.payload : 0);
    } else {
      ASSERT_FALSE(got->has_value());
      EXPECT_EQ(got->error().kind, c.reset ? zolv_network::CodecError::Kind::Other
                                           : zolv_network::CodecError::Kind::UnexpectedEof);
      // After a failure the lease holds nothing, even in the cases that charged the announced
      // length to the budget.
      EXPECT_EQ(held, 0u);
    }
  }
}

}  // namespace
