#pragma once
// The QUIC endpoint's inner state, shared by its three parts: the endpoint (sockets, packet
// dispatch, connection setup), the connection (ngtcp2 callbacks, sending, timers, flow control)
// and the stream (buffers behind QuicStream). Everything here runs on the endpoint's strand.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

#include <asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <zolv_runtime/signal.hpp>
#include "zolv_p2p/quic.hpp"
#include "zolv_p2p/tls.hpp"

namespace zolv_p2p {
namespace detail {

// Length of the connection ids we issue.
constexpr size_t kCidLen = 16;
// Largest UDP payload we send: the top path MTU probe (jumbo frames, loopback).
constexpr size_t kMaxUdpPayload = 16384;
// Queued stream bytes are kept in pieces of at most this size.
constexpr size_t kSendPiece = 64 * 1024;

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

inline uint64_t to_ns(std::chrono::milliseconds d) { return static_cast<uint64_t>(d.count()) * NGTCP2_MILLISECONDS; }

inline std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

struct Socket {
  explicit Socket(const asio::any_io_executor& ex) : sock(ex) {}
  asio::ip::udp::socket sock;
  asio::ip::udp::endpoint local;
};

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
  size_t rpos = 0;
  bool fin_received = false;
  std::error_code read_error;

  // Send side: queued bytes kept until acknowledged.
  std::deque<std::vector<uint8_t>> sbufs;
  uint64_t sbuf_base = 0;  // stream offset of sbufs.front()[0]
  uint64_t sent = 0;       // next offset to hand to QUIC
  uint64_t queued = 0;     // end offset of queued bytes
  uint64_t acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool in_send_queue = false;
  std::error_code write_error;

  bool closed = false;  // QUIC has closed the stream
  bool released = false;

  size_t unread() const { return rbuf.size() - rpos; }
  bool has_pending_send() const { return !write_error && (sent < queued || (fin_requested && !fin_sent)); }
};

class EndpointImpl;

struct ConnImpl : std::enable_shared_from_this<ConnImpl> {
  ConnImpl(std::shared_ptr<EndpointImpl> e, std::shared_ptr<Socket> s, asio::ip::udp::endpoint r, bool out);
  ~ConnImpl();

  std::weak_ptr<EndpointImpl> ep;
  std::shared_ptr<Socket> sock;
  asio::ip::udp::endpoint remote;
  bool outbound;
  asio::any_io_executor executor;

  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  asio::steady_timer timer;
  bool write_scheduled = false;
  ngtcp2_tstamp armed_expiry = 0;  // of the pending timer; 0: none pending
  bool expiry_posted = false;      // an expiry already due waits for the loop's next turn

  std::map<int64_t, std::shared_ptr<StreamImpl>> streams;
  std::deque<std::shared_ptr<StreamImpl>> send_queue;
  std::deque<std::shared_ptr<StreamImpl>> accept_queue;
  zolv_runtime::Signal accept_n;
  zolv_runtime::Signal credit_n;
  zolv_runtime::Signal state_n;

  // Receive-side flow control: bytes delivered to streams and not yet read (or dropped), and the
  // connection credit still held back for them.
  uint64_t rx_unread = 0;
  uint64_t rx_withheld = 0;
  uint64_t rx_room = 0;  // unread bytes up to which credit goes back on arrival

  bool handshake_done = false;
  bool handshake_counted = false;  // counted among the endpoint's inbound handshakes in progress
  bool closed = false;
  std::string reason;
  std::string verify_error;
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
  StreamImpl* find_stream(int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }
  void enqueue_send(const std::shared_ptr<StreamImpl>& s);
  void consumed(StreamImpl& s, size_t n);
  void rx_changed(uint64_t arrived, uint64_t gone);
  void handshake_over();
};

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
  std::vector<std::shared_ptr<Socket>> dial_sockets;
  std::unordered_map<std::string, std::shared_ptr<ConnImpl>> by_cid;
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
  void register_cid(ConnImpl& c, std::string key) {
    by_cid[key] = c.shared_from_this();
    c.cids.push_back(std::move(key));
  }
  void unregister(ConnImpl& c) {
    for (auto& k : c.cids) {
      auto it = by_cid.find(k);
      if (it != by_cid.end() && it->second.get() == &c) by_cid.erase(it);
    }
    c.cids.clear();
  }
  void shutdown();
};

// The ngtcp2 callbacks of a client or server connection (quic_connection.cpp).
ngtcp2_callbacks make_callbacks(bool client);
// Checks the peer's libp2p certificate and records its peer id on the connection.
int verify_peer_cb(gnutls_session_t session);

}  // namespace detail
}  // namespace zolv_p2p
