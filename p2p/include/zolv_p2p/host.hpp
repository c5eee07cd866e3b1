#pragma once
// The node's side of the stack: QUIC connections to peers, multistream-select on every stream,
// identify on every connection, one request-response protocol (one stream per request), and
// further stream protocols served and opened by other behaviours (Kademlia).
// What happens is reported as `HostEvent`s, taken one at a time with `next_event`. A host runs
// on a strand of the executor it is given (`executor()`). The awaitable operations may be
// awaited from any executor; call the other members from code running on that strand (for
// example a task spawned there), or before the executor runs at all.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "zolv_p2p/byte_budget.hpp"
#include "zolv_p2p/identify.hpp"
#include "zolv_p2p/multiaddr.hpp"
#include "zolv_p2p/peer_id.hpp"
#include "zolv_p2p/quic.hpp"
#include "zolv_p2p/request_codec.hpp"

namespace zolv_p2p {

using ConnectionId = uint64_t;
using RequestId = uint64_t;

struct HostConfig {
  QuicConfig quic;
  std::string protocol_version = "/zolv/1.0.0";
  std::string agent_version = "zolv-desktop/0.1.0";
  // The request-response protocol; requests are refused while no codec is set.
  std::string request_protocol = "/zolv/msg/1.0.0";
  std::shared_ptr<RequestCodec> codec;
  std::chrono::milliseconds request_timeout{30'000};
  // Request streams per connection and direction.
  std::size_t max_concurrent_streams = 100;
  // Inbound streams of further protocols (Kademlia) a connection may have served at once; one
  // beyond it is reset. A peer's table queries keep a few requests each in flight (three for
  // ours), so this leaves room for ten queries at once from one peer.
  std::size_t max_inbound_handler_streams = 32;
  // Bytes of inbound requests a connection may hold at once (read or announced, not yet answered).
  std::size_t inbound_request_budget = 64 * 1024 * 1024;
  // The same over all connections together: eight requests of the largest size.
  std::size_t total_inbound_request_budget = 128 * 1024 * 1024;
  // Authenticated connections kept: to one peer, from one source address, and in all. A
  // connection beyond a bound is closed as soon as it is authenticated, unless its peer is
  // protected (below): then an unprotected connection is closed to make room for it.
  std::size_t max_connections_per_peer = 4;
  // Peer ids cost nothing to make, addresses do: one host with many keys gets this many slots.
  // Sixteen leaves room for four peers at their per-peer bound behind one address.
  std::size_t max_connections_per_address = 16;
  std::size_t max_connections = 256;
  // Peers never refused for want of a slot (for the application: peers with a conversation).
  // Unset: none. Called on the host's strand, so it must not block.
  std::function<bool(const PeerId&)> is_protected;
  // The address table (fed from peers): addresses kept per peer (the oldest goes first), and
  // peers kept (the least recently added peer without a connection goes first).
  std::size_t max_addresses_per_peer = 8;
  std::size_t max_address_peers = 1024;
  // A connection without any stream for this long is closed.
  std::chrono::milliseconds idle_connection_timeout{3'600'000};
  std::chrono::milliseconds identify_timeout{10'000};
  // Events waiting for `next_event`; producers wait for room beyond this.
  std::size_t event_capacity = 256;
};

namespace detail {
struct PendingResponse;
class HostImpl;
}  // namespace detail

// Answers one inbound request. Dropping it unanswered abandons the request (the stream is reset).
class ResponseChannel {
 public:
  ResponseChannel() = default;
  explicit ResponseChannel(std::shared_ptr<detail::PendingResponse> state) : state_(std::move(state)) {}
  ResponseChannel(ResponseChannel&&) noexcept = default;
  ResponseChannel& operator=(ResponseChannel&&) noexcept;
  ResponseChannel(const ResponseChannel&) = delete;
  ResponseChannel& operator=(const ResponseChannel&) = delete;
  ~ResponseChannel();

  // False when the request is gone (timed out, stream reset) or was answered already.
  bool send(bool accepted);

 private:
  std::shared_ptr<detail::PendingResponse> state_;
};

struct ConnectionEstablished {
  PeerId peer;
  ConnectionId connection;
  Multiaddr remote_address;
  bool outbound;
};
struct ConnectionClosed {
  PeerId peer;
  ConnectionId connection;
  std::string cause;
};
struct NewListenAddr {
  Multiaddr address;
};
// A listen address that went away (its interface address was removed).
struct ExpiredListenAddr {
  Multiaddr address;
};
struct OutgoingConnectionError {
  std::optional<PeerId> peer;
  Multiaddr address;
  std::string error;
};
struct IdentifyReceived {
  PeerId peer;
  ConnectionId connection;
  IdentifyInfo info;
};
struct InboundRequest {
  PeerId peer;
  ConnectionId connection;
  RequestId request;
  std::vector<uint8_t> data;
  ResponseChannel channel;
};
struct ResponseReceived {
  PeerId peer;
  RequestId request;
  bool accepted;
};
struct OutboundFailure {
  PeerId peer;
  RequestId request;
  std::string error;
};
struct InboundFailure {
  PeerId peer;
  ConnectionId connection;
  std::string error;
};

// Serves one inbound stream of a protocol registered with `set_stream_handler`: the stream is
// negotiated (bytes after the negotiation stay in it); `peer` is the authenticated remote peer.
// Bytes the handler takes out of the stream and keeps are leased from `budget`: the connection's
// inbound budget, inside the one of all connections, shared with inbound requests.
using StreamHandler = std::function<asio::awaitable<void>(QuicStream stream, PeerId peer, ByteBudget budget)>;

using HostEvent = std::variant<ConnectionEstablished, ConnectionClosed, NewListenAddr, OutgoingConnectionError,
                               IdentifyReceived, InboundRequest, ResponseReceived, OutboundFailure, InboundFailure,
                               ExpiredListenAddr>;

class Host {
 public:
  static std::expected<std::shared_ptr<Host>, TransportError> create(asio::any_io_executor ex, const Keypair& key,
                                                                     HostConfig config);
  ~Host();

  const PeerId& local_peer_id() const;
  // The strand everything of this host runs on.
  asio::any_io_executor executor() const;
  const HostConfig& config() const;

  // Listens on an /ip4|ip6/…/udp/…/quic-v1 address; the addresses actually listened on arrive as
  // NewListenAddr with the real port. An unspecified address stands for one address per
  // interface address of its family, followed as interfaces change: an address that goes is
  // reported as ExpiredListenAddr.
  std::expected<void, TransportError> listen(const Multiaddr& address);
  std::vector<Multiaddr> listen_addresses() const;

  // Remembers an address under which `peer` can be reached (used when a request needs a
  // connection). The table is bounded (HostConfig).
  void add_address(const PeerId& peer, const Multiaddr& address);
  std::vector<Multiaddr> addresses_of(const PeerId& peer) const;
  std::size_t address_peer_count() const;
  // Starts a dial; the outcome arrives as ConnectionEstablished or OutgoingConnectionError
  // (also for addresses no transport here can reach, such as TCP). Refused at once only after
  // shutdown.
  std::expected<void, TransportError> dial(const Multiaddr& address);
  // Dials and waits for the authenticated connection.
  asio::awaitable<std::expected<ConnectionId, TransportError>> connect(Multiaddr address);
  // A dial of this peer (or of this address) is under way.
  bool is_dialing(const PeerId& peer) const;
  bool is_dialing(const Multiaddr& address) const;

  // Sends a request (connecting first when needed); the outcome arrives as ResponseReceived or
  // OutboundFailure.
  RequestId send_request(const PeerId& peer, std::vector<uint8_t> data);
  // The same, awaited directly (no event).
  asio::awaitable<std::expected<bool, std::string>> request(PeerId peer, std::vector<uint8_t> data);

  // Serves `protocol` on inbound streams with `handler` (replacing an earlier one); identify
  // lists every served protocol.
  void set_stream_handler(std::string protocol, StreamHandler handler);
  void remove_stream_handler(const std::string& protocol);
  // Opens a stream to `peer` (connecting first when needed) and negotiates `protocol` on it.
  asio::awaitable<std::expected<QuicStream, std::string>> open_stream(PeerId peer, std::string protocol);

  // The next event; nullopt once the host is shut down and no event is left.
  asio::awaitable<std::optional<HostEvent>> next_event();

  bool is_connected(const PeerId& peer) const;
  std::size_t connection_count() const;
  std::size_t connection_count(const PeerId& peer) const;
  // Open connections whose remote end is at `address`.
  std::size_t connection_count(const asio::ip::address& address) const;
  void close_connections(const PeerId& peer);
  void close_connection(ConnectionId id);
  void shutdown();

 private:
  explicit Host(std::shared_ptr<detail::HostImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::HostImpl> impl_;
};

}  // namespace zolv_p2p
