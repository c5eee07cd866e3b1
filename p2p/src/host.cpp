/*
 * Runs a peer-to-peer host over QUIC: it accepts and dials connections, serves protocols on their
 * streams and reports what happens as events. Host is the public handle; HostImpl holds the state,
 * which has no lock and relies on running on one strand. Inbound and dialed connections both pass
 * through add_connection, which applies the limits and starts four tasks per connection: accepting
 * streams, watching for the close, closing when idle, and identify. Tasks keep HostImpl alive
 * through a shared pointer, so it is shutdown that has to end their work.
 */
#include "zolv_p2p/host.hpp"

#include <deque>
#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "log.hpp"
#include "event_queue.hpp"
#include <zolv_runtime/signal.hpp>
#include "stream_io.hpp"
#include "zolv_p2p/if_watcher.hpp"
#include "zolv_p2p/varint.hpp"

namespace zolv_p2p {
namespace detail {

// One admitted connection. The tasks and streams working on it share the entry, so it outlives its
// removal from HostImpl::conns.
struct ConnEntry {
  ConnEntry(ConnectionId i, std::shared_ptr<QuicConnection> c, size_t budget, ByteBudget shared)
      : id(i), conn(std::move(c)), inbound_budget(budget, std::move(shared)) {}
  ConnectionId id;
  std::shared_ptr<QuicConnection> conn;
  // Nested in the host-wide budget: a request's bytes count against this connection's share and
  // against the total of all connections.
  ByteBudget inbound_budget;
  size_t handler_active = 0;  // inbound streams served by handlers the host bounds
  size_t served = 0;          // inbound streams served by any handler
};

// Counts a dial as under way for as long as it lives, so callers can tell a second dial is not
// needed.
class DialMark {
 public:
  DialMark(HostImpl& h, const Multiaddr& a);
  // Takes the host pointer away from the source, whose destructor then does nothing; a moved mark
  // is thus still uncounted exactly once.
  DialMark(DialMark&& o) noexcept : h_(std::exchange(o.h_, nullptr)), peer_(std::move(o.peer_)), addr_(std::move(o.addr_)) {}
  DialMark(const DialMark&) = delete;
  DialMark& operator=(const DialMark&) = delete;
  DialMark& operator=(DialMark&&) = delete;
  ~DialMark();

 private:
  std::shared_ptr<HostImpl> h_;
  std::optional<PeerId> peer_;
  std::string addr_;
};

// A dial to one peer that several callers of connect_peer wait for. The dialing caller sets
// finished and error before it notifies, so a woken waiter reads the final result; no error means
// that a connection was made.
struct PendingDial {
  explicit PendingDial(const asio::any_io_executor& ex) : done(ex) {}
  bool finished = false;
  std::optional<std::string> error;
  zolv_runtime::Signal done;
};

class HostImpl : public std::enable_shared_from_this<HostImpl> {
 public:
  // Members are initialised in the order they are declared, not in the order listed here. The
  // event queue reads executor and config, so both must stay declared before it.
  HostImpl(asio::any_io_executor ex, HostConfig cfg, const Keypair& key)
      : executor(std::move(ex)),
        config(std::move(cfg)),
        public_key(key.public_key()),
        inbound_budget(config.total_inbound_request_budget),
        events(executor, config.event_capacity) {}

  asio::any_io_executor executor;  // the strand below
  // The same strand as executor, kept with its concrete type because on_strand needs
  // running_in_this_thread. It is empty until Host::create sets it.
  std::optional<asio::strand<asio::any_io_executor>> strand;
  HostConfig config;
  PublicKey public_key;
  std::shared_ptr<QuicEndpoint> endpoint;
  std::vector<Multiaddr> listen_addrs;
  // Ordered by id, which make_room relies on. An entry stays until watch has seen the connection
  // close, so loops that want open connections must test closed() themselves.
  std::map<ConnectionId, std::shared_ptr<ConnEntry>> conns;
  struct KnownAddresses {
    std::deque<Multiaddr> list;  // oldest first
    uint64_t added = 0;          // when the peer last got an address
  };
  std::map<PeerId, KnownAddresses> addresses;
  // Counts calls of add_address that stored something; it orders peers by their latest address
  // without reading a clock.
  uint64_t address_clock = 0;
  // At most one entry per peer, for the whole of a connect_peer run over that peer's addresses.
  std::map<PeerId, std::shared_ptr<PendingDial>> dials;
  // Dials under way (by any path), counted by peer where it is known and by address.
  std::map<PeerId, std::size_t> dialing_peers;
  std::map<std::string, std::size_t> dialing_addrs;  // address text without /p2p/
  ByteBudget inbound_budget;  // inbound request bytes of all connections together
  std::vector<std::shared_ptr<InterfaceWatcher>> watchers;
  // Further protocols served on inbound streams, and the order they were first set in.
  struct Served {
    ConnectionStreamHandler handler;
    bool host_bounded;  // counted against max_inbound_handler_streams
  };
  std::map<std::string, Served> handlers;
  std::vector<std::string> handler_order;
  std::vector<std::function<void(ConnectionId, const std::string&)>> close_observers;
  // Incremented before use, so the first connection gets id 1 and ids rise in order of admission.
  ConnectionId next_conn = 0;
  bool stopped = false;

