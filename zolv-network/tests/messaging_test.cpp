/*
 * Checks the message wire format over connected local sockets: a four-byte big-endian length and
 * the payload for a request, a single byte for a response. One table of request inputs drives both
 * the stream reader and the incremental RequestReader, so the two must agree. Later tests cover
 * writing, a stream that makes no progress, and the byte budget that a read must acquire before it
 * takes the payload. The helper run drives the io_context until a coroutine has its result, and
 * Pipe prepares the incoming bytes.
 */
#include "zolv_network/messaging.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <zolv_crypto/hex.hpp>

namespace zolv_network {
namespace {

using Bytes = std::vector<uint8_t>;
using Socket = asio::local::stream_protocol::socket;

// Spaces only group the digits. The decoded result is dereferenced unchecked, so the text must be
// valid hex.
Bytes unhex(std::string_view h) {
  std::string s(h);
  std::erase(s, ' ');
  return *zolv_crypto::hex_decode(s);
}

// Runs io until it has no work left and returns the task's result. The task must have finished by
// then, because out is dereferenced unchecked. An exception from the task leaves through io.run()
// and fails the test.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  // An io_context that has run out of work stays stopped; without restart a second run on it would
  // return at once.
  io.restart();
  io.run();
  return std::move(*out);
}

// A socket pair whose far end has sent `bytes` and then closed its sending side.
struct Pipe {
  // The write is synchronous and happens before anyone reads, so bytes must fit the socket buffer;
  // the inputs here are at most 54 bytes.
  explicit Pipe(asio::io_context& io, const Bytes& bytes) : near(io), far(io) {
    asio::local::connect_pair(near, far);
    if (!bytes.empty()) asio::write(far, asio::buffer(bytes));
    far.shutdown(asio::socket_base::shutdown_send);
  }
  // Collects what the reader left behind. The loop ends at end of stream, which comes because the
  // constructor shut down the sending side.
  Bytes rest() {
    Bytes out;
    asio::error_code ec;
    std::array<uint8_t, 256> buf{};
    for (;;) {
      const auto n = near.read_some(asio::buffer(buf), ec);
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      if (ec) break;
    }
    return out;
  }
  Socket near, far;
};

struct RequestCase {
  const char* name;
  std::string input;
  std::optional<std::string> payload;  // hex; nullopt when the read fails
  CodecError::Kind error = CodecError::Kind::Other;
  std::string message;
  std::string left;  // hex of bytes the reader must leave unread
};

// Length 01000001 is 16777217, one more than the limit of 16777216. Rows with a payload leave
// error and message empty, since the tests do not look at them there.
const RequestCase kRequestCases[] = {
    {"empty request", "00000000", "", {}, {}, ""},
    {"payload", "00000003 616263", "616263", {}, {}, ""},
    {"bytes after the payload stay unread", "00000002 aabb cc", "aabb", {}, {}, "cc"},
    {"stream ends inside the length", "000001", std::nullopt, CodecError::Kind::UnexpectedEof, "", ""},
    {"stream ends inside the payload", "00000005 01020304", std::nullopt, CodecError::Kind::UnexpectedEof, "", ""},
    {"empty stream", "", std::nullopt, CodecError::Kind::UnexpectedEof, "", ""},
    {"one byte above the limit", "01000001 7a7a", std::nullopt, CodecError::Kind::InvalidData,
     "message too large: 16777217 bytes (max 16777216)", "7a7a"},
    {"largest length field", "ffffffff", std::nullopt, CodecError::Kind::InvalidData,
     "message too large: 4294967295 bytes (max 16777216)", ""},
};

TEST(MessageCodec, ReadsRequestsFromAStream) {
  for (const auto& c : kRequestCases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Pipe pipe(io, unhex(c.input));
    const auto got = run(io, MessageCodec::read_request(pipe.near, kMessageProtocol));
    if (c.payload) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(got->data, unhex(*c.payload));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, c.error);
      if (!c.message.empty()) {
        EXPECT_EQ(got.error().message, c.message);
      }
    }
    // Oversized lengths stop the read before any payload byte.
    if (c.payload || c.error == CodecError::Kind::InvalidData) {
      EXPECT_EQ(pipe.rest(), unhex(c.left));
    }
  }
}

