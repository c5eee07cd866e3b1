#pragma once
// QUIC v1 endpoint (ngtcp2 + GnuTLS) with libp2p TLS peer authentication. One UDP socket per
// listen address; dials reuse a listen socket of the same family. An endpoint runs on a strand
// of the executor it is given; its connections and streams must be used from code on that same
// strand (or from a context run by one thread). Endpoints and connections fail with a
// TransportError; a stream (quic_stream.hpp) speaks Asio's error codes, as the codecs over it expect.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "zolv_p2p/peer_id.hpp"
#include "zolv_p2p/quic_stream.hpp"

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
struct ConnImpl;
class EndpointImpl;
}  // namespace detail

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
  asio::awaitable<std::expected<QuicStream, TransportError>> open_stream();
  // The next stream the peer opened; fails once the connection is closed.
  asio::awaitable<std::expected<QuicStream, TransportError>> accept_stream();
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
