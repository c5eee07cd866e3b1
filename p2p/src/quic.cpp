/*
 * Carries multiplexed streams over QUIC, with ngtcp2 for the protocol, GnuTLS for the TLS
 * handshake and asio for UDP. A receive loop per socket hands datagrams to the endpoint, which
 * finds the connection by its connection id or accepts a new one. ngtcp2 then runs the callbacks,
 * which fill stream buffers and raise signals that wake waiting coroutines. Outgoing bytes wait in
 * per-stream queues until a posted flush packs them into packets. The shared state has no locks,
 * so callers must run on the endpoint's executor, a strand. Connections stay in the endpoint's
 * tables until terminate removes them.
 */
#include "zolv_p2p/quic.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <array>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include <asio/experimental/as_tuple.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include "log.hpp"

#include <zolv_crypto/clock.hpp>
#include <zolv_crypto/random.hpp>

#include <zolv_runtime/executor_target.hpp>
#include <zolv_runtime/signal.hpp>
#include "zolv_p2p/tls.hpp"

namespace zolv_p2p {
namespace detail {
namespace {

// Length of the connection ids chosen here for ourselves. Packets with a short header do not carry
// the id's length, so on_datagram has to cut it out with this same value.
constexpr size_t kCidLen = 16;
constexpr size_t kMaxPacket = 65527;
constexpr size_t kMaxUdpPayload = 16384;
// A flush that reaches this many packets posts another one and returns, so a bulk sender cannot
// keep the strand from reading acknowledgements.
constexpr size_t kPacketsPerFlush = 128;
// QUIC runs on TLS 1.3 alone and forbids its middlebox compatibility mode, hence both
// restrictions.
constexpr const char* kPriority = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";
constexpr uint64_t kCloseNoError = 0;

// ngtcp2's trace, as trace lines of the QUIC target (so the logging filter decides).
void trace_printf(void*, const char* fmt, ...) {
  std::array<char, 1024> line{};
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf returns the length the full text would have had, so a longer line is cut to 1023
  // characters when the view is built below.
  const int n = vsnprintf(line.data(), line.size(), fmt, ap);
  va_end(ap);
  if (n < 0) return;
  logging::logger(logging::kP2pQuic)->trace("{}", std::string_view(line.data(), std::min<std::size_t>(n, line.size() - 1)));
}

// Timestamps for ngtcp2 come from the steady clock, so a change of the system time cannot fire or
// stall its timers. Expiry times from ngtcp2 are on this same scale, which is why arm_timer
// compares them with this function.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// ngtcp2 counts in nanoseconds: 5 ms becomes 5,000,000. A negative duration would wrap to a huge
// value.
uint64_t to_ns(std::chrono::milliseconds d) { return static_cast<uint64_t>(d.count()) * NGTCP2_MILLISECONDS; }

// The string carries its length, so ids that contain zero bytes still make distinct map keys.
std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

}  // namespace

// A UDP socket with the address it is really bound to. Connections share it through shared_ptr,
// and on_packet passes pointers into local to ngtcp2.
struct Socket {
  explicit Socket(const asio::any_io_executor& ex) : sock(ex) {}
  asio::ip::udp::socket sock;
  asio::ip::udp::endpoint local;
};

// State of one stream, shared by the connection's map and the QuicStream handle, so buffered bytes
// stay readable after QUIC has closed the stream. The link back to the connection is weak, because
// a strong one would form a cycle with ConnImpl::streams.
struct StreamImpl {
  StreamImpl(std::weak_ptr<ConnImpl> c, int64_t sid, const asio::any_io_executor& ex)
      : conn(std::move(c)), id(sid), executor(ex), readable(ex), writable(ex) {}

  std::weak_ptr<ConnImpl> conn;
  int64_t id;
  asio::any_io_executor executor;
  zolv_runtime::Signal readable;
  zolv_runtime::Signal writable;

  // Receive side: bytes delivered by QUIC and not yet read.
  std::vector<uint8_t> rbuf;
  // Bytes of rbuf before this index have been read; it stays at or below rbuf.size().
  size_t rpos = 0;
  bool fin_received = false;
  std::error_code read_error;

  // Send side: queued bytes kept until acknowledged.
  std::deque<std::vector<uint8_t>> sbufs;
  // While the stream is open, sbuf_base <= acked <= sent <= queued. With chunks of 100 and 200
  // bytes queued, 150 sent and 120 acknowledged, the first chunk is gone, sbuf_base is 100 and
  // queued is 300.
  uint64_t sbuf_base = 0;  // stream offset of sbufs.front()[0]
  uint64_t sent = 0;       // next offset to hand to QUIC
  uint64_t queued = 0;     // end offset of queued bytes
  uint64_t acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  // Mirrors membership in ConnImpl::send_queue so that a stream is not queued twice; whoever pops
  // the stream during a flush must clear it.
  bool in_send_queue = false;
  std::error_code write_error;

  bool closed = false;  // QUIC has closed the stream
  // Set once the QuicStream handle is gone. Data arriving afterwards is dropped and its credit
  // returned at once.
  bool released = false;

  size_t unread() const { return rbuf.size() - rpos; }
  // A FIN counts as work of its own: with sent and queued both at 100, a requested FIN keeps this
  // true until it has gone out. A write error ends sending whatever is queued.
  bool has_pending_send() const { return !write_error && (sent < queued || (fin_requested && !fin_sent)); }
};

class EndpointImpl;

// One QUIC connection with its TLS session. The endpoint's conns and by_cid tables hold it
// strongly while it holds the endpoint weakly, so terminate, which clears those entries, is what
// lets it be freed.
struct ConnImpl : std::enable_shared_from_this<ConnImpl> {
  ConnImpl(std::shared_ptr<EndpointImpl> e, std::shared_ptr<Socket> s, asio::ip::udp::endpoint r, bool out);
  ~ConnImpl();

  std::weak_ptr<EndpointImpl> ep;
  std::shared_ptr<Socket> sock;
  asio::ip::udp::endpoint remote;
  bool outbound;
  asio::any_io_executor executor;

  // Null until setup has created it and freed only by the destructor, so methods that can run
  // after a failed setup test it first.
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  // What the TLS session points to: the crypto helpers reach the ngtcp2_conn through it, and
  // verify_peer_cb reaches this object.
  ngtcp2_crypto_conn_ref ref{};
  asio::steady_timer timer;
  bool write_scheduled = false;
  // The expiry the timer is currently set for, 0 when no wait is pending from an earlier arming.
  ngtcp2_tstamp armed_expiry = 0;

  std::map<int64_t, std::shared_ptr<StreamImpl>> streams;
  // Streams with bytes or a FIN to send. flush serves the front one and moves it to the back after
  // a packet.
  std::deque<std::shared_ptr<StreamImpl>> send_queue;
  std::deque<std::shared_ptr<StreamImpl>> accept_queue;
  // accept_n wakes accept_stream, credit_n wakes open_stream when the peer allows more streams,
  // and state_n reports the end of the handshake or of the connection. terminate notifies the
  // three of them so that no waiter is left behind.
  zolv_runtime::Signal accept_n;
  zolv_runtime::Signal credit_n;
  zolv_runtime::Signal state_n;

