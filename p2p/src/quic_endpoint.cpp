// The QUIC endpoint: UDP sockets, packet dispatch by connection id, connection setup and dials.
#include <zolv_runtime/executor_target.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include <zolv_crypto/clock.hpp>

#include "log.hpp"
#include "quic_internal.hpp"

namespace zolv_p2p {
namespace detail {
namespace {

// QUIC carries TLS 1.3 and nothing older, so every version is taken out and only 1.3 put back. The
// compatibility mode imitates a TLS 1.2 exchange, which QUIC does not allow.
constexpr const char* kPriority = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";
constexpr uint64_t kCloseNoError = 0;

// ngtcp2's trace, as trace lines of the QUIC target (so the logging filter decides).
void trace_printf(void*, const char* fmt, ...) {
  std::array<char, 1024> line{};
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(line.data(), line.size(), fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length the full text would have had, not what it stored. A
  // 1500-character line gives n = 1500, and the minimum cuts the view to the 1023 characters
  // really in the buffer, leaving out the terminator.
  logging::logger(logging::kP2pQuic)->trace("{}", std::string_view(line.data(), std::min<std::size_t>(n, line.size() - 1)));
}

}  // namespace

// ---- endpoint ----

std::expected<std::shared_ptr<Socket>, TransportError> EndpointImpl::bind(const asio::ip::udp::endpoint& at) {
  auto s = std::make_shared<Socket>(executor);
  std::error_code ec;
  s->sock.open(at.protocol(), ec);
  // An IPv6 socket takes no IPv4 traffic, so each socket serves one family; dial relies on that
  // when it matches sockets by protocol.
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
  // The larger kernel buffers are a wish, not a requirement: the system may cap or refuse them and
  // the socket still works.
  std::error_code ignored;
  s->sock.set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
  s->sock.set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
  // Read back after binding because port 0 lets the system choose. Connections later use this
  // address as the local end of their path.
  s->local = s->sock.local_endpoint(ec);
  if (ec) return std::unexpected(TransportError{"cannot read bound address: " + ec.message()});
  start_receiving(s);
  return s;
}

// Runs one receive loop per socket. The coroutine holds shared pointers to the endpoint and the
// socket, so both stay alive until the loop ends, which closing the socket in shutdown brings
// about.
void EndpointImpl::start_receiving(std::shared_ptr<Socket> s) {
  asio::co_spawn(
      executor,
      [self = shared_from_this(), s]() -> asio::awaitable<void> {
        // Large enough for the biggest UDP payload, so no datagram arrives cut short.
        std::vector<uint8_t> buf(65536);
        asio::ip::udp::endpoint from;
        while (s->sock.is_open()) {
          auto [ec, n] = co_await s->sock.async_receive_from(asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
          if (ec) {
            // Only a cancelled receive or a closed socket ends the loop. Any other error costs one
            // round and the socket goes on listening.
            if (ec == asio::error::operation_aborted || !s->sock.is_open()) break;
            continue;
          }
          // The span points into the buffer that the next receive overwrites, so whoever handles
          // the datagram must be done with the bytes, or have copied them, on return.
          self->on_datagram(s, from, {buf.data(), n});
        }
      },
      asio::detached);
}

// Routes a datagram by its destination connection id: a known id goes to its connection whichever
// socket it came in on, and an unknown one may open a new connection, but only on a listening
// socket.
void EndpointImpl::on_datagram(const std::shared_ptr<Socket>& s, const asio::ip::udp::endpoint& from,
                               std::span<const uint8_t> data) {
  if (stopped) return;
  ngtcp2_version_cid vc;
  // Short-header packets do not carry the length of their connection id, so it has to be supplied
  // here. Each id we issue must therefore be exactly kCidLen bytes, or its packets would be looked
  // up under the wrong key.
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLen) != 0) return;
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != by_cid.end()) {
    // A copy, not a reference: handling the packet may end the connection and erase its map
    // entries, and this pointer keeps the object alive until the call returns.
    auto c = it->second;
    c->on_packet(from, data);
    return;
  }
  if (sockets.end() == std::find(sockets.begin(), sockets.end(), s)) return;  // dial-only socket
  ngtcp2_pkt_hd hd;
  // Nonzero unless the packet can begin a connection, so stray packets for connections already
  // gone stop here.
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  accept(s, from, data, hd);
}

// Builds the QUIC and TLS state of a connection for either direction; hd is the client's first
// packet header when accepting and null when dialling. On an error the caller must terminate the
// connection. Connection ids are registered last, so a failed setup leaves none in by_cid.
std::expected<void, std::string> EndpointImpl::setup(ConnImpl& c, const ngtcp2_cid& dcid, const ngtcp2_cid& scid,
                                                     const ngtcp2_pkt_hd* hd) {
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  // Set only when trace lines would be shown, which spares the formatting of each one otherwise.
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
  // No credit for unidirectional streams, and none may be opened: the peer can use bidirectional
  // ones only.
  params.initial_max_stream_data_uni = 0;
  // The advertised window never exceeds the buffer limit, and rx_room keeps the difference. With a
  // window of 16 MiB and a limit of 64 MiB, rx_room is 48 MiB; with a limit of 8 MiB the window
  // shrinks to 8 MiB and rx_room is 0.
  const uint64_t window = std::min(config.connection_window, config.connection_buffer_limit);
  params.initial_max_data = window;
  c.rx_room = config.connection_buffer_limit - window;
  params.initial_max_streams_bidi = config.max_streams_bidi;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_ns(config.max_idle_timeout);
  params.active_connection_id_limit = 8;
  if (hd) {
    // The client checks that the server repeats the destination id of its very first packet, and
    // fails the handshake if it is absent or different.
    params.original_dcid = hd->dcid;
    params.original_dcid_present = 1;
  }

  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(c.sock->local.data());
  path.local.addrlen = static_cast<ngtcp2_socklen>(c.sock->local.size());
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(c.remote.data());
  path.remote.addrlen = static_cast<ngtcp2_socklen>(c.remote.size());

  auto cb = make_callbacks(c.outbound);
  // A client always starts with version 1, while a server continues with the version the client's
  // packet named. In both cases scid is the id we chose and dcid the one we send to.
  int rv = c.outbound ? ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                               &params, nullptr, &c)
                      : ngtcp2_conn_server_new(&c.conn, &dcid, &scid, &path, hd->version, &cb, &settings, &params,
                                               nullptr, &c);
  if (rv != 0) return std::unexpected(std::string("QUIC setup failed: ") + ngtcp2_strerror(rv));