  EventQueue<HostEvent> events;

  const PeerId& local() const { return endpoint->local_peer(); }
  bool on_strand() const { return strand && strand->running_in_this_thread(); }

  // The list offered in negotiation and sent in identify. The host answers identify itself, so its
  // name comes first and is skipped among the handlers to avoid listing it twice.
  std::vector<std::string> protocols() const {
    std::vector<std::string> p{std::string(kIdentifyProtocol)};
    for (const auto& name : handler_order)
      if (name != kIdentifyProtocol) p.push_back(name);
    return p;
  }

  asio::awaitable<void> emit(HostEvent ev) { co_await events.push(std::move(ev)); }
  // For callers that are not coroutines and cannot wait for room in the queue. The spawned task
  // holds the event and the host until the queue takes the event or is closed.
  void emit_detached(HostEvent ev) {
    asio::co_spawn(executor, [self = shared_from_this(), ev = std::move(ev)]() mutable -> asio::awaitable<void> {
      co_await self->emit(std::move(ev));
    }, asio::detached);
  }

  // With several open connections to the peer, the one with the lowest id, the oldest, is
  // returned.
  std::shared_ptr<ConnEntry> connection_to(const PeerId& peer) const {
    for (auto& [id, e] : conns)
      if (!e->conn->closed() && e->conn->remote_peer() == peer) return e;
    return nullptr;
  }
  std::size_t open_connections() const {
    std::size_t n = 0;
    for (auto& [id, e] : conns)
      if (!e->conn->closed()) ++n;
    return n;
  }
  std::size_t connections_from(const asio::ip::address& address) const {
    std::size_t n = 0;
    for (auto& [id, e] : conns)
      if (!e->conn->closed() && e->conn->remote_endpoint().address() == address) ++n;
    return n;
  }
  // Closes one unprotected connection (from `address` when given) for a protected peer: the
  // newest one from the address holding the most connections, where an attacker's keys gather.
  // Nothing to close: the protected peer is let in beyond the bound (there are few of them).
  void make_room(const asio::ip::address* address) {
    // Suppose address A holds connections 1 and 4, and B holds 2 and 3, none protected. Each share
    // is 2, so every step replaces the victim and connection 4 is closed. If B also held 5, its
    // share of 3 would win and 5 would go.
    std::shared_ptr<ConnEntry> victim;
    std::size_t victim_share = 0;
    for (auto& [id, e] : conns) {
      if (e->conn->closed()) continue;
      const auto at = e->conn->remote_endpoint().address();
      if (address != nullptr && at != *address) continue;
      // An empty is_protected means that no peer is protected, so each open connection can be
      // chosen.
      if (config.is_protected && config.is_protected(e->conn->remote_peer())) continue;
      const std::size_t share = connections_from(at);
      if (!victim || share >= victim_share) {  // ids only grow: a tie goes to the newer
        victim = e;
        victim_share = share;
      }
    }
    if (!victim) return;
    logging::logger(logging::kP2pSwarm)->debug("connection with {} closed to make room for a protected peer", victim->conn->remote_peer());
    victim->conn->close(0, "closed to make room for a protected peer");
  }
  std::size_t connections_to(const PeerId& peer) const {
    std::size_t n = 0;
    for (auto& [id, e] : conns)
      if (!e->conn->closed() && e->conn->remote_peer() == peer) ++n;
    return n;
  }

  void add_address(const PeerId& peer, const Multiaddr& address);
  void add_listen_address(const Multiaddr& a);
  void remove_listen_address(const Multiaddr& a);
  asio::awaitable<void> follow_interfaces(std::shared_ptr<InterfaceWatcher> watcher, bool v6, uint16_t port);