TEST(MessageCodec, IncrementalReaderAgreesWithTheStreamReader) {
  for (const auto& c : kRequestCases) {
    SCOPED_TRACE(c.name);
    // Pieces of 1 split the length field at every byte, pieces of 3 cross from the length into the
    // payload, and 64 offers each input whole.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
      const Bytes in = unhex(c.input);
      RequestReader reader;
      std::size_t pos = 0;
      std::optional<CodecError> error;
      while (pos < in.size() && !reader.complete()) {
        const std::size_t n = std::min(piece, in.size() - pos);
        const auto used = reader.feed(std::span(in).subspan(pos, n));
        if (!used) {
          error = used.error();
          break;
        }
        // feed may take less than it was given. Of 00000002 aabb cc, offered as one piece of seven
        // bytes, it must take six, so that one is left over.
        pos += *used;
      }
      if (c.payload) {
        ASSERT_TRUE(reader.complete());
        EXPECT_EQ(reader.take().data, unhex(*c.payload));
        EXPECT_EQ(in.size() - pos, unhex(c.left).size());
      } else if (c.error == CodecError::Kind::InvalidData) {
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->message, c.message);
        EXPECT_EQ(reader.buffered(), 0u);
      } else {
        EXPECT_FALSE(reader.complete());
        EXPECT_FALSE(error.has_value());
      }
    }
  }
}

TEST(MessageCodec, BufferFollowsArrivedBytesNotTheAnnouncedLength) {
  RequestReader reader;
  // The announced length is 16777216, the largest allowed, yet only two payload bytes have come,
  // so buffered() must report 2.
  ASSERT_TRUE(reader.feed(unhex("01000000 0102")).has_value());
  EXPECT_TRUE(reader.header_complete());
  EXPECT_EQ(reader.announced_length(), kMaxMessageSize);
  EXPECT_EQ(reader.buffered(), 2u);
  EXPECT_FALSE(reader.complete());
}

TEST(MessageCodec, LargestRequestRoundTrips) {
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  MessageRequest big{Bytes(kMaxMessageSize)};
  // Marks the start of each 4096-byte block with its block number modulo 256, so block 257 gets 1;
  // the other bytes stay zero.
  for (std::size_t i = 0; i < big.data.size(); i += 4096) big.data[i] = static_cast<uint8_t>(i >> 12);
  std::optional<std::expected<void, CodecError>> wrote;
  // The writer must run alongside the reader: 16 MiB does not fit into the socket buffers, so
  // writing first and reading afterwards would never finish.
  asio::co_spawn(io, MessageCodec::write_request(a, kMessageProtocol, big),
                 [&](std::exception_ptr, std::expected<void, CodecError> r) { wrote = r; });
  const auto got = run(io, MessageCodec::read_request(b, kMessageProtocol));
  ASSERT_TRUE(wrote.has_value() && wrote->has_value());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(got->data == big.data);
}

TEST(MessageCodec, Responses) {
  struct Case {
    std::string input;
    std::optional<bool> accepted;
  };
  // Of the bytes tried, only 01 means accepted; the others read as a rejection, and no byte at all
  // is an error.
  const Case cases[] = {{"01", true}, {"00", false}, {"02", false}, {"ff", false}, {"", std::nullopt}};
  for (const auto& c : cases) {
    asio::io_context io;
    Pipe pipe(io, unhex(c.input));
    const auto got = run(io, MessageCodec::read_response(pipe.near, kMessageProtocol));
    if (c.accepted) {
      ASSERT_TRUE(got.has_value()) << c.input;
      EXPECT_EQ(got->accepted, *c.accepted) << c.input;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, CodecError::Kind::UnexpectedEof);
    }
  }
  for (bool accepted : {true, false}) {
    asio::io_context io;
    Socket a(io), b(io);
    asio::local::connect_pair(a, b);
    ASSERT_TRUE(run(io, MessageCodec::write_response(a, kMessageProtocol, MessageResponse{accepted})).has_value());
    a.shutdown(asio::socket_base::shutdown_send);
    std::array<uint8_t, 4> buf{};
    asio::error_code ec;
    EXPECT_EQ(b.read_some(asio::buffer(buf), ec), 1u);
    EXPECT_EQ(buf[0], accepted ? 1 : 0);
  }
}