  // QUIC leaves out the TLS EndOfEarlyData message, so GnuTLS must neither send nor expect it.
  rv = gnutls_init(&c.session, (c.outbound ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv < 0) return std::unexpected(std::string("TLS setup failed: ") + gnutls_strerror(rv));
  rv = c.outbound ? ngtcp2_crypto_gnutls_configure_client_session(c.session)
                  : ngtcp2_crypto_gnutls_configure_server_session(c.session);
  if (rv != 0) return std::unexpected("TLS setup failed");
  if ((rv = gnutls_priority_set(c.session, priority)) < 0 ||
      (rv = gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, cert->credentials())) < 0)
    return std::unexpected(std::string("TLS setup failed: ") + gnutls_strerror(rv));
  // Clients present a certificate too; without this request the server side would have nothing
  // from which to learn the peer's id.
  if (!c.outbound) gnutls_certificate_server_set_request(c.session, GNUTLS_CERT_REQUIRE);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(tls::kAlpn.data())),
                      static_cast<unsigned>(tls::kAlpn.size())};
  // Mandatory, so a peer that shares no protocol name with us fails the handshake instead of
  // connecting without one.
  if ((rv = gnutls_alpn_set_protocols(c.session, &alpn, 1, GNUTLS_ALPN_MANDATORY)) < 0)
    return std::unexpected(std::string("TLS setup failed: ") + gnutls_strerror(rv));
  // ngtcp2's crypto helpers find the connection through this pointer. It refers to a member of c,
  // so the connection object must stay at its address as long as the session is in use.
  gnutls_session_set_ptr(c.session, &c.ref);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.session);
  ngtcp2_conn_set_keep_alive_timeout(c.conn, to_ns(config.keep_alive_interval));
  register_cid(c, cid_key(scid.data, scid.datalen));
  // Until the client learns our id it keeps sending to the one it made up. Without this second
  // entry, a repeat of its first packet would look unknown and open another connection.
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
  // The endpoint's set owns the connection from here on; the local pointer ends with this
  // function.
  conns.insert(c);
  // Counted before setup, and flagged on the connection, so that it is known to hold one of the
  // limited places.
  ++inbound_handshakes;
  c->handshake_counted = true;
  // The ids swap roles: the client's source id becomes the one we send to, and the fresh random
  // one becomes ours.
  if (auto ok = setup(*c, hd.scid, scid, &hd); !ok) {
    logging::logger(logging::kP2pQuic)->debug("inbound QUIC connection refused: {}", ok.error());
    c->terminate(ok.error());
    return;
  }
  // A connection that does not finish its handshake in time is dropped by ngtcp2's
  // handshake time-out.
  c->on_packet(from, data);
}

