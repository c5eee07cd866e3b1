#pragma once
// Helpers every protocol on a stream needs: a deadline that resets the stream, writing all bytes,
// reading to the end, and multistream-select for either role (bytes after the agreement stay in
// the stream). The host, request-response and Kademlia share them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "zolv_p2p/multistream.hpp"
#include "zolv_p2p/quic.hpp"

namespace zolv_p2p::detail {

// How long a finished exchange waits for the peer's end of stream before dropping the stream.
constexpr std::chrono::milliseconds kEndOfStreamGrace{2000};

// Resets a stream when its time is up, so every wait on it ends; `also` runs then too.
class StreamDeadline {
 public:
  StreamDeadline(const asio::any_io_executor& ex, std::chrono::milliseconds after, std::shared_ptr<QuicStream> stream,
                 std::function<void()> also = {})
      : timer_(std::make_shared<asio::steady_timer>(ex, after)), fired_(std::make_shared<bool>(false)) {
    timer_->async_wait([stream = std::move(stream), fired = fired_, also = std::move(also)](std::error_code ec) {
      if (ec) return;
      *fired = true;
      if (*stream) stream->reset(0);
      if (also) also();
    });
  }
  StreamDeadline(const StreamDeadline&) = delete;
  StreamDeadline& operator=(const StreamDeadline&) = delete;
  ~StreamDeadline() { timer_->cancel(); }
  bool fired() const { return *fired_; }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<bool> fired_;
};

// The time left until `deadline`, at least a millisecond (a deadline already past fires at once).
std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline);

asio::awaitable<std::expected<void, std::string>> write_all(QuicStream& s, std::span<const uint8_t> data);
// Reads until the peer ends the stream, keeping at most `limit` bytes.
asio::awaitable<std::expected<std::vector<uint8_t>, std::string>> read_to_end(QuicStream& s, std::size_t limit);
// Multistream-select as the dialer of `protocol`, and as the listener of `supported`.
asio::awaitable<std::expected<void, std::string>> select_outbound(QuicStream& s, const std::string& protocol);
// The dialer's two halves, for a dialer of one protocol that writes its first bytes right after
// the proposal instead of waiting a round trip for the answer (the listener keeps them for the
// protocol): `propose_outbound` writes header and proposal, `await_agreement` then reads and
// checks the answer, failing on "na".
asio::awaitable<std::expected<void, std::string>> propose_outbound(QuicStream& s, MultistreamDialer& dialer);
asio::awaitable<std::expected<void, std::string>> await_agreement(QuicStream& s, MultistreamDialer& dialer);
asio::awaitable<std::expected<std::string, std::string>> select_inbound(QuicStream& s,
                                                                        const std::vector<std::string>& supported);

}  // namespace zolv_p2p::detail