  // Receive-side flow control: bytes delivered to streams and not yet read (or dropped), and the
  // connection credit still held back for them.
  uint64_t rx_unread = 0;
  // Equals the part of rx_unread above rx_room, or 0; rx_changed keeps it so.
  uint64_t rx_withheld = 0;
  uint64_t rx_room = 0;  // unread bytes up to which credit goes back on arrival

  bool handshake_done = false;
  bool handshake_counted = false;  // counted among the endpoint's inbound handshakes in progress
  bool closed = false;
  std::string reason;
  // A specific cause recorded inside a callback. It takes the place of the library's general error
  // text when the connection is terminated.
  std::string verify_error;
  // Filled by verify_peer_cb after its checks pass. handshake_completed_cb refuses a connection
  // without it, so a connection handed to the application can dereference it.
  std::optional<PeerId> peer;
  std::optional<PeerId> expected;
  std::vector<std::string> cids;  // registered with the endpoint

  void schedule_write();
  void flush();
  void arm_timer();
  void on_timer();
  void on_packet(const asio::ip::udp::endpoint& from, std::span<const uint8_t> data);
  void fail(int liberr);
  void close_app(uint64_t code, std::string why);
  void send_close(const ngtcp2_ccerr& ccerr);
  void terminate(std::string why);
  void send_packet(const uint8_t* data, size_t len);
  std::shared_ptr<StreamImpl> add_stream(int64_t id);
  // The pointer is borrowed from the map and is good only until the stream is erased, which
  // stream_close_cb and terminate do.
  StreamImpl* find_stream(int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }
  void enqueue_send(const std::shared_ptr<StreamImpl>& s);
  void consumed(StreamImpl& s, size_t n);
  void rx_changed(uint64_t arrived, uint64_t gone);
  void handshake_over();
};

// Shared state behind QuicEndpoint: sockets, certificate and the connection tables. It must be
// owned by a shared_ptr, since receive loops and connections are built from shared_from_this().
class EndpointImpl : public std::enable_shared_from_this<EndpointImpl> {
 public:
  EndpointImpl(asio::any_io_executor ex, QuicConfig cfg, PeerId local) : executor(std::move(ex)), config(cfg), local_peer(std::move(local)) {}
  ~EndpointImpl() {
    if (priority) gnutls_priority_deinit(priority);
  }

  asio::any_io_executor executor;
  QuicConfig config;
  PeerId local_peer;
  std::shared_ptr<tls::CertifiedKey> cert;
  gnutls_priority_t priority = nullptr;
  std::vector<std::shared_ptr<Socket>> sockets;  // listening
  // Sockets bound just for dialling. They receive packets for known connections, but on_datagram
  // accepts no new ones on them.
  std::vector<std::shared_ptr<Socket>> dial_sockets;
  std::unordered_map<std::string, std::shared_ptr<ConnImpl>> by_cid;
  // Owns connections from before setup until terminate, including those still in their handshake
  // that no handle refers to.
  std::set<std::shared_ptr<ConnImpl>> conns;
  std::function<void(std::shared_ptr<QuicConnection>)> inbound;
  size_t inbound_handshakes = 0;
  bool stopped = false;

