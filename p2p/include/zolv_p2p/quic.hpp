#pragma once
// QUIC v1 endpoint (ngtcp2 + GnuTLS) with libp2p TLS peer authentication. One UDP socket per
// listen address; dials reuse a listen socket of the same family. An endpoint runs on a strand
// of the executor it is given; its connections and streams must be used from code on that same
// strand (or from a context run by one thread).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ip/udp.hpp>

#include "zolv_p2p/peer_id.hpp"

namespace zolv_p2p {

struct TransportError {
  std::string message;
};

struct QuicConfig {
  // Connection setup (handshake and peer check) must finish within this.
  std::chrono::milliseconds handshake_timeout{10'000};
  // QUIC idle time-out offered to the peer; the effective one is the lower of both sides'.
  std::chrono::milliseconds max_idle_timeout{30'000};
  // A PING goes out after this much silence, so idle connections stay up.
  std::chrono::milliseconds keep_alive_interval{5'000};
  // Inbound connections still in their handshake at once; further new clients wait.
  std::size_t max_inbound_handshakes = 64;
  // Bidirectional streams the peer may have open at once.
  uint64_t max_streams_bidi = 256;
  // Flow-control windows: what the peer may send on one stream before we have read it, and on
  // the whole connection before it reaches the streams. A stream's window starts at the initial
  // size and grows towards `stream_window` while its reader keeps up.
  uint64_t stream_initial_window = 128 * 1024;
  uint64_t stream_window = 2 * 1024 * 1024;
  uint64_t connection_window = 8 * 1024 * 1024;
  // Received bytes all streams of a connection may hold unread at once (the window is cut to
  // fit). Above the limit less one window, connection credit returns only as bytes are read. The
  // host's request streams (100 × the initial window) must pin well under the limit less half a
  // window, or a connection whose requests wait for budget starves the ones holding it.
  uint64_t connection_buffer_limit = 32 * 1024 * 1024;
  // Unacknowledged bytes a stream writer may have queued before it waits.
  std::size_t stream_send_buffer = 2 * 1024 * 1024;
};

namespace detail {
struct StreamImpl;
struct ConnImpl;
class EndpointImpl;
}  // namespace detail

// One bidirectional stream. Dropping the handle aborts whatever direction is still open.
class QuicStream {
 public:
  QuicStream() = default;
  explicit QuicStream(std::shared_ptr<detail::StreamImpl> impl);
  QuicStream(QuicStream&&) noexcept = default;
  QuicStream& operator=(QuicStream&& o) noexcept;
  QuicStream(const QuicStream&) = delete;
  QuicStream& operator=(const QuicStream&) = delete;
  ~QuicStream();

  explicit operator bool() const { return impl_ != nullptr; }
  int64_t id() const;
  asio::any_io_executor get_executor() const;

  // Waits for received bytes: returns a view of what is buffered (empty at the end of the
  // stream) without consuming it; `consume` then takes bytes off the front.
  asio::awaitable<std::expected<std::span<const uint8_t>, std::error_code>> peek();
  void consume(std::size_t n);
  // Reads up to out.size() bytes; 0 bytes with asio::error::eof at the end of the stream.
  asio::awaitable<std::pair<std::error_code, std::size_t>> read_some(std::span<uint8_t> out);
  // Queues all bytes, waiting for room in the send buffer.
  asio::awaitable<std::error_code> write(std::span<const uint8_t> data);
  // Ends our direction (FIN) after the queued bytes.
  std::error_code close_write();
  // Abandons both directions (RESET_STREAM and STOP_SENDING).
  void reset(uint64_t app_error = 0);

  // Asio stream interface (used by codecs written against async streams).
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer b = *asio::buffer_sequence_begin(buffers);
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer buf) {
          asio::co_spawn(get_executor(), read_some({static_cast<uint8_t*>(buf.data()), buf.size()}),
                         [h = std::move(handler)](std::exception_ptr, std::pair<std::error_code, std::size_t> r) mutable {
                           std::move(h)(r.first, r.second);
                         });
        },
        token, b);
  }
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    asio::const_buffer b = *asio::buffer_sequence_begin(buffers);
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer buf) {
          auto n = buf.size();
          asio::co_spawn(get_executor(), write({static_cast<const uint8_t*>(buf.data()), buf.size()}),
                         [h = std::move(handler), n](std::exception_ptr, std::error_code ec) mutable {
                           std::move(h)(ec, ec ? 0 : n);
                         });
        },
        token, b);
  }

 private:
  std::shared_ptr<detail::StreamImpl> impl_;
};

// An authenticated connection.
class QuicConnection {
 public:
  explicit QuicConnection(std::shared_ptr<detail::ConnImpl> impl) : impl_(std::move(impl)) {}

  const PeerId& remote_peer() const;
  asio::ip::udp::endpoint remote_endpoint() const;
  bool outbound() const;
  bool closed() const;
  std::string close_reason() const;

  // Opens a stream, waiting while the peer's stream limit is reached.
  asio::awaitable<std::expected<QuicStream, std::error_code>> open_stream();
  // The next stream the peer opened; fails once the connection is closed.
  asio::awaitable<std::expected<QuicStream, std::error_code>> accept_stream();
  // Closes with an application error code.
  void close(uint64_t app_error = 0, std::string reason = "closed locally");
  asio::awaitable<void> wait_closed();
  std::size_t open_streams() const;
  // Received bytes waiting in this connection's streams to be read.
  uint64_t unread_bytes() const;

 private:
  std::shared_ptr<detail::ConnImpl> impl_;
};

class QuicEndpoint {
 public:
  // `host_secret`: the Ed25519 host key (libsodium 64-byte form).
  static std::expected<std::shared_ptr<QuicEndpoint>, TransportError> create(asio::any_io_executor ex,
                                                                             const Keypair& host_key,
                                                                             QuicConfig config = {});
  ~QuicEndpoint();

  // Binds a UDP socket and accepts connections on it; returns the bound address.
  std::expected<asio::ip::udp::endpoint, TransportError> listen(const asio::ip::udp::endpoint& at);
  std::vector<asio::ip::udp::endpoint> local_endpoints() const;
  // Connects and authenticates; when `expected` is set, the peer must prove that id.
  asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, TransportError>> dial(
      asio::ip::udp::endpoint to, std::optional<PeerId> expected);
  // Called for every inbound connection once authenticated.
  void on_inbound(std::function<void(std::shared_ptr<QuicConnection>)> handler);
  const PeerId& local_peer() const;
  const QuicConfig& config() const;
  // Closes every connection and socket.
  void shutdown();

 private:
  explicit QuicEndpoint(std::shared_ptr<detail::EndpointImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::EndpointImpl> impl_;
};

}  // namespace zolv_p2p
