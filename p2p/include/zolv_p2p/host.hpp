#pragma once
// The node's side of the stack, a connection manager: QUIC connections to peers (bounded, with an
// address table to dial from), multistream-select on every stream and identify on every
// connection. Further protocols are behaviours on its streams: they serve a protocol with
// `set_stream_handler` and open streams with `open_stream` (Kademlia, request-response).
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

namespace zolv_p2p {

using ConnectionId = uint64_t;

struct HostConfig {
  QuicConfig quic;
  std::string protocol_version = "/zolv/1.0.0";
  std::string agent_version = "zolv-desktop/0.1.0";
  // A stream must agree on its protocol within this: an inbound one, and one opened by
  // `open_stream(peer, protocol)` (connecting included).
  std::chrono::milliseconds negotiation_timeout{30'000};
  // Inbound streams of further protocols (Kademlia) a connection may have served at once; one
  // beyond it is reset. A peer's table queries keep a few requests each in flight (three for
  // ours), so this leaves room for ten queries at once from one peer.
  std::size_t max_inbound_handler_streams = 32;
  // Bytes of inbound requests a connection may hold at once (read or announced, not yet answered),
  // shared by the handlers of its streams.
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
class HostImpl;
}  // namespace detail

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
// Serves one inbound stream of a protocol registered with `set_stream_handler`: the stream is
// negotiated (bytes after the negotiation stay in it); `peer` is the authenticated remote peer.
// Bytes the handler takes out of the stream and keeps are leased from `budget`: the connection's
// inbound budget, inside the one of all connections, shared with inbound requests.
using StreamHandler = std::function<asio::awaitable<void>(QuicStream stream, PeerId peer, ByteBudget budget)>;

// What a handler set with `set_connection_stream_handler` learns with each inbound stream.
struct InboundStreamInfo {
  PeerId peer;
  ConnectionId connection;
  ByteBudget budget;  // as for StreamHandler
};
using ConnectionStreamHandler = std::function<asio::awaitable<void>(QuicStream stream, InboundStreamInfo info)>;

using HostEvent = std::variant<ConnectionEstablished, ConnectionClosed, NewListenAddr, OutgoingConnectionError,
                               IdentifyReceived, ExpiredListenAddr>;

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

  // Serves `protocol` on inbound streams with `handler` (replacing an earlier one); identify
  // lists every served protocol, in the order they were first set. The streams of these handlers
  // count against `max_inbound_handler_streams` together.
  void set_stream_handler(std::string protocol, StreamHandler handler);
  // The same for a handler that bounds its streams itself, per connection (request-response,
  // which reports a refused stream as an event): the host's bound does not apply.
  void set_connection_stream_handler(std::string protocol, ConnectionStreamHandler handler);
  void remove_stream_handler(const std::string& protocol);
  // Opens a stream to `peer` (connecting first when needed) and negotiates `protocol` on it.
  asio::awaitable<std::expected<QuicStream, TransportError>> open_stream(PeerId peer, std::string protocol);

  // For behaviours that keep state per connection: the connection streams to `peer` go on
  // (connecting first when needed), a stream opened on it, not negotiated yet, and a call for
  // every connection that closes (on the strand, with the cause).
  asio::awaitable<std::expected<ConnectionId, TransportError>> connect_peer(PeerId peer);
  asio::awaitable<std::expected<QuicStream, TransportError>> open_stream(ConnectionId connection);
  bool has_connection(ConnectionId connection) const;
  void on_connection_closed(std::function<void(ConnectionId, const std::string& cause)> observer);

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