  std::expected<std::shared_ptr<Socket>, TransportError> bind(const asio::ip::udp::endpoint& at);
  void start_receiving(std::shared_ptr<Socket> s);
  void on_datagram(const std::shared_ptr<Socket>& s, const asio::ip::udp::endpoint& from,
                   std::span<const uint8_t> data);
  void accept(const std::shared_ptr<Socket>& s, const asio::ip::udp::endpoint& from, std::span<const uint8_t> data,
              const ngtcp2_pkt_hd& hd);
  std::expected<void, std::string> setup(ConnImpl& c, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                         const ngtcp2_pkt_hd* hd);
  // Routes packets carrying this id to the connection. The map copies the key before it is moved
  // into cids, the list unregister later works from; an id already in the map is taken over.
  void register_cid(ConnImpl& c, std::string key) {
    by_cid[key] = c.shared_from_this();
    c.cids.push_back(std::move(key));
  }
  // Entries are erased only while they still point to this connection, as register_cid may have
  // given the same key to another one.
  void unregister(ConnImpl& c) {
    for (auto& k : c.cids) {
      auto it = by_cid.find(k);
      if (it != by_cid.end() && it->second.get() == &c) by_cid.erase(it);
    }
    c.cids.clear();
  }
  void shutdown();
};

// ---- callbacks ----
namespace {

ConnImpl* self(void* user_data) { return static_cast<ConnImpl*>(user_data); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn; }

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

// ngtcp2 asks for further ids to offer to the peer. Each must be registered before the peer uses
// it, or on_datagram would not find the connection.
int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  auto* c = self(user_data);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (auto ep = c->ep.lock()) ep->register_cid(*c, cid_key(cid->data, cid->datalen));
  return 0;
}

// The id has been retired. It leaves both the endpoint's map and the connection's own list, so
// that unregister does not meet it again.
int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* c = self(user_data);
  auto key = cid_key(cid->data, cid->datalen);
  if (auto ep = c->ep.lock()) {
    auto it = ep->by_cid.find(key);
    if (it != ep->by_cid.end() && it->second.get() == c) ep->by_cid.erase(it);
  }
  std::erase(c->cids, key);
  return 0;
}

// Last gate before a connection counts as established. A failure returned here comes out of
// ngtcp2_conn_read_pkt, and fail then reports the text stored in verify_error.
int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  auto* c = self(user_data);
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(c->session, &alpn) != 0 ||
      std::string_view(reinterpret_cast<const char*>(alpn.data), alpn.size) != tls::kAlpn) {
    c->verify_error = "ALPN libp2p not negotiated";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (!c->peer) {
    c->verify_error = "peer not authenticated";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->handshake_done = true;
  c->handshake_over();
  c->state_n.notify();
  if (!c->outbound) {
    // Posted because this runs inside ngtcp2: the handler is free to open streams or close the
    // connection, which must not happen in the middle of reading a packet. The connection may end
    // before the post runs, hence the second look at closed.
    asio::post(c->executor, [w = c->weak_from_this()] {
      auto conn = w.lock();
      if (!conn || conn->closed) return;
      auto ep = conn->ep.lock();
      if (ep && ep->inbound) ep->inbound(std::make_shared<QuicConnection>(conn));
    });
  }
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, uint32_t flags, int64_t stream_id, uint64_t, const uint8_t* data,
                        size_t datalen, void* user_data, void*) {
  auto* c = self(user_data);
  auto* s = c->find_stream(stream_id);
  if (s == nullptr || s->released) {
    // Nobody reads this stream any more: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, stream_id, datalen);
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
  }
  // Only connection credit is settled here, in rx_changed. The stream's own window is extended
  // when the reader consumes, so a slow reader holds back just its stream. A bare FIN arrives with
  // datalen 0 and still has to wake the reader.
  s->rbuf.insert(s->rbuf.end(), data, data + datalen);
  c->rx_changed(datalen, 0);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  s->readable.notify();
  return 0;
}

// Frees sent chunks once they are wholly acknowledged; until then ngtcp2 may read them again for a
// retransmission. With chunks of 100 and 200 bytes from offset 0, an acknowledgement up to 150
// frees the first and moves sbuf_base to 100, while the second stays because it ends at 300.
int acked_cb(ngtcp2_conn*, int64_t stream_id, uint64_t offset, uint64_t datalen, void* user_data, void*) {
  auto* s = self(user_data)->find_stream(stream_id);
  if (s == nullptr) return 0;
  s->acked = std::max(s->acked, offset + datalen);
  while (!s->sbufs.empty() && s->sbuf_base + s->sbufs.front().size() <= s->acked) {
    s->sbuf_base += s->sbufs.front().size();
    s->sbufs.pop_front();
  }
  s->writable.notify();
  return 0;
}

// Called for streams the peer opens. They are held in accept_queue until accept_stream takes them,
// and data may already collect in them meanwhile.
int stream_open_cb(ngtcp2_conn*, int64_t stream_id, void* user_data) {
  auto* c = self(user_data);
  if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
  auto s = c->add_stream(stream_id);
  c->accept_queue.push_back(std::move(s));
  c->accept_n.notify();
  return 0;
}

// QUIC is done with the stream in both directions. The handle keeps the StreamImpl, so received
// bytes can still be read after it leaves the map.
int stream_close_cb(ngtcp2_conn* conn, uint32_t, int64_t stream_id, uint64_t, void* user_data, void*) {
  auto* c = self(user_data);
  auto it = c->streams.find(stream_id);
  if (it != c->streams.end()) {
    auto s = it->second;
    c->streams.erase(it);
    s->closed = true;
    // A peer that sent its FIN finished properly, and the reader gets the end of the stream rather
    // than an error.
    if (!s->fin_received && !s->read_error) s->read_error = asio::error::connection_reset;
    // Bytes or a FIN not yet handed over, or a send side never closed by us, mean the writer was
    // cut off. A stream whose FIN went out keeps a clean write side.
    if (s->has_pending_send() || !s->fin_requested) {
      if (!s->write_error) s->write_error = asio::error::connection_reset;
    }
    s->sbufs.clear();
    s->readable.notify();
    s->writable.notify();
  }
  // The peer spent one of its allowed streams on this one; without giving it back it would run out
  // after max_streams_bidi streams.
  if (!ngtcp2_conn_is_local_stream(conn, stream_id) && ngtcp2_is_bidi_stream(stream_id))
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

// The peer gave up sending. Bytes already buffered are still delivered, because peek looks at them
// before the error.
int stream_reset_cb(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t, void* user_data, void*) {
  if (auto* s = self(user_data)->find_stream(stream_id)) {
    if (!s->read_error) s->read_error = asio::error::connection_reset;
    s->readable.notify();
  }
  return 0;
}

// The peer no longer wants our data. Setting write_error makes has_pending_send false, so flush
// drops the stream from its queue.
int stop_sending_cb(ngtcp2_conn* conn, int64_t stream_id, uint64_t, void* user_data, void*) {
  if (auto* s = self(user_data)->find_stream(stream_id)) {
    if (!s->write_error) s->write_error = asio::error::connection_reset;
    s->writable.notify();
  }
  ngtcp2_conn_shutdown_stream_write(conn, 0, stream_id, 0);
  return 0;
}

int extend_streams_cb(ngtcp2_conn*, uint64_t, void* user_data) {
  self(user_data)->credit_n.notify();
  return 0;
}

// The peer enlarged this stream's window. flush removes streams blocked by their own window, so
// this is what puts them back.
int extend_stream_data_cb(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
  auto* c = self(user_data);
  auto it = c->streams.find(stream_id);
  if (it != c->streams.end()) c->enqueue_send(it->second);
  return 0;
}

// Called by GnuTLS during the handshake on both sides; a non-zero result aborts it. The peer's
// identity comes from its certificate, then must differ from our own and, when dialling a known
// peer, match the expected one.
int verify_peer_cb(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnImpl*>(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  std::vector<std::span<const uint8_t>> list;
  for (unsigned i = 0; certs != nullptr && i < n; ++i) list.emplace_back(certs[i].data, certs[i].size);
  // Certificate validity follows the system clock even when the application runs on a set clock.
  auto verified = tls::verify_certificate_list(list, zolv_crypto::system_clock().now_unix_seconds());
  if (!verified) {
    c->verify_error = verified.error();
    return -1;
  }
  auto id = PeerId::from_bytes(verified->peer_id);
  if (!id) {
    c->verify_error = id.error().message;
    return -1;
  }
  auto ep = c->ep.lock();
  if (ep && *id == ep->local_peer) {
    c->verify_error = "connection to ourselves refused";
    return -1;
  }
  // Only dial sets expected, so inbound connections and dials without a given id accept whichever
  // peer the certificate proves.
  if (c->expected && *c->expected != *id) {
    c->verify_error = fmt::format("peer id mismatch: dialled {} but connected to {}", *c->expected, *id);
    return -1;
  }
  c->peer = *id;
  return 0;
}

// The client starts the handshake and handles Retry, while the server derives its keys from the
// client's first packet; the other callbacks are common to both roles. Crypto work goes to
// ngtcp2's helpers, stream and id events to the functions above.
ngtcp2_callbacks make_callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.extend_max_local_streams_bidi = extend_streams_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_stream_data = extend_stream_data_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.stream_stop_sending = stop_sending_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

}  // namespace

// ---- connection ----

ConnImpl::ConnImpl(std::shared_ptr<EndpointImpl> e, std::shared_ptr<Socket> s, asio::ip::udp::endpoint r, bool out)
    : ep(e),
      sock(std::move(s)),
      remote(r),
      outbound(out),
      executor(e->executor),
      timer(e->executor),
      accept_n(e->executor),
      credit_n(e->executor),
      state_n(e->executor) {
  // The raw this is passed on to the TLS session, so the object must stay at one address; it is
  // created with make_shared and not moved.
  ref.get_conn = get_conn;
  ref.user_data = this;
}

// The ngtcp2_conn holds the session as its TLS handle, so it goes first.
ConnImpl::~ConnImpl() {
  if (conn) ngtcp2_conn_del(conn);
  if (session) gnutls_deinit(session);
}

// Requests made before the posted flush runs collapse into one. Posting also keeps packet writing
// out of ngtcp2's callbacks, from which this is called.
void ConnImpl::schedule_write() {
  if (write_scheduled || closed) return;
  write_scheduled = true;
  asio::post(executor, [w = weak_from_this()] {
    if (auto c = w.lock()) c->flush();
  });
}

void ConnImpl::send_packet(const uint8_t* data, size_t len) {
  std::error_code ec;
  sock->sock.send_to(asio::buffer(data, len), remote, 0, ec);
  // A full socket buffer drops the packet; QUIC's loss recovery resends it.
}

// Safe to call repeatedly: a stream already queued is not added again. The write is scheduled even
// when nothing was added, as ngtcp2 may have other frames waiting.
void ConnImpl::enqueue_send(const std::shared_ptr<StreamImpl>& s) {
  if (!s->in_send_queue && s->has_pending_send()) {
    s->in_send_queue = true;
    send_queue.push_back(s);
  }
  schedule_write();
}

// Writes packets until ngtcp2 has nothing more to send, the packet limit is reached or an error
// ends the connection. Each turn offers the front stream's bytes, and ngtcp2 decides how many fit.
void ConnImpl::flush() {
  // Cleared first so that a write requested while this flush runs is posted again instead of lost.
  write_scheduled = false;
  if (closed || conn == nullptr) return;
  std::array<uint8_t, kMaxPacket> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ts();
  // The whole buffer: ngtcp2 keeps ordinary packets within the path's size but needs room for
  // path MTU probes.
  const size_t max_len = std::min(buf.size(), kMaxUdpPayload);
  size_t packets = 0;
  bool conn_blocked = false;  // connection-level flow control: retried when MAX_DATA arrives
  for (;;) {
    std::shared_ptr<StreamImpl> s;
    // Drops streams that finished, failed or closed since they were queued, until one with work is
    // at the front. Once the connection's window is used up no stream is chosen, but the loop
    // still sends acknowledgements and other control frames.
    while (!conn_blocked && !send_queue.empty()) {
      if (send_queue.front()->has_pending_send() && !send_queue.front()->closed) {
        s = send_queue.front();
        break;
      }
      send_queue.front()->in_send_queue = false;
      send_queue.pop_front();
    }
    // Points ngtcp2 straight at the queued chunks, at most 16 per call; longer queues take further
    // turns of the loop.
    std::array<ngtcp2_vec, 16> vec;
    size_t vcnt = 0;
    uint64_t vbytes = 0;
    int64_t sid = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id;
      uint64_t off = s->sbuf_base;
      for (auto& b : s->sbufs) {
        uint64_t end = off + b.size();
        if (end > s->sent && vcnt < vec.size()) {
          // Skips what was already handed over. With chunks of 100 and 200 bytes from offset 0 and
          // sent at 150, the first chunk ends too early to count, and the second is offered from
          // its byte 50 with length 150.
          uint64_t skip = s->sent > off ? s->sent - off : 0;
          vec[vcnt].base = b.data() + skip;
          vec[vcnt].len = b.size() - skip;
          vbytes += vec[vcnt].len;
          ++vcnt;
        }
        off = end;
      }
      // The FIN may go only with the last queued byte. If more than 16 chunks wait, vbytes stops
      // short of queued and the FIN is left for a later turn.
      if (s->fin_requested && s->sent + vbytes == s->queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    // With sid at -1 this writes packets without new stream data, such as acknowledgements,
    // retransmissions and handshake messages.
    auto nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), max_len, &ndatalen, flags, sid,
                                            vec.data(), vcnt, ts);
    // ndatalen stays -1 when no stream frame was written. If 300 bytes were offered with a FIN and
    // 120 fit, sent grows by 120 and fin_sent stays false, since the FIN was not included.
    auto advance = [&] {
      if (!s || ndatalen < 0) return;
      s->sent += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(ndatalen) == vbytes) s->fin_sent = true;
    };
    if (nwrite < 0) {
      // The packet in buf is unfinished and has room left. The bytes taken are counted, and the
      // loop goes on with the same buffer so that another stream or a final call without stream
      // data completes it.
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        advance();
        if (s && !s->has_pending_send()) {
          s->in_send_queue = false;
          send_queue.pop_front();
        }
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
          nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (s) {
          // The stream's own window still has room, so the connection's window is the limit.
          // Trying other streams would not help; looping without one finishes a packet already
          // begun.
          if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED && ngtcp2_conn_get_max_stream_data_left(conn, s->id) > 0) {
            conn_blocked = true;  // the stream stays queued
            continue;
          }
          // The send side is already shut or the stream is gone, so a waiting writer is woken to
          // see the error.
          if (nwrite != NGTCP2_ERR_STREAM_DATA_BLOCKED && !s->write_error) {
            s->write_error = asio::error::connection_reset;
            s->writable.notify();
          }
          // Blocked by the stream's own window: extend_max_stream_data queues it again.
          s->in_send_queue = false;
          send_queue.pop_front();
        }
        continue;
      }
      fail(static_cast<int>(nwrite));
      return;
    }
    advance();
    // Nothing to send now, or congestion control holds it back. A stream with work stays queued
    // for the next flush, brought on by a packet, a timer or new data.
    if (nwrite == 0) break;
    if (s && !send_queue.empty() && send_queue.front() == s) {
      send_queue.pop_front();
      if (s->has_pending_send()) {
        send_queue.push_back(s);  // round robin between streams
      } else {
        s->in_send_queue = false;
      }
    }
    send_packet(buf.data(), static_cast<size_t>(nwrite));
    if (++packets >= kPacketsPerFlush) {
      schedule_write();  // let received packets in before sending more
      break;
    }
  }
  // Tells ngtcp2 when this burst left, which its pacing needs to work out the next send time. It
  // has to come before arm_timer, which reads the resulting expiry.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
}