// Closes connections first and sockets second, since a closing connection needs its socket to tell
// the peer. Closing the sockets then ends their receive loops. Later calls do nothing, so an
// explicit shutdown followed by the destructor is fine.
void EndpointImpl::shutdown() {
  if (stopped) return;
  stopped = true;
  // Iterates over a copy because closing a connection may remove it from conns, which would
  // invalidate the iteration.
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
  // Set on the shared credentials, so it applies to inbound and outbound sessions alike.
  gnutls_certificate_set_verify_function(impl->cert->credentials(), detail::verify_peer_cb);
  if (int rv = gnutls_priority_init(&impl->priority, detail::kPriority, nullptr); rv < 0)
    return std::unexpected(TransportError{std::string("TLS priority: ") + gnutls_strerror(rv)});
  return std::shared_ptr<QuicEndpoint>(new QuicEndpoint(std::move(impl)));
}

// Dropping impl_ alone would not be enough: the receive loops hold the endpoint too, and only
// closing their sockets lets it go.
QuicEndpoint::~QuicEndpoint() { impl_->shutdown(); }

std::expected<asio::ip::udp::endpoint, TransportError> QuicEndpoint::listen(const asio::ip::udp::endpoint& at) {
  if (impl_->stopped) return std::unexpected(TransportError{"endpoint shut down"});
  auto s = impl_->bind(at);
  if (!s) return std::unexpected(s.error());
  // Membership in this list is what lets a socket accept new connections. The returned address
  // carries the real port when port 0 was asked for.
  impl_->sockets.push_back(*s);
  return (*s)->local;
}

std::vector<asio::ip::udp::endpoint> QuicEndpoint::local_endpoints() const {
  std::vector<asio::ip::udp::endpoint> out;
  for (auto& s : impl_->sockets) out.push_back(s->local);
  return out;
}

// Picks a socket, starts the handshake and waits until it completes or the connection closes.
// Listening sockets are preferred, so outgoing connections leave from the port we listen on.
asio::awaitable<std::expected<std::shared_ptr<QuicConnection>, TransportError>> QuicEndpoint::dial(
    asio::ip::udp::endpoint to, std::optional<PeerId> expected) {
  // Keeps the endpoint alive across the waits below, even if the QuicEndpoint handle is destroyed
  // meanwhile.
  auto ep = impl_;
  if (ep->stopped) co_return std::unexpected(TransportError{"endpoint shut down"});
  if (expected && *expected == ep->local_peer) co_return std::unexpected(TransportError{"connection to ourselves refused"});
  std::shared_ptr<detail::Socket> sock;
  // First choice: same family, and loopback matched with loopback. A socket bound to loopback is
  // thus never used for a remote target.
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
  // Holds at most one socket per family, because a new one is bound only when this search finds
  // none.
  if (!sock)
    for (auto& s : ep->dial_sockets)
      if (s->local.protocol() == to.protocol()) sock = s;
  if (!sock) {
    auto any = to.address().is_v6() ? asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0)
                                     : asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0);
    auto s = ep->bind(any);
    if (!s) co_return std::unexpected(s.error());
    sock = *s;
    // Kept apart from the listening sockets, so on_datagram accepts no strangers on it, and later
    // dials of the same family reuse it.
    ep->dial_sockets.push_back(sock);
  }
  auto c = std::make_shared<ConnImpl>(ep, sock, to, true);
  // Must be in place before the first packet goes out, since the peer's identity is checked during
  // the handshake.
  c->expected = std::move(expected);
  ngtcp2_cid dcid, scid;
  // Only a provisional id for the first packets; the server's own choice replaces it. QUIC asks
  // for at least 8 unpredictable bytes.
  dcid.datalen = 18;
  scid.datalen = detail::kCidLen;
  randombytes_buf(dcid.data, dcid.datalen);
  randombytes_buf(scid.data, scid.datalen);
  ep->conns.insert(c);
  if (auto ok = ep->setup(*c, dcid, scid, nullptr); !ok) {
    c->terminate(ok.error());
    co_return std::unexpected(TransportError{ok.error()});
  }
  c->flush();
  while (!c->handshake_done && !c->closed) co_await c->state_n.wait();
  // Checked first because a connection may finish its handshake and close before this coroutine
  // runs again.
  if (c->closed) co_return std::unexpected(TransportError{c->reason});
  co_return std::make_shared<QuicConnection>(c);
}

void QuicEndpoint::on_inbound(std::function<void(std::shared_ptr<QuicConnection>)> handler) {
  impl_->inbound = std::move(handler);
}
const PeerId& QuicEndpoint::local_peer() const { return impl_->local_peer; }
const QuicConfig& QuicEndpoint::config() const { return impl_->config; }
void QuicEndpoint::shutdown() { impl_->shutdown(); }

}  // namespace zolv_p2p