TEST(MessageCodec, WritesTheLengthThenThePayload) {
  EXPECT_EQ(encode_request(MessageRequest{}), unhex("00000000"));
  EXPECT_EQ(encode_request(MessageRequest{unhex("0a0b")}), unhex("00000002 0a0b"));
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  ASSERT_TRUE(run(io, MessageCodec::write_request(a, kMessageProtocol, MessageRequest{unhex("0a0b0c")})).has_value());
  a.shutdown(asio::socket_base::shutdown_send);
  // The buffer is larger than the seven bytes expected and the read goes on to end of stream, so
  // surplus output would be caught.
  Bytes got(16);
  asio::error_code ec;
  got.resize(asio::read(b, asio::buffer(got), ec));
  EXPECT_EQ(got, unhex("00000003 0a0b0c"));
}

// A stream that accepts nothing.
struct StuckStream {
  asio::any_io_executor executor;
  asio::any_io_executor get_executor() { return executor; }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers&, Token&& token) {
    // Reports success with zero bytes written. The handler is posted because an asynchronous
    // operation must not call it from within the initiating function.
    return asio::async_initiate<Token, void(asio::error_code, std::size_t)>(
        [this](auto handler) {
          asio::post(executor, [h = std::move(handler)]() mutable { std::move(h)(asio::error_code{}, 0); });
        },
        token);
  }
};

// Zero bytes without an error code must not pass for a finished write, whether of a request or of
// a one-byte response.
TEST(MessageCodec, AWriteWithoutProgressFails) {
  asio::io_context io;
  StuckStream s{io.get_executor()};
  const auto req = run(io, MessageCodec::write_request(s, kMessageProtocol, MessageRequest{unhex("01")}));
  ASSERT_FALSE(req.has_value());
  EXPECT_EQ(req.error().kind, CodecError::Kind::WriteZero);
  const auto resp = run(io, MessageCodec::write_response(s, kMessageProtocol, MessageResponse{true}));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().kind, CodecError::Kind::WriteZero);
}

TEST(MessageCodec, RequestsAreChargedToTheBudget) {
  asio::io_context io;
  zolv_p2p::ByteBudget budget(100);
  {
    // Hex 32 is 50, so four length bytes and 50 payload bytes make 54.
    Bytes in = unhex("00000032");
    in.resize(54, 7);
    Pipe pipe(io, in);
    // The lease carries the charge out of the read: 50 bytes stay in use until hold goes out of
    // scope, and then the count returns to 0.
    zolv_p2p::ByteBudget::Lease hold;
    const auto got = run(io, MessageCodec::read_request(pipe.near, kMessageProtocol, &budget, &hold));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data.size(), 50u);
    EXPECT_EQ(hold.bytes(), 50u);
    EXPECT_EQ(budget.in_use(), 50u);
  }
  EXPECT_EQ(budget.in_use(), 0u);

  // With the budget full, the payload waits; the header has been read.
  auto blocker = budget.try_acquire(100);
  Bytes in = unhex("00000004 01020304");
  Pipe pipe(io, in);
  std::optional<std::expected<MessageRequest, CodecError>> got;
  // No lease is passed here, so the charge ends with the read, even though got still holds the
  // data.
  asio::co_spawn(io, MessageCodec::read_request(pipe.near, kMessageProtocol, &budget),
                 [&](std::exception_ptr, std::expected<MessageRequest, CodecError> r) { got = std::move(r); });
  io.restart();
  io.poll();
  EXPECT_FALSE(got.has_value());
  asio::post(io, [&] { blocker.reset(); });
  io.run();
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->data, unhex("01020304"));
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(MessageCodec, CancellingAReadThatWaitsForTheBudgetReportsAnError) {
  asio::io_context io;
  zolv_p2p::ByteBudget budget(10);
  auto blocker = budget.try_acquire(10);
  Pipe pipe(io, unhex("00000004 01020304"));
  asio::cancellation_signal signal;
  std::optional<std::expected<MessageRequest, CodecError>> got;
  asio::co_spawn(io, MessageCodec::read_request(pipe.near, kMessageProtocol, &budget),
                 asio::bind_cancellation_slot(signal.slot(),
                                              [&](std::exception_ptr e, std::expected<MessageRequest, CodecError> r) {
                                                // Cancellation must arrive as an error in the
                                                // result, not as an exception.
                                                EXPECT_FALSE(e);
                                                got = std::move(r);
                                              }));
  // Brings the read as far as its wait for the budget, so that the signal reaches a pending
  // operation.
  io.poll();
  EXPECT_FALSE(got.has_value());
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  // blocker is held until after the cancellation, so the read cannot have got its bytes; 0
  // afterwards shows that it left no charge behind.
  blocker.reset();
  EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace zolv_network