// Sets the one timer to ngtcp2's next deadline, be it loss detection, pacing, keep-alive or a
// time-out. It must follow calls that can move the deadline; flush does so at its end.
void ConnImpl::arm_timer() {
  if (closed || conn == nullptr) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  const ngtcp2_tstamp now = now_ts();
  if (expiry == armed_expiry) return;  // re-arming costs a system call; skip when unchanged
  armed_expiry = expiry;
  // UINT64_MAX is ngtcp2's way of saying that no deadline is pending.
  if (expiry == UINT64_MAX) {
    timer.cancel();
    return;
  }
  // Setting a new expiry cancels the earlier wait, whose handler returns on the error code. A
  // deadline already past becomes a wait of 0.
  timer.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  timer.async_wait([w = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto c = w.lock()) {
      // The wait is used up, so even an unchanged expiry has to be armed again.
      c->armed_expiry = 0;
      c->on_timer();
    }
  });
}

// Lets ngtcp2 act on the deadline, then flushes to send what it produced and to arm the next one.
// Idle and handshake time-outs end the connection without a close packet; other errors go through
// fail, which tries to send one.
void ConnImpl::on_timer() {
  if (closed || conn == nullptr) return;
  int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      terminate("idle timeout");
    } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      terminate("handshake timed out");
    } else {
      fail(rv);
    }
    return;
  }
  flush();
}

// Feeds one datagram to ngtcp2, which runs the callbacks above before ngtcp2_conn_read_pkt
// returns. Errors they cause are therefore handled here, outside the library.
void ConnImpl::on_packet(const asio::ip::udp::endpoint& from, std::span<const uint8_t> data) {
  if (closed || conn == nullptr) return;
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(sock->local.data()));
  path.local.addrlen = static_cast<ngtcp2_socklen>(sock->local.size());
  path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(from.data()));
  path.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data.data(), data.size(), now_ts());
  if (rv != 0) {
    // The peer has closed the connection, and QUIC allows no more packets in this state, so it is
    // ended without an answer. A reason given by the peer is added to the text.
    if (rv == NGTCP2_ERR_DRAINING) {
      const ngtcp2_ccerr* ccerr = ngtcp2_conn_get_ccerr(conn);
      std::string why = "closed by peer";
      if (ccerr && ccerr->reasonlen > 0)
        why += ": " + std::string(reinterpret_cast<const char*>(ccerr->reason), ccerr->reasonlen);
      terminate(why);
    } else if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_CLOSING) {
      terminate("connection dropped");
    } else if (rv == NGTCP2_ERR_CRYPTO) {
      // The TLS alert is sent as the close code, so the peer learns why the handshake failed.
      // Locally the cause stored by verify_peer_cb is reported when there is one.
      ngtcp2_ccerr ccerr;
      ngtcp2_ccerr_default(&ccerr);
      ngtcp2_ccerr_set_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
      send_close(ccerr);
      terminate(verify_error.empty() ? "TLS handshake failed" : verify_error);
    } else {
      fail(rv);
    }
    return;
  }
  // Posted rather than written at once, so datagrams handled before it runs share one flush for
  // their acknowledgements.
  schedule_write();
}