  void add_connection(std::shared_ptr<QuicConnection> c);
  asio::awaitable<void> accept_loop(std::shared_ptr<ConnEntry> e);
  asio::awaitable<void> watch(std::shared_ptr<ConnEntry> e);
  asio::awaitable<void> idle_watch(std::shared_ptr<ConnEntry> e);
  asio::awaitable<void> identify_peer(std::shared_ptr<ConnEntry> e);
  asio::awaitable<void> serve_stream(std::shared_ptr<ConnEntry> e, std::shared_ptr<QuicStream> s);
  asio::awaitable<std::expected<std::shared_ptr<ConnEntry>, std::string>> connect_peer(PeerId peer);
  asio::awaitable<std::expected<std::shared_ptr<ConnEntry>, TransportError>> dial_address(Multiaddr a);
  asio::awaitable<std::expected<QuicStream, TransportError>> do_open_stream(PeerId peer, std::string protocol);
  IdentifyInfo own_identify(const QuicConnection& c) const;
  asio::awaitable<std::expected<ConnectionId, TransportError>> connect_address(Multiaddr address);
  asio::awaitable<std::expected<ConnectionId, TransportError>> connect_peer_id(PeerId peer);
  asio::awaitable<std::expected<QuicStream, TransportError>> open_raw_stream(ConnectionId id);
  void set_handler(std::string protocol, ConnectionStreamHandler handler, bool host_bounded);
  asio::awaitable<std::optional<HostEvent>> take_event();
};

// Admits a connection or closes it at once. There is no co_await between the checks and the
// insertion, so no other task on the strand can add a connection in between and break the limits.
void HostImpl::add_connection(std::shared_ptr<QuicConnection> c) {
  if (stopped) {
    c->close(0, "host shut down");
    return;
  }
  // Every connection may hold buffers and request budget: a peer gets a few, an address a few
  // more, and all peers together a bounded number.
  const PeerId remote = c->remote_peer();
  // This limit comes before the protection test, so it binds protected peers too.
  if (connections_to(remote) >= config.max_connections_per_peer) {
    logging::logger(logging::kP2pSwarm)->debug("connection with {} closed: too many connections to this peer", remote);
    c->close(0, "too many connections to this peer");
    return;
  }
  const bool kept = config.is_protected && config.is_protected(remote);
  const auto from = c->remote_endpoint().address();
  // For a limit of 8, the ninth connection from an address is refused, unless its peer is
  // protected: then make_room looks for an unprotected one from that same address to close.
  if (connections_from(from) >= config.max_connections_per_address) {
    if (!kept) {
      logging::logger(logging::kP2pSwarm)->debug("connection with {} closed: too many connections from its address", remote);
      c->close(0, "too many connections from this address");
      return;
    }
    make_room(&from);
  }
  // Counted afresh after the address step, since make_room may just have closed a connection and
  // freed a place in the total as well.
  if (open_connections() >= config.max_connections) {
    if (!kept) {
      logging::logger(logging::kP2pSwarm)->debug("connection with {} closed: too many connections", remote);
      c->close(0, "too many connections");
      return;
    }
    make_room(nullptr);
  }
  auto e = std::make_shared<ConnEntry>(++next_conn, c, config.inbound_request_budget, inbound_budget);
  conns[e->id] = e;
  // Spawned ahead of the four tasks, so the report of the new connection starts before any of them
  // can report a close or an identify result.
  emit_detached(ConnectionEstablished{c->remote_peer(), e->id, Multiaddr::quic_v1(c->remote_endpoint()), c->outbound()});
  asio::co_spawn(executor, accept_loop(e), asio::detached);
  asio::co_spawn(executor, watch(e), asio::detached);
  asio::co_spawn(executor, idle_watch(e), asio::detached);
  asio::co_spawn(executor, identify_peer(e), asio::detached);
}

asio::awaitable<void> HostImpl::watch(std::shared_ptr<ConnEntry> e) {
  auto self = shared_from_this();
  co_await e->conn->wait_closed();
  // The entry goes first, so an observer that asks has_connection for this id already gets false.
  // Observers run before the event is queued, because emit may wait a long time for the taker to
  // make room.
  conns.erase(e->id);
  // Loops over a copy, so an observer may register another one without invalidating the iteration.
  for (const auto& observer : std::vector(close_observers)) observer(e->id, e->conn->close_reason());
  {
    HostEvent ev = ConnectionClosed{e->conn->remote_peer(), e->id, e->conn->close_reason()};
    co_await emit(std::move(ev));
  }
}

// Closes the connection once no stream has been seen on it for the configured time. It polls
// instead of being told of each stream, so the close may come up to about one step late.
asio::awaitable<void> HostImpl::idle_watch(std::shared_ptr<ConnEntry> e) {
  auto self = shared_from_this();
  asio::steady_timer timer(executor);
  auto idle_since = std::chrono::steady_clock::now();
  const auto limit = config.idle_connection_timeout;
  // A limit of 25 s gives steps of 10 s: an unused connection is checked at about 10, 20 and 30 s
  // and closed at the third check. A limit of 3 s is its own step.
  const auto step = std::min<std::chrono::milliseconds>(limit, std::chrono::seconds(10));
  while (!e->conn->closed()) {
    timer.expires_after(step);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // A running handler counts as use, even if the connection reports no open stream at that
    // moment. Streams that open and end between two checks go unnoticed.
    if (e->conn->open_streams() > 0 || e->served > 0) {
      idle_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - idle_since >= limit) {
      e->conn->close(0, "idle connection closed");
    }
  }
}

// Each stream gets its own task, so a slow negotiation or handler does not hold up the next
// stream. The loop ends when accept_stream returns an error.
asio::awaitable<void> HostImpl::accept_loop(std::shared_ptr<ConnEntry> e) {
  auto self = shared_from_this();
  for (;;) {
    auto s = co_await e->conn->accept_stream();
    if (!s) co_return;
    asio::co_spawn(executor, serve_stream(e, std::make_shared<QuicStream>(std::move(*s))), asio::detached);
  }
}

IdentifyInfo HostImpl::own_identify(const QuicConnection& c) const {
  IdentifyInfo info;
  info.public_key = public_key.to_protobuf();
  info.listen_addrs = listen_addrs;
  info.protocols = protocols();
  // The peer's address as seen from here, which tells the peer how it appears to others.
  info.observed_addr = Multiaddr::quic_v1(c.remote_endpoint());
  info.protocol_version = config.protocol_version;
  info.agent_version = config.agent_version;
  return info;
}

// Takes one inbound stream from negotiation to its handler. Identify is answered here, before the
// handler lookup, so a handler set under that name is not reached.
asio::awaitable<void> HostImpl::serve_stream(std::shared_ptr<ConnEntry> e, std::shared_ptr<QuicStream> s) {
  auto self = shared_from_this();
  std::string protocol;
  {
    // The block ends the negotiation deadline before the stream is served; a handler may run for
    // longer than negotiation_timeout.
    StreamDeadline guard(executor, config.negotiation_timeout, s);
    auto agreed = co_await select_inbound(*s, protocols());
    // Dropping the stream abandons it, but answers queued before an end of stream still go
    // out (a dialer that wrote its request behind a refused proposal hears the "na").
    if (!agreed) co_return;
    protocol = *agreed;
  }
  if (protocol == kIdentifyProtocol) {
    // One deadline covers both writing the message and waiting for the peer to close, so a peer
    // that never closes cannot keep this task waiting beyond it.
    StreamDeadline guard(executor, config.identify_timeout, s);
    auto frame = encode_identify_frame(own_identify(*e->conn));
    if (co_await s->write(frame)) co_return;
    s->close_write();
    co_await read_to_end(*s, 0);  // the peer closes its side once it has read the message
    co_return;
  }
  // The strand could run other tasks during the negotiation, hence the new lookup. From here to
  // the copy of the handler nothing suspends, so the iterator stays valid.
  auto h = handlers.find(protocol);
  if (h == handlers.end()) {  // removed while the stream negotiated
    s->reset(0);
    co_return;
  }
  PeerId peer = e->conn->remote_peer();
  const bool bounded = h->second.host_bounded;
  // The count is per connection: with a limit of 32, the 33rd concurrent bounded stream is reset
  // while another connection can still open its own 32.
  if (bounded && e->handler_active >= config.max_inbound_handler_streams) {
    logging::logger(logging::kP2pSwarm)->debug("{} stream from {} reset: too many concurrent streams", protocol, peer);
    s->reset(0);
    co_return;
  }
  if (bounded) ++e->handler_active;
  ++e->served;
  // Undoes both counts however the coroutine ends, also when the handler throws. It keeps its own
  // copy of bounded because the handler's registration may have changed by then.
  struct Release {
    ConnEntry& e;
    bool bounded;
    ~Release() {
      if (bounded) --e.handler_active;
      --e.served;
    }
  } release{*e, bounded};
  // A copy, so the handler object outlives its coroutine even if it is replaced meanwhile.
  ConnectionStreamHandler handler = h->second.handler;
  InboundStreamInfo info{std::move(peer), e->id, e->inbound_budget};
  co_await handler(std::move(*s), std::move(info));
}

// Asks the peer for its identify message once per connection. A failure is logged and the
// connection stays up; only a message that passes the key check becomes an event.
asio::awaitable<void> HostImpl::identify_peer(std::shared_ptr<ConnEntry> e) {
  auto self = shared_from_this();
  auto opened = co_await e->conn->open_stream();
  if (!opened) co_return;
  auto s = std::make_shared<QuicStream>(std::move(*opened));
  StreamDeadline guard(executor, config.identify_timeout, s);
  const std::string protocol(kIdentifyProtocol);
  if (auto r = co_await select_outbound(*s, protocol); !r) {
    logging::logger(logging::kP2pSwarm)->debug("identify with {} failed: {}", e->conn->remote_peer(), r.error());
    co_return;
  }
  // There is nothing to send after the negotiation; closing our side lets the peer see the end of
  // our data.
  s->close_write();
  // The limit leaves room for the longest message plus its length prefix of up to 9 bytes.
  auto bytes = co_await read_to_end(*s, kMaxIdentifyMessage + kMaxVarintBytes);
  if (!bytes) {
    logging::logger(logging::kP2pSwarm)->debug("identify with {} failed: {}", e->conn->remote_peer(), bytes.error());
    co_return;
  }
  size_t used = 0;
  auto info = decode_identify_frame(*bytes, &used);
  if (!info || !*info) {
    logging::logger(logging::kP2pSwarm)->debug("identify from {} unreadable", e->conn->remote_peer());
    co_return;
  }
  // The key in the message must match the peer of this connection, so that a peer cannot report
  // addresses and protocols under another one's identity.
  if (auto key = check_identify_key(**info, e->conn->remote_peer()); !key) {
    logging::logger(logging::kP2pSwarm)->warn("identify from {} refused: {}", e->conn->remote_peer(), key.error().message);
    co_return;
  }
  {
    HostEvent ev = IdentifyReceived{e->conn->remote_peer(), e->id, std::move(**info)};
    co_await emit(std::move(ev));
  }
}

// Dials one address, whether or not the peer is already connected; connect_peer is the path that
// reuses connections.
asio::awaitable<std::expected<std::shared_ptr<ConnEntry>, TransportError>> HostImpl::dial_address(Multiaddr a) {
  auto self = shared_from_this();
  auto to = a.quic_v1_endpoint();
  if (!to) co_return std::unexpected(TransportError{"unsupported address: " + a.to_string()});
  const std::optional<PeerId> peer = a.peer_id();
  // Counts the dial until this coroutine ends, so by the time the mark goes, a successful dial
  // already has its entry in conns.
  DialMark dialing(*this, a);
  auto c = co_await endpoint->dial(*to, peer);
  if (!c) co_return std::unexpected(c.error());
  add_connection(*c);
  // add_connection returns nothing, so the outcome is read from the map. If a limit or a shutdown
  // refused the connection, no entry holds this pointer and the caller gets an error.
  for (auto& [id, e] : conns)
    if (e->conn == *c) co_return e;
  co_return std::unexpected(TransportError{"connection closed"});
}

// Returns an open connection to the peer, or dials its known addresses one after another. Callers
// that arrive during such a dial wait for its result instead of starting a second one.
asio::awaitable<std::expected<std::shared_ptr<ConnEntry>, std::string>> HostImpl::connect_peer(PeerId peer) {
  auto self = shared_from_this();
  for (;;) {
    if (auto e = connection_to(peer)) co_return e;
    if (stopped) co_return std::unexpected(std::string("host shut down"));
    auto it = dials.find(peer);
    if (it == dials.end()) break;
    // The shared pointer keeps the record alive for the waiter, since the dialing caller erases it
    // from dials before the waiter runs again.
    auto pending = it->second;
    while (!pending->finished) co_await pending->done.wait();
    // After a success the loop starts over and looks the connection up. If it has closed in the
    // meantime, this caller goes on to dial by itself.
    if (pending->error) co_return std::unexpected(*pending->error);
  }
  // Nothing suspends between the failed lookup and this insertion, so two callers cannot both
  // become the dialer.
  auto pending = std::make_shared<PendingDial>(executor);
  dials[peer] = pending;
  std::string error = "no known address for peer";
  // A copy of the addresses, because add_address may change or evict the peer's list while a dial
  // is awaited.
  std::vector<Multiaddr> candidates;
  if (auto known = addresses.find(peer); known != addresses.end())
    for (auto i = known->second.list.rbegin(); i != known->second.list.rend(); ++i)  // newest first
      candidates.push_back(i->with_peer_id(peer));
  std::shared_ptr<ConnEntry> found;
  for (auto& a : candidates) {
    auto r = co_await dial_address(a);
    if (r) {
      found = *r;
      break;
    }
    // Later failures overwrite earlier ones: with three dead addresses, the caller and those
    // waiting get the error of the third, the oldest address.
    error = r.error().message;
  }
  pending->finished = true;
  if (!found) pending->error = error;
  dials.erase(peer);
  pending->done.notify();
  if (!found) co_return std::unexpected(error);
  co_return found;
}

asio::awaitable<std::expected<QuicStream, TransportError>> HostImpl::do_open_stream(PeerId peer, std::string protocol) {
  auto self = shared_from_this();
  // The time runs from before the connect: with a timeout of 10 s and a dial that took 4 s, about
  // 6 s are left for the negotiation.
  const auto deadline = std::chrono::steady_clock::now() + config.negotiation_timeout;
  auto e = co_await connect_peer(peer);
  if (!e) co_return std::unexpected(TransportError{e.error()});
  auto opened = co_await (*e)->conn->open_stream();
  if (!opened) co_return std::unexpected(TransportError{"cannot open stream: " + opened.error().message});
  auto s = std::make_shared<QuicStream>(std::move(*opened));
  {
    // The guard shares the stream and must be gone before the stream is moved out to the caller
    // below.
    StreamDeadline guard(executor, time_left(deadline), s);
    auto r = co_await select_outbound(*s, protocol);
    // A fired guard makes the negotiation fail with some stream error, so the timeout is reported
    // in its place.
    if (!r) co_return std::unexpected(TransportError{guard.fired() ? std::string("protocol negotiation timed out") : r.error()});
  }
  co_return std::move(*s);
}

asio::awaitable<std::expected<ConnectionId, TransportError>> HostImpl::connect_address(Multiaddr address) {
  auto self = shared_from_this();
  auto r = co_await dial_address(address);
  if (!r) co_return std::unexpected(r.error());
  co_return (*r)->id;
}

asio::awaitable<std::expected<ConnectionId, TransportError>> HostImpl::connect_peer_id(PeerId peer) {
  auto self = shared_from_this();
  auto e = co_await connect_peer(peer);
  if (!e) co_return std::unexpected(TransportError{e.error()});
  co_return (*e)->id;
}

asio::awaitable<std::expected<QuicStream, TransportError>> HostImpl::open_raw_stream(ConnectionId id) {
  auto self = shared_from_this();
  auto it = conns.find(id);
  if (it == conns.end()) co_return std::unexpected(TransportError{"connection closed"});
  // Holds the entry across the wait below; watch may erase it from conns meanwhile, which would
  // leave the iterator dangling.
  auto entry = it->second;
  if (entry->conn->closed()) co_return std::unexpected(TransportError{"connection closed: " + entry->conn->close_reason()});
  auto opened = co_await entry->conn->open_stream();
  if (!opened) co_return std::unexpected(TransportError{"cannot open stream: " + opened.error().message});
  co_return std::move(*opened);
}

// Setting a protocol again replaces its handler but keeps its place in the order offered.
void HostImpl::set_handler(std::string protocol, ConnectionStreamHandler handler, bool host_bounded) {
  if (std::find(handler_order.begin(), handler_order.end(), protocol) == handler_order.end())
    handler_order.push_back(protocol);
  handlers[std::move(protocol)] = Served{std::move(handler), host_bounded};
}

asio::awaitable<std::optional<HostEvent>> HostImpl::take_event() {
  auto self = shared_from_this();
  co_return co_await events.take();
}

// Strips the peer id from the address text, so a dial to an address is found whether or not the
// question names the peer.
DialMark::DialMark(HostImpl& h, const Multiaddr& a)
    : h_(h.shared_from_this()), peer_(a.peer_id()), addr_(a.without_peer_id().to_string()) {
  // These are counts, not flags, because marks overlap: Host::dial holds one and dial_address adds
  // another for the same dial. The address then reads 2, and it stops being listed when the last
  // mark goes.
  if (peer_) ++h_->dialing_peers[*peer_];
  ++h_->dialing_addrs[addr_];
}

DialMark::~DialMark() {
  if (!h_) return;
  if (peer_ && --h_->dialing_peers[*peer_] == 0) h_->dialing_peers.erase(*peer_);
  if (--h_->dialing_addrs[addr_] == 0) h_->dialing_addrs.erase(addr_);
}

// Remembers an address for later dials by connect_peer, within limits on peers and on addresses
// per peer. It is stored without the peer id, so both spellings of one address count as the same.
void HostImpl::add_address(const PeerId& peer, const Multiaddr& address) {
  if (peer == local()) return;
  auto plain = address.without_peer_id();
  auto it = addresses.find(peer);
  if (it == addresses.end()) {
    if (addresses.size() >= config.max_address_peers) {
      // Make room: the peer that least recently got an address, among those not connected.
      auto victim = addresses.end();
      for (auto i = addresses.begin(); i != addresses.end(); ++i)
        if ((victim == addresses.end() || i->second.added < victim->second.added) && !connection_to(i->first))
          victim = i;
      if (victim == addresses.end()) return;  // every known peer is connected: keep them
      // Dropping the victim forgets all its addresses; a later connect_peer to it fails until it
      // gets a new one.
      addresses.erase(victim);
    }
    it = addresses.emplace(peer, KnownAddresses{}).first;
  }
  auto& known = it->second;
  known.added = ++address_clock;
  for (auto i = known.list.begin(); i != known.list.end(); ++i) {
    if (*i == plain) {
      known.list.erase(i);  // seen again: now the newest
      break;
    }
  }
  // The newest goes to the back. With room for two, a list of A, B becomes B, A when A is seen
  // again, and A, C once C arrives.
  known.list.push_back(std::move(plain));
  while (known.list.size() > config.max_addresses_per_peer) known.list.pop_front();
}

void HostImpl::add_listen_address(const Multiaddr& a) {
  for (auto& have : listen_addrs)
    if (have == a) return;
  listen_addrs.push_back(a);
  emit_detached(NewListenAddr{a});
}

// Only an address that was really listed leads to an event, so a repeated removal stays silent.
void HostImpl::remove_listen_address(const Multiaddr& a) {
  auto it = std::find(listen_addrs.begin(), listen_addrs.end(), a);
  if (it == listen_addrs.end()) return;
  listen_addrs.erase(it);
  emit_detached(ExpiredListenAddr{a});
}

// Keeps the listen addresses in step with the interfaces after a bind to the unspecified address,
// pairing each interface address with the bound port. After an error the addresses listed so far
// remain.
asio::awaitable<void> HostImpl::follow_interfaces(std::shared_ptr<InterfaceWatcher> watcher, bool v6, uint16_t port) {
  auto self = shared_from_this();
  while (auto ev = co_await watcher->next()) {
    if (ev->kind == InterfaceEvent::Kind::Error) {
      logging::logger(logging::kP2pSwarm)->warn("listen addresses no longer follow interfaces: {}", ev->error);
      break;
    }
    const auto& ip = ev->address.address;
    if (ip.is_v6() != v6) continue;
    if (v6 && ip.to_v6().is_link_local()) continue;  // needs a scope a multiaddress cannot carry
    const Multiaddr a = Multiaddr::quic_v1(asio::ip::udp::endpoint(ip, port));
    if (ev->kind == InterfaceEvent::Kind::Up) {
      add_listen_address(a);
    } else {
      remove_listen_address(a);
    }
  }
}

// Runs once; later calls return at the first line. The flag is set first, so a connection that
// arrives during the teardown is refused by add_connection. Events already queued can still be
// taken, while later ones are dropped by the closed queue.
void HostImpl_shutdown(HostImpl& h) {
  if (h.stopped) return;
  h.stopped = true;
  for (auto& w : h.watchers) w->close();
  h.endpoint->shutdown();
  h.events.close();
}

}  // namespace detail

// ---- Host ----

std::expected<std::shared_ptr<Host>, TransportError> Host::create(asio::any_io_executor ex, const Keypair& key,
                                                                   HostConfig config) {
  // Everything of the host runs on one strand, so a thread pool never runs two of its handlers
  // at once; callers run their own code that touches the host there too (executor()).
  auto strand = asio::make_strand(ex);
  auto impl = std::make_shared<detail::HostImpl>(strand, std::move(config), key);
  // Without this, on_strand would stay false and calls made on the strand would take the detour
  // through co_spawn.
  impl->strand = strand;
  auto ep = QuicEndpoint::create(strand, key, impl->config.quic);
  if (!ep) return std::unexpected(ep.error());
  impl->endpoint = *ep;
  // The host owns the endpoint, which keeps this callback. A shared pointer in it would form a
  // cycle and neither would be freed.
  std::weak_ptr<detail::HostImpl> weak = impl;
  impl->endpoint->on_inbound([weak](std::shared_ptr<QuicConnection> c) {
    if (auto h = weak.lock()) h->add_connection(std::move(c));
  });
  return std::shared_ptr<Host>(new Host(std::move(impl)));
}

// The tasks hold HostImpl, not Host, so dropping the last Host gets here even while they run, and
// the shutdown then lets them end.
Host::~Host() { shutdown(); }

const PeerId& Host::local_peer_id() const { return impl_->local(); }
asio::any_io_executor Host::executor() const { return impl_->executor; }
const HostConfig& Host::config() const { return impl_->config; }

std::expected<void, TransportError> Host::listen(const Multiaddr& address) {
  auto at = address.quic_v1_endpoint();
  if (!at) return std::unexpected(TransportError{"unsupported listen address: " + address.to_string()});
  auto bound = impl_->endpoint->listen(*at);
  if (!bound) return std::unexpected(bound.error());
  // The list takes the endpoint actually bound, not the one asked for. An unspecified address is
  // not one a peer can dial, so it is replaced by those of the interfaces.
  if (!bound->address().is_unspecified()) {
    impl_->add_listen_address(Multiaddr::quic_v1(*bound));
    return {};
  }
  // One listen address per interface address of the family, for as long as it exists.
  auto watcher = InterfaceWatcher::create(impl_->executor);
  if (!watcher) return std::unexpected(TransportError{"cannot follow network interfaces: " + watcher.error()});
  impl_->watchers.push_back(*watcher);
  asio::co_spawn(impl_->executor, impl_->follow_interfaces(*watcher, bound->address().is_v6(), bound->port()),
                 asio::detached);
  return {};
}

std::vector<Multiaddr> Host::listen_addresses() const { return impl_->listen_addrs; }

void Host::add_address(const PeerId& peer, const Multiaddr& address) { impl_->add_address(peer, address); }

std::vector<Multiaddr> Host::addresses_of(const PeerId& peer) const {
  auto it = impl_->addresses.find(peer);
  if (it == impl_->addresses.end()) return {};
  return {it->second.list.begin(), it->second.list.end()};
}

std::size_t Host::address_peer_count() const { return impl_->addresses.size(); }

// Starts a dial and returns at once; an error here means just that the host is shut down. Success
// shows up as ConnectionEstablished, and a failed dial, or a connection refused by a limit, as
// OutgoingConnectionError.
std::expected<void, TransportError> Host::dial(const Multiaddr& address) {
  if (impl_->stopped) return std::unexpected(TransportError{"host shut down"});
  // Counted from now, not from when the task first runs.
  auto mark = std::make_shared<detail::DialMark>(*impl_, address);
  asio::co_spawn(impl_->executor, [impl = impl_, address, mark]() -> asio::awaitable<void> {
    auto r = co_await impl->dial_address(address);
    if (!r) {
      HostEvent ev = OutgoingConnectionError{address.peer_id(), address, r.error().message};
      co_await impl->emit(std::move(ev));
    }
  }, asio::detached);
  return {};
}

// The awaitable operations run on the host's strand whatever executor the caller is on. (The
// operations are named locals: GCC 12 mishandles temporaries inside co_await expressions.)
asio::awaitable<std::expected<ConnectionId, TransportError>> Host::connect(Multiaddr address) {
  // The local copy keeps the implementation alive if the Host is dropped during the wait. A caller
  // already on the strand awaits directly; any other goes through co_spawn, which runs the work on
  // the strand and resumes the caller on its own executor.
  auto impl = impl_;
  if (impl->on_strand()) co_return co_await impl->connect_address(address);
  auto op = asio::co_spawn(impl->executor, impl->connect_address(address), asio::use_awaitable);
  co_return co_await std::move(op);
}

void Host::set_stream_handler(std::string protocol, StreamHandler handler) {
  // Adapts the simpler handler form, which gets the peer and the budget but not the connection id.
  // These handlers count against max_inbound_handler_streams.
  ConnectionStreamHandler adapted = [handler = std::move(handler)](QuicStream s, InboundStreamInfo info) {
    return handler(std::move(s), std::move(info.peer), std::move(info.budget));
  };
  impl_->set_handler(std::move(protocol), std::move(adapted), true);
}

void Host::set_connection_stream_handler(std::string protocol, ConnectionStreamHandler handler) {
  // Not counted by the host, so the handler has to bound its own concurrent streams. They still
  // count as served and keep the connection from going idle.
  impl_->set_handler(std::move(protocol), std::move(handler), false);
}

void Host::remove_stream_handler(const std::string& protocol) {
  // Both containers must change together, as protocols() offers what handler_order lists. Streams
  // already with the handler run on with their copy; one still negotiating is reset by
  // serve_stream.
  impl_->handlers.erase(protocol);
  std::erase(impl_->handler_order, protocol);
}

asio::awaitable<std::expected<QuicStream, TransportError>> Host::open_stream(PeerId peer, std::string protocol) {
  auto impl = impl_;
  if (impl->on_strand()) co_return co_await impl->do_open_stream(std::move(peer), std::move(protocol));
  auto op = asio::co_spawn(impl->executor, impl->do_open_stream(std::move(peer), std::move(protocol)),
                           asio::use_awaitable);
  co_return co_await std::move(op);
}

asio::awaitable<std::expected<ConnectionId, TransportError>> Host::connect_peer(PeerId peer) {
  auto impl = impl_;
  if (impl->on_strand()) co_return co_await impl->connect_peer_id(std::move(peer));
  auto op = asio::co_spawn(impl->executor, impl->connect_peer_id(std::move(peer)), asio::use_awaitable);
  co_return co_await std::move(op);
}

// Opens a stream on exactly this connection and negotiates no protocol, unlike the overload that
// takes a peer; the caller does that itself.
asio::awaitable<std::expected<QuicStream, TransportError>> Host::open_stream(ConnectionId connection) {
  auto impl = impl_;
  if (impl->on_strand()) co_return co_await impl->open_raw_stream(connection);
  auto op = asio::co_spawn(impl->executor, impl->open_raw_stream(connection), asio::use_awaitable);
  co_return co_await std::move(op);
}

// True until watch removes the entry, which may be a little after the connection has closed.
bool Host::has_connection(ConnectionId connection) const { return impl_->conns.count(connection) > 0; }

void Host::on_connection_closed(std::function<void(ConnectionId, const std::string& cause)> observer) {
  // Observers stay registered for the life of the host, so what they capture must remain valid
  // that long. They run on the strand, inside watch.
  impl_->close_observers.push_back(std::move(observer));
}

asio::awaitable<std::optional<HostEvent>> Host::next_event() {
  auto impl = impl_;
  if (impl->on_strand()) co_return co_await impl->take_event();
  auto op = asio::co_spawn(impl->executor, impl->take_event(), asio::use_awaitable);
  co_return co_await std::move(op);
}

bool Host::is_connected(const PeerId& peer) const { return impl_->connection_to(peer) != nullptr; }
std::size_t Host::connection_count(const asio::ip::address& address) const {
  return impl_->connections_from(address);
}
// Counts entries, including a closed one that watch has yet to remove; the overloads for a peer or
// an address skip those.
std::size_t Host::connection_count() const { return impl_->conns.size(); }
std::size_t Host::connection_count(const PeerId& peer) const { return impl_->connections_to(peer); }
bool Host::is_dialing(const PeerId& peer) const {
  // Both maps are needed: dialing_peers covers direct dials to an address naming the peer, and
  // dials covers a whole connect_peer run, also between two of its addresses.
  return impl_->dialing_peers.count(peer) > 0 || impl_->dials.count(peer) > 0;
}
bool Host::is_dialing(const Multiaddr& address) const {
  // An address that names a peer counts as being dialed while any dial to that peer is under way,
  // even at a different address.
  if (auto p = address.peer_id(); p && is_dialing(*p)) return true;
  return impl_->dialing_addrs.count(address.without_peer_id().to_string()) > 0;
}

void Host::close_connections(const PeerId& peer) {
  // Works on a copy of the map, so entries removed from conns while the loop runs cannot disturb
  // it.
  for (auto& [id, e] : std::map(impl_->conns))
    if (e->conn->remote_peer() == peer) e->conn->close(0, "closed locally");
}

void Host::close_connection(ConnectionId id) {
  auto it = impl_->conns.find(id);
  if (it != impl_->conns.end()) it->second->conn->close(0, "closed locally");
}

void Host::shutdown() { detail::HostImpl_shutdown(*impl_); }

}  // namespace zolv_p2p
