/*
 * Drives whole exchanges over a QuicStream: negotiating a protocol, writing a buffer out, or
 * collecting everything up to the peer's end of stream. Reading is a loop of peek and consume, in
 * which an empty peek means the peer has ended the stream and unconsumed bytes stay for the next
 * reader. The dialer side sends its proposal first and then reads the answer with the same
 * MultistreamDialer, while the listener side starts by reading. Failures come back as text in the
 * expected.
 */
#include "stream_io.hpp"

#include <algorithm>

#include "zolv_p2p/multistream.hpp"

namespace zolv_p2p::detail {
namespace {

// Runs a multistream-select state machine over the stream until it agrees on a protocol; bytes
// after the agreement stay in the stream.
template <typename Negotiator>
asio::awaitable<std::expected<std::string, std::string>> negotiate(QuicStream& s, Negotiator& machine) {
  for (;;) {
    auto got = co_await s.peek();
    if (!got) co_return std::unexpected("stream failed during protocol negotiation: " + got.error().message());
    if (got->empty()) co_return std::unexpected(std::string("stream closed during protocol negotiation"));
    const size_t n = got->size();
    auto step = machine.on_data(*got);
    if (!step) co_return std::unexpected(step.error().message);
    // On agreement the unread tail stays in the stream: with 30 bytes peeked and a rest of 10, 20
    // are consumed and the protocol reads the other 10.
    s.consume(step->agreed ? n - step->rest.size() : n);
    if (!step->send.empty())
      if (auto r = co_await write_all(s, step->send); !r) co_return std::unexpected(r.error());
    if (step->failed) {
      s.close_write();  // the answers go out before the end of the stream
      co_return std::unexpected(step->failed->message);
    }
    if (step->agreed) co_return *step->agreed;
  }
}

}  // namespace

std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // The cast truncates, so 0.4 ms left becomes 0 and is raised to 1, as is a negative value.
  return std::max(left, std::chrono::milliseconds(1));
}

asio::awaitable<std::expected<void, std::string>> write_all(QuicStream& s, std::span<const uint8_t> data) {
  if (auto ec = co_await s.write(data)) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<std::vector<uint8_t>, std::string>> read_to_end(QuicStream& s, std::size_t limit) {
  std::vector<uint8_t> out;
  for (;;) {
    auto got = co_await s.peek();
    if (!got) co_return std::unexpected(got.error().message());
    if (got->empty()) co_return out;
    // Checked before the bytes are appended, so exactly `limit` bytes pass and one more fails
    // without being stored or consumed.
    if (out.size() + got->size() > limit) co_return std::unexpected(std::string("message too long"));
    out.insert(out.end(), got->begin(), got->end());
    s.consume(got->size());
  }
}

asio::awaitable<std::expected<void, std::string>> propose_outbound(QuicStream& s, MultistreamDialer& dialer) {
  co_return co_await write_all(s, dialer.start());
}

asio::awaitable<std::expected<void, std::string>> await_agreement(QuicStream& s, MultistreamDialer& dialer) {
  auto agreed = co_await negotiate(s, dialer);
  if (!agreed) co_return std::unexpected(agreed.error());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> select_outbound(QuicStream& s, const std::string& protocol) {
  // The dialer lives in this coroutine's frame, so it outlasts both awaited halves and carries its
  // state from one to the other.
  MultistreamDialer dialer({protocol});
  if (auto r = co_await propose_outbound(s, dialer); !r) co_return r;
  co_return co_await await_agreement(s, dialer);
}

asio::awaitable<std::expected<std::string, std::string>> select_inbound(QuicStream& s,
                                                                        const std::vector<std::string>& supported) {
  MultistreamListener listener(supported);
  co_return co_await negotiate(s, listener);
}

}  // namespace zolv_p2p::detail