// Sends one CONNECTION_CLOSE packet as best it can. Nothing goes out if the connection is already
// closing or draining, or if ngtcp2 cannot build the packet.
void ConnImpl::send_close(const ngtcp2_ccerr& ccerr) {
  if (conn == nullptr || ngtcp2_conn_in_closing_period(conn) || ngtcp2_conn_in_draining_period(conn)) return;
  std::array<uint8_t, 1500> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
  if (n > 0) send_packet(buf.data(), static_cast<size_t>(n));
}

// Ends the connection after a library error: the peer gets the matching transport code, while
// local callers get verify_error if a callback left one.
void ConnImpl::fail(int liberr) {
  if (closed) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_liberr(&ccerr, liberr, nullptr, 0);
  send_close(ccerr);
  terminate(!verify_error.empty() ? verify_error : std::string("QUIC error: ") + ngtcp2_strerror(liberr));
}

void ConnImpl::close_app(uint64_t code, std::string why) {
  if (closed) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(&ccerr, code, nullptr, 0);
  send_close(ccerr);
  terminate(std::move(why));
}

// The single way a connection ends, and harmless to repeat. It takes the connection out of the
// endpoint, gives open streams their final errors and wakes the waiters. It sends nothing itself;
// callers use send_close first when the peer should know.
void ConnImpl::terminate(std::string why) {
  if (closed) return;
  closed = true;
  reason = std::move(why);
  timer.cancel();
  handshake_over();
  // Taken before the tables let go, since theirs may be the last references and the members are
  // still used below.
  auto keep = shared_from_this();
  if (auto e = ep.lock()) {
    e->unregister(*this);
    e->conns.erase(keep);
  }
  for (auto& [id, s] : streams) {
    s->closed = true;
    // A stream that already has its FIN still reads to a normal end; the others fail with
    // connection_aborted once their buffered bytes are read.
    if (!s->read_error && !s->fin_received) s->read_error = asio::error::connection_aborted;
    if (!s->write_error) s->write_error = asio::error::connection_aborted;
    s->sbufs.clear();
    s->readable.notify();
    s->writable.notify();
  }
  streams.clear();
  send_queue.clear();
  for (auto& s : accept_queue) s->closed = true;
  accept_queue.clear();
  accept_n.notify();
  credit_n.notify();
  state_n.notify();
  // ngtcp2_conn and the TLS session go with the last reference (never inside a callback).
  asio::post(executor, [keep] {});
}

// Called on both completion and termination. The flag ensures that the endpoint's counter drops
// once per counted connection and is untouched by outbound ones.
void ConnImpl::handshake_over() {
  if (!handshake_counted) return;
  handshake_counted = false;
  if (auto e = ep.lock()) --e->inbound_handshakes;
}

std::shared_ptr<StreamImpl> ConnImpl::add_stream(int64_t id) {
  auto s = std::make_shared<StreamImpl>(weak_from_this(), id, executor);
  streams[id] = s;
  return s;
}

// Returns credit for bytes the application has read. The stream window matters only while QUIC has
// the stream open, but connection credit is due even after the stream closed.
void ConnImpl::consumed(StreamImpl& s, size_t n) {
  if (closed || conn == nullptr || n == 0) return;
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  rx_changed(0, n);
  schedule_write();
}

// Connection credit for delivered bytes goes back on arrival while the unread bytes leave a full
// window of room below the limit, so streams whose readers wait (for room in a request budget,
// say) do not starve the others. Beyond that it goes back only as bytes are read: however many
// streams a peer fills, the connection holds at most the limit. ngtcp2 announces credit once half
// a window has built up, so the connection stalls only when unread bytes pin more than the limit
// less half a window; small initial stream windows keep waiting readers far below that.
void ConnImpl::rx_changed(uint64_t arrived, uint64_t gone) {
  // Say rx_room is 100 and 80 bytes are unread with none withheld. If 50 arrive, 130 are unread,
  // 30 are withheld and 20 go back now. Reading 60 leaves 70 unread, nothing withheld, and returns
  // the other 30. The withheld amount grows by at most arrived, so give cannot go below zero.
  rx_unread = rx_unread + arrived - gone;
  const uint64_t withheld = rx_unread > rx_room ? rx_unread - rx_room : 0;
  const uint64_t give = rx_withheld + arrived - withheld;
  rx_withheld = withheld;
  if (give > 0) ngtcp2_conn_extend_max_offset(conn, give);
}

// ---- endpoint ----

std::expected<std::shared_ptr<Socket>, TransportError> EndpointImpl::bind(const asio::ip::udp::endpoint& at) {
  auto s = std::make_shared<Socket>(executor);
  std::error_code ec;
  s->sock.open(at.protocol(), ec);
  // Keeps an IPv6 socket off IPv4 traffic, so a separate IPv4 socket can use the same port.
  if (!ec && at.address().is_v6()) s->sock.set_option(asio::ip::v6_only(true), ec);
  if (!ec) s->sock.bind(at, ec);
  if (ec) return std::unexpected(TransportError{fmt::format("cannot bind {}:{}: {}", at.address().to_string(), at.port(), ec.message())});
  s->sock.non_blocking(true, ec);
  {
    // Never fragment: path MTU discovery relies on oversized datagrams failing.
    int val = IP_PMTUDISC_DO;
    if (at.address().is_v6()) {
      int on = 1;
      setsockopt(s->sock.native_handle(), IPPROTO_IPV6, IPV6_DONTFRAG, &on, sizeof on);
      val = IPV6_PMTUDISC_DO;
      setsockopt(s->sock.native_handle(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &val, sizeof val);
    } else {
      setsockopt(s->sock.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &val, sizeof val);
    }
  }
  // Larger buffers only help throughput, so a refusal by the system is not an error.
  std::error_code ignored;
  s->sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
  s->sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
  // Binding to port 0 lets the system choose; this reads back the actual port, which listen
  // returns.
  s->local = s->sock.local_endpoint(ec);
  if (ec) return std::unexpected(TransportError{"cannot read bound address: " + ec.message()});
  start_receiving(s);
  return s;
}

// The loop owns references to the endpoint and the socket and ends when the socket is closed.
// Until shutdown closes it, the endpoint therefore stays alive.
void EndpointImpl::start_receiving(std::shared_ptr<Socket> s) {
  asio::co_spawn(
      executor,
      [self = shared_from_this(), s]() -> asio::awaitable<void> {
        // One buffer serves the whole loop, as on_datagram is done with the bytes before the next
        // receive starts.
        std::vector<uint8_t> buf(65536);
        asio::ip::udp::endpoint from;
        while (s->sock.is_open()) {
          auto [ec, n] = co_await s->sock.async_receive_from(asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
          if (ec) {
            // Only a cancelled or closed socket ends the loop; after other errors it goes on
            // receiving.
            if (ec == asio::error::operation_aborted || !s->sock.is_open()) break;
            continue;
          }
          self->on_datagram(s, from, {buf.data(), n});
        }
      },
      asio::detached);
}

// Routes by destination id and not by sender address. A datagram for an unknown id can open a
// connection only on a listening socket and only if ngtcp2_accept takes it as a client's first
// packet.
void EndpointImpl::on_datagram(const std::shared_ptr<Socket>& s, const asio::ip::udp::endpoint& from,
                               std::span<const uint8_t> data) {
  if (stopped) return;
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen) != 0) return;
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    // A copy, because on_packet may terminate the connection and erase this map entry while it is
    // still running.
    auto c = it->second;
    c->on_packet(from, data);
    return;
  }
  if (sockets.end() == std::find(sockets.begin(), sockets.end(), s)) return;  // dial-only socket
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  accept(s, from, data, hd);
}

// Builds the ngtcp2 connection and the TLS session, then ties them together and registers the ids.
// hd is the client's first packet header for inbound connections and null for outbound ones. On
// failure the caller must call terminate; what was already created is freed by the connection's
// destructor.
std::expected<void, std::string> EndpointImpl::setup(ConnImpl& c, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                                     const ngtcp2_pkt_hd* hd) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  if (logging::logger(logging::kP2pQuic)->should_log(spdlog::level::trace)) settings.log_printf = trace_printf;
  settings.handshake_timeout = to_ns(config.handshake_timeout);
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // A stream's window starts small and grows (up to stream_window) only while its reader keeps
  // up, so streams nobody reads yet pin little of the connection's buffer limit. The connection
  // window stays fixed: the credit given back for it is worked out in rx_changed.
  settings.max_window = 0;
  settings.max_stream_window = config.stream_window;
  // Path MTU discovery up to jumbo sizes: with "don't fragment" set on the socket an oversized
  // probe simply fails, while loopback and jumbo-frame paths get far fewer packets.
  static constexpr uint16_t kProbes[] = {1452, 1500, 4096, 8192, 16384};
  settings.max_tx_udp_payload_size = kMaxUdpPayload;
  settings.pmtud_probes = kProbes;
  settings.pmtud_probeslen = std::size(kProbes);
  if (hd) {
    settings.token = hd->token;
    settings.tokenlen = hd->tokenlen;
  }
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  const uint64_t stream_window = std::min(config.stream_initial_window, config.stream_window);
  params.initial_max_stream_data_bidi_local = stream_window;
  params.initial_max_stream_data_bidi_remote = stream_window;
  params.initial_max_stream_data_uni = 0;
  // With a connection window of 8 MiB and a buffer limit of 24 MiB, rx_room is 16 MiB: up to there
  // credit returns on arrival, and the 8 MiB window on top keeps unread bytes within 24 MiB. A
  // window above the limit is cut to it, leaving no room, so credit returns only on reading.
  const uint64_t window = std::min(config.connection_window, config.connection_buffer_limit);
  params.initial_max_data = window;
  c.rx_room = config.connection_buffer_limit - window;
  params.initial_max_streams_bidi = config.max_streams_bidi;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_ns(config.max_idle_timeout);
  params.active_connection_id_limit = 8;
  // A QUIC server must echo the id the client first chose; the client checks it and rejects the
  // connection otherwise.
  if (hd) {
    params.original_dcid = hd->dcid;
    params.original_dcid_present = 1;
  }

  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(c.sock->local.data());
  path.local.addrlen = static_cast<ngtcp2_socklen>(c.sock->local.size());
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(c.remote.data());
  path.remote.addrlen = static_cast<ngtcp2_socklen>(c.remote.size());

  auto cb = make_callbacks(c.outbound);
  // The last argument is the user_data that the callbacks turn back into a ConnImpl.
  int rv = c.outbound ? ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                               &params, nullptr, &c)
                      : ngtcp2_conn_server_new(&c.conn, &dcid, &scid, &path, hd->version, &cb, &settings, &params,
                                               nullptr, &c);
  if (rv != 0) return std::unexpected(std::string("QUIC setup failed: ") + ngtcp2_strerror(rv));

  // QUIC leaves out TLS's EndOfEarlyData message, so GnuTLS must not send or expect it.
  rv = gnutls_init(&c.session, (c.outbound ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return std::unexpected(std::string("TLS setup failed: ") + gnutls_strerror(rv));
  rv = c.outbound ? ngtcp2_crypto_gnutls_configure_client_session(c.session)
                  : ngtcp2_crypto_gnutls_configure_server_session(c.session);
  if (rv != 0) return std::unexpected("TLS setup failed");
  if ((rv = gnutls_priority_set(c.session, priority)) < 0 ||
      (rv = gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, cert->credentials())) < 0)
    return std::unexpected(std::string("TLS setup failed: ") + gnutls_strerror(rv));
  // A server does not ask for a client certificate by default, yet the peer id can be learnt only
  // from one.
  if (!c.outbound) gnutls_certificate_server_set_request(c.session, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(tls::kAlpn.data())),
                      static_cast<unsigned>(tls::kAlpn.size())};
  if ((rv = gnutls_alpn_set_protocols(c.session, &alpn, 1, GNUTLS_ALPN_MANDATORY)) < 0)
    return std::unexpected(std::string("TLS setup failed: ") + gnutls_strerror(rv));
  // ngtcp2's GnuTLS helpers expect a ngtcp2_crypto_conn_ref here, and verify_peer_cb relies on the
  // same pointer.
  gnutls_session_set_ptr(c.session, &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.session);
  ngtcp2_conn_set_keep_alive_timeout(c.conn, to_ns(config.keep_alive_interval));
  register_cid(c, cid_key(scid.data, scid.datalen));
  // Until it has our answer, the client keeps sending to the id it made up. Registering that id
  // brings its repeated first packets here instead of opening another connection.
  if (hd) register_cid(c, cid_key(hd->dcid.data, hd->dcid.datalen));
  return {};
}

void EndpointImpl::accept(const std::shared_ptr<Socket>& s, const asio::ip::udp::endpoint& from,
                          std::span<const uint8_t> data, const ngtcp2_pkt_hd& hd) {
  // Each handshake costs a TLS session and key work: beyond the cap new clients' first packets
  // are dropped, and their retransmissions get in once room frees up.
  if (inbound_handshakes >= config.max_inbound_handshakes) return;
  auto c = std::make_shared<ConnImpl>(shared_from_this(), s, from, false);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, scid.datalen);
  // The connection enters the table and the count before setup, so that terminate can undo both if
  // setup fails.
  conns.insert(c);
  ++inbound_handshakes;
  c->handshake_counted = true;
  // The client's source id becomes the destination of our packets, and the fresh random id is the
  // one it will use for us.
  if (auto ok = setup(*c, hd.scid, scid, &hd); !ok) {
    logging::logger(logging::kP2pQuic)->debug("inbound QUIC connection refused: {}", ok.error());
    c->terminate(ok.error());
    return;
  }
  // A connection that does not finish its handshake in time is dropped by ngtcp2's
  // handshake time-out.
  c->on_packet(from, data);
}

// Closes the connections first, while the sockets can still carry their close packets, and then
// the sockets, which ends the receive loops. Later calls do nothing.
void EndpointImpl::shutdown() {
  if (stopped) return;
  stopped = true;
  // A copy, since close_app leads to terminate, which erases from conns during the loop.
  auto all = conns;
  for (auto& c : all) c->close_app(kCloseNoError, "endpoint shut down");
  for (auto* list : {&sockets, &dial_sockets})
    for (auto& s : *list) {
      std::error_code ec;
      s->sock.close(ec);
    }
}

}  // namespace detail

using detail::ConnImpl;
using detail::EndpointImpl;
using detail::StreamImpl;

// ---- QuicStream ----

QuicStream::QuicStream(std::shared_ptr<detail::StreamImpl> impl) : impl_(std::move(impl)) {}

QuicStream& QuicStream::operator=(QuicStream&& o) noexcept {
  if (this != &o) {
    QuicStream old(std::move(*this));  // releases the stream this handle held
    impl_ = std::move(o.impl_);
  }
  return *this;
}

// Lets go of the stream without waiting. Unread bytes are discarded and their connection credit
// returned, or they would hold back the other streams for good.
QuicStream::~QuicStream() {
  if (!impl_) return;
  auto& s = *impl_;
  s.released = true;
  auto c = s.conn.lock();
  if (!c || c->closed || c->conn == nullptr) return;
  const size_t dropped = s.unread();
  // Frees the memory now: the connection keeps the StreamImpl until QUIC closes the stream.
  std::vector<uint8_t>().swap(s.rbuf);
  s.rpos = 0;
  c->rx_changed(0, dropped);
  if (!s.closed) {
    // Directions still open are cut off. After close_write the send side is left alone, so bytes
    // already queued and the FIN still reach the peer without the handle.
    if (!s.fin_received && !s.read_error) ngtcp2_conn_shutdown_stream_read(c->conn, 0, s.id, 0);
    if (!s.fin_requested && !s.write_error) ngtcp2_conn_shutdown_stream_write(c->conn, 0, s.id, 0);
  }
  c->schedule_write();
}

int64_t QuicStream::id() const { return impl_ ? impl_->id : -1; }
asio::any_io_executor QuicStream::get_executor() const { return impl_->executor; }

// Waits for data without taking it. Buffered bytes come before an error, and an empty span means
// the peer's FIN. The span points into rbuf, so it is good only until the next consume or until
// more data arrives; use it before awaiting anything else.
asio::awaitable<std::expected<std::span<const uint8_t>, std::error_code>> QuicStream::peek() {
  auto s = impl_;
  for (;;) {
    if (s->unread() > 0) co_return std::span<const uint8_t>(s->rbuf.data() + s->rpos, s->unread());
    if (s->read_error) co_return std::unexpected(s->read_error);
    if (s->fin_received) co_return std::span<const uint8_t>();
    co_await s->readable.wait();
  }
}

// Marks bytes from peek as read and returns their flow-control credit. A count above what is
// unread is cut down, so credit is not given twice.
void QuicStream::consume(std::size_t n) {
  auto& s = *impl_;
  n = std::min(n, s.unread());
  s.rpos += n;
  if (s.rpos == s.rbuf.size()) {
    // An emptied buffer gives its memory back: a stream whose reader has taken everything (into
    // a buffer counted against a budget) and then waits would otherwise hold a second copy that
    // no bound counts, once per stream the peer keeps open.
    std::vector<uint8_t>().swap(s.rbuf);
    s.rpos = 0;
  } else if (s.rpos > (1u << 20) && s.rpos * 2 > s.rbuf.size()) {
    // Erasing moves the unread tail, so it waits until over 1 MiB has been read and that is more
    // than half the buffer. With 1.6 MiB read of 3 MiB, 1.4 MiB are moved to drop 1.6.
    s.rbuf.erase(s.rbuf.begin(), s.rbuf.begin() + static_cast<std::ptrdiff_t>(s.rpos));
    s.rpos = 0;
  }
  if (auto c = s.conn.lock()) c->consumed(s, n);
}

asio::awaitable<std::pair<std::error_code, std::size_t>> QuicStream::read_some(std::span<uint8_t> out) {
  // Answered at once, so that a zero count for an empty buffer is not taken for the end of the
  // stream, which is reported as eof.
  if (out.empty()) co_return std::pair{std::error_code{}, std::size_t{0}};
  auto got = co_await peek();
  if (!got) co_return std::pair{got.error(), std::size_t{0}};
  if (got->empty()) co_return std::pair{std::error_code(asio::error::eof), std::size_t{0}};
  size_t n = std::min(out.size(), got->size());
  std::copy_n(got->begin(), n, out.begin());
  // Must follow the copy, because consume can free the buffer the span points into.
  consume(n);
  co_return std::pair{std::error_code{}, n};
}

// Copies data into the send queue in chunks and returns when the last one is queued, not when it
// is sent or acknowledged. The caller's bytes must stay valid until then, as the call may wait for
// room in between.
asio::awaitable<std::error_code> QuicStream::write(std::span<const uint8_t> data) {
  auto s = impl_;
  for (;;) {
    auto c = s->conn.lock();
    if (s->write_error) co_return s->write_error;
    if (!c || c->closed) co_return asio::error::connection_aborted;
    if (s->fin_requested) co_return asio::error::shut_down;
    if (data.empty()) co_return std::error_code{};
    auto e = c->ep.lock();
    const size_t limit = e ? e->config.stream_send_buffer : size_t{1} << 20;
    const uint64_t unacked = s->queued - s->acked;
    if (unacked >= limit) {
      // A writer that waits must not keep the connection alive; it is locked afresh after waking.
      c.reset();
      co_await s->writable.wait();
      continue;
    }
    // Takes up to 16384 bytes even when less room is left, to avoid tiny chunks. With a limit of
    // 65536 and 65000 unacknowledged, 536 would fit but as many as 16384 are queued, so the limit
    // can be passed by less than one such chunk.
    size_t n = std::min<size_t>(data.size(), std::max<size_t>(limit - unacked, 16384));
    s->sbufs.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    s->queued += n;
    data = data.subspan(n);
    c->enqueue_send(s);
  }
}

// Asks for a FIN after the bytes already queued and does not wait for it. Repeated calls succeed
// without effect, and a later write gets shut_down.
std::error_code QuicStream::close_write() {
  auto s = impl_;
  if (s->write_error) return s->write_error;
  auto c = s->conn.lock();
  if (!c || c->closed) return asio::error::connection_aborted;
  if (!s->fin_requested) {
    s->fin_requested = true;
    c->enqueue_send(s);
  }
  return {};
}

// Breaks off both directions. Local readers and writers are given their errors first, so they wake
// even when the connection is already gone; an earlier error is kept.
void QuicStream::reset(uint64_t app_error) {
  auto s = impl_;
  if (!s->read_error) s->read_error = asio::error::connection_reset;
  if (!s->write_error) s->write_error = asio::error::connection_reset;
  s->readable.notify();
  s->writable.notify();
  auto c = s->conn.lock();
  if (!c || c->closed || s->closed) return;
  ngtcp2_conn_shutdown_stream(c->conn, 0, s->id, app_error);
  c->schedule_write();
}

// ---- QuicConnection ----

const PeerId& QuicConnection::remote_peer() const { return *impl_->peer; }
asio::ip::udp::endpoint QuicConnection::remote_endpoint() const { return impl_->remote; }
bool QuicConnection::outbound() const { return impl_->outbound; }
bool QuicConnection::closed() const { return impl_->closed; }
std::string QuicConnection::close_reason() const { return impl_->reason; }
// Counts streams QUIC has not closed yet, including those not accepted or whose handle is gone.
std::size_t QuicConnection::open_streams() const { return impl_->streams.size(); }
uint64_t QuicConnection::unread_bytes() const { return impl_->rx_unread; }

// When the peer's stream limit is reached, this waits until extend_streams_cb reports more or the
// connection ends. Opening sends nothing, so the peer learns of the stream only with its first
// data or FIN.
asio::awaitable<std::expected<QuicStream, std::error_code>> QuicConnection::open_stream() {
  auto c = impl_;
  for (;;) {
    if (c->closed || c->conn == nullptr) co_return std::unexpected(std::error_code(asio::error::connection_aborted));
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr);
    if (rv == 0) co_return QuicStream(c->add_stream(id));
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return std::unexpected(std::error_code(asio::error::connection_aborted));
    co_await c->credit_n.wait();
  }
}

// Hands out the peer's streams in the order they were opened. Streams still queued when the
// connection ends are dropped by terminate, and waiting callers get connection_aborted.
asio::awaitable<std::expected<QuicStream, std::error_code>> QuicConnection::accept_stream() {
  auto c = impl_;
  for (;;) {
    if (!c->accept_queue.empty()) {
      auto s = std::move(c->accept_queue.front());
      c->accept_queue.pop_front();
      co_return QuicStream(std::move(s));
    }
    if (c->closed) co_return std::unexpected(std::error_code(asio::error::connection_aborted));
    co_await c->accept_n.wait();
  }
}

void QuicConnection::close(uint64_t app_error, std::string reason) { impl_->close_app(app_error, std::move(reason)); }

asio::awaitable<void> QuicConnection::wait_closed() {
  auto c = impl_;
  while (!c->closed) co_await c->state_n.wait();
}

// ---- QuicEndpoint ----

std::expected<std::shared_ptr<QuicEndpoint>, TransportError> QuicEndpoint::create(asio::any_io_executor ex,
                                                                                  const Keypair& host_key,
                                                                                  QuicConfig config) {
  // Own strand, unless the caller already gives one (a host shares its strand with its endpoint).
  asio::any_io_executor strand =
      zolv_runtime::executor_target<asio::strand<asio::any_io_executor>>(ex) != nullptr ? ex : asio::any_io_executor(asio::make_strand(ex));
  auto impl = std::make_shared<EndpointImpl>(strand, config, host_key.peer_id());
  auto cert = tls::CertifiedKey::generate(host_key.secret(), zolv_crypto::system_clock().now_unix_seconds());
  if (!cert) return std::unexpected(TransportError{cert.error()});
  impl->cert = *cert;
  // The credentials are shared by the endpoint's sessions, so the check is installed once and
  // finds its connection through the session pointer.
  gnutls_certificate_set_verify_function(impl->cert->credentials(), detail::verify_peer_cb);
  if (int rv = gnutls_priority_init(&impl->priority, detail::kPriority, nullptr); rv < 0)
    return std::unexpected(TransportError{std::string("TLS priority: ") + gnutls_strerror(rv)});
  return std::shared_ptr<QuicEndpoint>(new QuicEndpoint(std::move(impl)));
}

// Needed even if nobody called shutdown: the receive loops hold the EndpointImpl, which would
// otherwise outlive this object with its sockets open.
QuicEndpoint::~QuicEndpoint() { impl_->shutdown(); }

std::expected<asio::ip::udp::endpoint, TransportError> QuicEndpoint::listen(const asio::ip::udp::endpoint& at) {
  if (impl_->stopped) return std::unexpected(TransportError{"endpoint shut down"});
  auto s = impl_->bind(at);
  if (!s) return std::unexpected(s.error());
  // Membership in sockets is what allows on_datagram to accept new connections here.
  impl_->sockets.push_back(*s);
  return (*s)->local;
}

std::vector<asio::ip::udp::endpoint> QuicEndpoint::local_endpoints() const {
  std::vector<asio::ip::udp::endpoint> out;
  for (auto& s : impl_->sockets) out.push_back(s->local);
  return out;
}

// Resolves when the handshake has succeeded or the connection has ended, in which case the error
// is its close reason. Without an expected id, the caller learns from remote_peer who answered.
asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, TransportError>> QuicEndpoint::dial(
    asio::ip::udp::endpoint to, std::optional<PeerId> expected) {
  auto ep = impl_;
  if (ep->stopped) co_return std::unexpected(TransportError{"endpoint shut down"});
  if (expected && *expected == ep->local_peer) co_return std::unexpected(TransportError{"connection to ourselves refused"});
  std::shared_ptr<detail::Socket> sock;
  for (auto& s : ep->sockets)
    if (s->local.protocol() == to.protocol() && s->local.address().is_loopback() == to.address().is_loopback()) {
      sock = s;
      break;
    }
  if (!sock)
    for (auto& s : ep->sockets)
      if (s->local.protocol() == to.protocol() && !s->local.address().is_loopback()) {
        sock = s;
        break;
      }
  if (!sock)
    for (auto& s : ep->dial_sockets)
      if (s->local.protocol() == to.protocol()) sock = s;
  if (!sock) {
    auto any = to.address().is_v6() ? asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0)
                                     : asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
    auto s = ep->bind(any);
    if (!s) co_return std::unexpected(s.error());
    sock = *s;
    ep->dial_sockets.push_back(sock);
  }
  auto c = std::make_shared<ConnImpl>(ep, sock, to, true);
  c->expected = std::move(expected);
  ngtcp2_cid dcid, scid;
  // A made-up id for the first packets, used until the server supplies its own. QUIC requires it
  // to be unpredictable and at least 8 bytes long.
  dcid.datalen = 18;
  scid.datalen = detail::kCidLen;
  randombytes_buf(dcid.data, dcid.datalen);
  randombytes_buf(scid.data, scid.datalen);
  ep->conns.insert(c);
  if (auto ok = ep->setup(*c, dcid, scid, nullptr); !ok) {
    c->terminate(ok.error());
    co_return std::unexpected(TransportError{ok.error()});
  }
  // Sends the client's first packet; nothing else would start the exchange. The loop then sleeps
  // until handshake_completed_cb or terminate raises state_n.
  c->flush();
  while (!c->handshake_done && !c->closed) co_await c->state_n.wait();
  if (c->closed) co_return std::unexpected(TransportError{c->reason});
  co_return std::make_shared<QuicConnection>(c);
}

// The handler is looked up when an inbound handshake completes, so connections finished before it
// was set are not reported later.
void QuicEndpoint::on_inbound(std::function<void(std::shared_ptr<QuicConnection>)> handler) {
  impl_->inbound = std::move(handler);
}
const PeerId& QuicEndpoint::local_peer() const { return impl_->local_peer; }
const QuicConfig& QuicEndpoint::config() const { return impl_->config; }
void QuicEndpoint::shutdown() { impl_->shutdown(); }

}  // namespace zolv_p2p
