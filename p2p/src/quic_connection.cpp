// The QUIC connection: ngtcp2 callbacks, packet sending, the timer and receive-side flow control.
#include <array>

#include <asio/post.hpp>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include <zolv_crypto/clock.hpp>

#include "quic_internal.hpp"

namespace zolv_p2p {
namespace detail {
namespace {

// Size of the stack buffer `flush` builds each packet in; the length offered to ngtcp2 is also
// capped by `kMaxUdpPayload`.
constexpr size_t kMaxPacket = 65527;
// After this many packets `flush` stops and posts itself again, so one busy connection does not
// hold the executor while others wait.
constexpr size_t kPacketsPerFlush = 128;

ConnImpl* self(void* user_data) { return static_cast<ConnImpl*>(user_data); }

// The ngtcp2 TLS glue knows only the session; it gets from there to the QUIC connection through
// the `ref` that the constructor fills in.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn; }

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }

// Every connection ID handed to ngtcp2 is also registered with the endpoint under its `cid_key`.
// If the endpoint is already gone, the ID is still issued but not registered.
int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user_data) {
  auto* c = self(user_data);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  if (auto ep = c->ep.lock()) ep->register_cid(*c, cid_key(cid->data, cid->datalen));
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  auto* c = self(user_data);
  auto key = cid_key(cid->data, cid->datalen);
  if (auto ep = c->ep.lock()) {
    auto it = ep->by_cid.find(key);
    // The entry is erased only while it still maps to this connection, so retiring an ID cannot
    // remove another connection's route.
    if (it != ep->by_cid.end() && it->second.get() == c) ep->by_cid.erase(it);
  }
  std::erase(c->cids, key);
  return 0;
}

// Runs inside an ngtcp2 call. A failure return makes that call fail, and `fail` then reports the
// text left in `verify_error` instead of a generic QUIC error. `peer` must have been set by
// `verify_peer_cb` before this point.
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
    // The inbound handler is posted so that it runs outside the ngtcp2 callback, where it may use
    // the connection freely. The connection can end before the handler's turn, hence the weak
    // pointer and the second `closed` check.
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
    // The connection window is extended directly, not through `rx_changed`, because these bytes
    // never enter `rx_unread`.
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
  }
  s->rbuf.insert(s->rbuf.end(), data, data + datalen);
  // Only connection credit is settled here. The stream's own window opens again in `consumed`,
  // once the reader has taken the bytes.
  c->rx_changed(datalen, 0);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  s->readable.notify();
  return 0;
}

// ngtcp2 does not copy stream data and may resend it from `sbufs`, so a buffer is freed only when
// acknowledged to its last byte. With `sbuf_base` 100 and a front buffer of 50 bytes, an ack up to
// 130 keeps it; an ack up to 150 drops it and moves `sbuf_base` to 150.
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

// Called for streams the peer opens. Only bidirectional ones are queued for `accept_stream`;
// unidirectional ones get no `StreamImpl`, so `find_stream` has nothing for them and their data is
// discarded with its credit returned.
int stream_open_cb(ngtcp2_conn*, int64_t stream_id, void* user_data) {
  auto* c = self(user_data);
  if (!ngtcp2_is_bidi_stream(stream_id)) return 0;
  auto s = c->add_stream(stream_id);
  c->accept_queue.push_back(std::move(s));
  c->accept_n.notify();
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, uint32_t, int64_t stream_id, uint64_t, void* user_data, void*) {
  auto* c = self(user_data);
  auto it = c->streams.find(stream_id);
  if (it != c->streams.end()) {
    // This copy keeps the stream alive past the erase. It may also still sit in `send_queue`;
    // `flush` drops closed entries when they reach the front.
    auto s = it->second;
    c->streams.erase(it);
    s->closed = true;
    // A stream that got its FIN ended normally, so its reader sees no error. An error already
    // recorded is kept, since the first cause is the more telling one.
    if (!s->fin_received && !s->read_error) s->read_error = asio::error::connection_reset;
    // The write side fails if data was still pending or the writer had not yet asked for a FIN.
    if (s->has_pending_send() || !s->fin_requested) {
      if (!s->write_error) s->write_error = asio::error::connection_reset;
    }
    s->sbufs.clear();
    s->readable.notify();
    s->writable.notify();
  }
  // Each finished peer stream lets the peer open one more, which keeps its number of concurrent
  // streams at the initial allowance. Without this the peer would run out of streams for good.
  if (!ngtcp2_conn_is_local_stream(conn, stream_id) && ngtcp2_is_bidi_stream(stream_id))
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  return 0;
}

// A reset from the peer ends only the receiving direction; writing on the stream can go on.
int stream_reset_cb(ngtcp2_conn*, int64_t stream_id, uint64_t, uint64_t, void* user_data, void*) {
  if (auto* s = self(user_data)->find_stream(stream_id)) {
    if (!s->read_error) s->read_error = asio::error::connection_reset;
    s->readable.notify();
  }
  return 0;
}

// The counterpart of `stream_reset_cb`: only the sending direction ends. Shutting down the write
// side makes ngtcp2 answer with a reset carrying application code 0.
int stop_sending_cb(ngtcp2_conn* conn, int64_t stream_id, uint64_t, void* user_data, void*) {
  if (auto* s = self(user_data)->find_stream(stream_id)) {
    if (!s->write_error) s->write_error = asio::error::connection_reset;
    s->writable.notify();
  }
  ngtcp2_conn_shutdown_stream_write(conn, 0, stream_id, 0);
  return 0;
}

// The peer raised the limit on streams we may open; this wakes callers waiting in `open_stream`.
int extend_streams_cb(ngtcp2_conn*, uint64_t, void* user_data) {
  self(user_data)->credit_n.notify();
  return 0;
}

// Puts a stream back in the queue after `flush` removed it because its own window was full.
// Without this its remaining data would wait for the next unrelated enqueue.
int extend_stream_data_cb(ngtcp2_conn*, int64_t stream_id, uint64_t, void* user_data, void*) {
  auto* c = self(user_data);
  auto it = c->streams.find(stream_id);
  if (it != c->streams.end()) c->enqueue_send(it->second);
  return 0;
}

}  // namespace

// Authenticates the peer during the TLS handshake: 0 accepts, -1 aborts it. Each refusal leaves
// its reason in `verify_error`, which later becomes the close reason. With no certificates, an
// empty list goes to the verifier.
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
  // With no expected id, any verified peer other than ourselves is accepted.
  if (c->expected && *c->expected != *id) {
    c->verify_error = fmt::format("peer id mismatch: dialled {} but connected to {}", *c->expected, *id);
    return -1;
  }
  // Set only after all the checks have passed; `handshake_completed_cb` takes an empty `peer` as
  // not authenticated.
  c->peer = *id;
  return 0;
}

// Client and server differ only in how the first packets are handled. Packet protection and key
// handling go to the ngtcp2 crypto helpers, while streams, connection IDs and handshake completion
// go to the callbacks above.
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
  ref.get_conn = get_conn;
  // `ref` and the callbacks hold this raw address, so the object must stay in place for as long as
  // `conn` and `session` exist.
  ref.user_data = this;
}

// The ngtcp2 connection goes first, as it works with the TLS session. Either may be null if setup
// did not get that far.
ConnImpl::~ConnImpl() {
  if (conn) ngtcp2_conn_del(conn);
  if (session) gnutls_deinit(session);
}

// Merges many requests into one `flush`: the flag stays set until that flush starts. Posting also
// makes this callable from ngtcp2 callbacks, where writing packets directly is not allowed.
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

// `in_send_queue` keeps a stream from being queued twice. A write is scheduled even when the
// stream has nothing pending.
void ConnImpl::enqueue_send(const std::shared_ptr<StreamImpl>& s) {
  if (!s->in_send_queue && s->has_pending_send()) {
    s->in_send_queue = true;
    send_queue.push_back(s);
  }
  schedule_write();
}

// Builds and sends packets until ngtcp2 has nothing more to write or the packet cap is reached.
// Each round offers data from the front stream, or no stream at all so that acks and other control
// frames still go out. Ends by arming the timer for the new expiry.
void ConnImpl::flush() {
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
    while (!conn_blocked && !send_queue.empty()) {
      if (send_queue.front()->has_pending_send() && !send_queue.front()->closed) {
        s = send_queue.front();
        break;
      }
      send_queue.front()->in_send_queue = false;
      send_queue.pop_front();
    }
    std::array<ngtcp2_vec, 16> vec;
    size_t vcnt = 0;
    uint64_t vbytes = 0;
    int64_t sid = -1;
    // With this flag ngtcp2 returns `NGTCP2_ERR_WRITE_MORE` while the packet has room, so data
    // from several streams can share one packet.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id;
      uint64_t off = s->sbuf_base;
      // Collects the bytes not yet sent, skipping what is sent but unacknowledged. With
      // `sbuf_base` 100, buffers of 50 and 80 bytes and `sent` at 120, the first gives 30 bytes
      // after a skip of 20 and the second all 80, so `vbytes` is 110.
      for (auto& b : s->sbufs) {
        if (vcnt == vec.size()) break;
        uint64_t end = off + b.size();
        if (end > s->sent) {
          uint64_t skip = s->sent > off ? s->sent - off : 0;
          vec[vcnt].base = b.data() + skip;
          vec[vcnt].len = b.size() - skip;
          vbytes += vec[vcnt].len;
          ++vcnt;
        }
        off = end;
      }
      // FIN goes along only when this batch reaches the end of the queued data. If more than 16
      // buffers are waiting, it is left for a later round.
      if (s->fin_requested && s->sent + vbytes == s->queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    auto nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data(), max_len, &ndatalen, flags, sid,
                                            vec.data(), vcnt, ts);
    // ngtcp2 may take fewer bytes than offered, and -1 means it wrote no stream frame. FIN counts
    // as sent only if every offered byte went with it; a bare FIN has 0 of 0 bytes and qualifies.
    auto advance = [&] {
      if (!s || ndatalen < 0) return;
      s->sent += static_cast<uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(ndatalen) == vbytes) s->fin_sent = true;
    };
    if (nwrite < 0) {
      // The data is in an unfinished packet, so there is nothing to send yet. The loop has to call
      // ngtcp2 again to add more or complete it.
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
          // The stream's own window still has room, so the connection's limit must be the
          // obstacle. Other streams would hit it too, so the remaining rounds offer no stream
          // data.
          if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED && ngtcp2_conn_get_max_stream_data_left(conn, s->id) > 0) {
            conn_blocked = true;  // the stream stays queued
            continue;
          }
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
    // Nothing to send, or congestion control or pacing forbids it now. A stream with data left
    // stays queued for the next flush, set off by an incoming packet or the timer.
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
  // Feeds ngtcp2's pacing, which affects the expiry, so it has to come before `arm_timer` reads
  // it.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  arm_timer();
}

void ConnImpl::arm_timer() {
  if (closed || conn == nullptr) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  // Re-arming costs a system call, and the expiry moves on nearly every packet: a pending timer
  // stays unless the expiry moved earlier. One that fires early finds nothing expired and is armed
  // again from there (ngtcp2 handles only timers whose time has come).
  if (armed_expiry != 0 ? expiry >= armed_expiry : expiry == UINT64_MAX) return;
  const ngtcp2_tstamp now = now_ts();
  if (expiry <= now) {
    // Already due (about half the time under load): handled on the loop's next turn, with no
    // timer to arm and none to fire. A pending timer stays for the later expiry.
    if (expiry_posted) return;
    expiry_posted = true;
    asio::post(executor, [w = weak_from_this()] {
      if (auto c = w.lock()) {
        c->expiry_posted = false;
        c->on_timer();
      }
    });
    return;
  }
  armed_expiry = expiry;
  // Setting a new expiry cancels the earlier wait, whose handler then gets an error and returns
  // without touching `armed_expiry`.
  timer.expires_after(std::chrono::nanoseconds(expiry - now));
  timer.async_wait([w = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto c = w.lock()) {
      // Cleared first, so that the `flush` inside `on_timer` can arm the next timer.
      c->armed_expiry = 0;
      c->on_timer();
    }
  });
}

// Both timeouts end the connection without a close packet; other errors go through `fail`, which
// tries to send one. On success the flush sends whatever the expiry made due, such as loss probes,
// and arms the timer again.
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
    // The peer has sent its close, so no reply is sent. Its reason is appended when present, as in
    // "closed by peer: shutting down".
    if (rv == NGTCP2_ERR_DRAINING) {
      const ngtcp2_ccerr* ccerr = ngtcp2_conn_get_ccerr(conn);
      std::string why = "closed by peer";
      if (ccerr && ccerr->reasonlen > 0)
        why += ": " + std::string(reinterpret_cast<const char*>(ccerr->reason), ccerr->reasonlen);
      terminate(why);
    } else if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_CLOSING) {
      terminate("connection dropped");
    } else if (rv == NGTCP2_ERR_CRYPTO) {
      ngtcp2_ccerr ccerr;
      ngtcp2_ccerr_default(&ccerr);
      // The TLS alert tells the peer why the handshake failed, while the more exact text in
      // `verify_error` stays on this side.
      ngtcp2_ccerr_set_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
      send_close(ccerr);
      terminate(verify_error.empty() ? "TLS handshake failed" : verify_error);
    } else {
      fail(rv);
    }
    return;
  }
  // Posted rather than flushed at once, so a burst of received packets can be answered by one
  // flush.
  schedule_write();
}

// Best effort, and sent at most once: writing the close puts ngtcp2 in its closing period, so a
// later call returns at the first check.
void ConnImpl::send_close(const ngtcp2_ccerr& ccerr) {
  if (conn == nullptr || ngtcp2_conn_in_closing_period(conn) || ngtcp2_conn_in_draining_period(conn)) return;
  std::array<uint8_t, 1500> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(), buf.size(), &ccerr, now_ts());
  if (n > 0) send_packet(buf.data(), static_cast<size_t>(n));
}

void ConnImpl::fail(int liberr) {
  if (closed) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_liberr(&ccerr, liberr, nullptr, 0);
  send_close(ccerr);
  terminate(!verify_error.empty() ? verify_error : std::string("QUIC error: ") + ngtcp2_strerror(liberr));
}

// Only the numeric code reaches the peer; `why` is kept locally as the close reason.
void ConnImpl::close_app(uint64_t code, std::string why) {
  if (closed) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(&ccerr, code, nullptr, 0);
  send_close(ccerr);
  terminate(std::move(why));
}

// The single end point for every kind of close. The first call wins, so later errors cannot
// replace `reason`, and setting `closed` early turns the other entry points into no-ops while the
// teardown runs.
void ConnImpl::terminate(std::string why) {
  if (closed) return;
  closed = true;
  reason = std::move(why);
  timer.cancel();
  handshake_over();
  // The endpoint's `conns` may hold the last other reference, so without this one the erase below
  // could destroy the object in mid-function.
  auto keep = shared_from_this();
  if (auto e = ep.lock()) {
    e->unregister(*this);
    e->conns.erase(keep);
  }
  for (auto& [id, s] : streams) {
    s->closed = true;
    // A stream whose FIN arrived keeps a clean end, so its reader can still finish the buffered
    // data without an error.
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
  // Wakes everyone waiting in `accept_stream`, `open_stream` and `wait_closed`; each loop then
  // sees `closed` and returns.
  accept_n.notify();
  credit_n.notify();
  state_n.notify();
  // ngtcp2_conn and the TLS session go with the last reference (never inside a callback).
  asio::post(executor, [keep] {});
}

// Reached both on handshake completion and from `terminate`. The flag makes sure the endpoint's
// count of inbound handshakes drops only once per connection.
void ConnImpl::handshake_over() {
  if (!handshake_counted) return;
  handshake_counted = false;
  if (auto e = ep.lock()) --e->inbound_handshakes;
}

// Used for streams opened by either side. The map owns the stream and the stream gets only a weak
// pointer back, so the two do not keep each other alive.
std::shared_ptr<StreamImpl> ConnImpl::add_stream(int64_t id) {
  auto s = std::make_shared<StreamImpl>(weak_from_this(), id, executor);
  streams[id] = s;
  return s;
}

// Called with the number of bytes a reader has taken. A closed stream has no window left to
// extend, but the connection credit is still returned. The scheduled write carries the new limits
// to the peer.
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
  // `gone` must not exceed the unread count, or the unsigned value wraps.
  rx_unread = rx_unread + arrived - gone;
  const uint64_t withheld = rx_unread > rx_room ? rx_unread - rx_room : 0;
  // Returns what was withheld before plus the new arrivals, less what is withheld now. With
  // `rx_room` 100 and 80 unread, 50 arriving bytes make 130 unread, withhold 30 and give back 20;
  // reading 40 then leaves 90 unread and gives back the other 30. It cannot go below zero, as the
  // withheld part grows by at most `arrived`.
  const uint64_t give = rx_withheld + arrived - withheld;
  rx_withheld = withheld;
  if (give > 0) ngtcp2_conn_extend_max_offset(conn, give);
}

}  // namespace detail

// ---- QuicConnection ----


const PeerId& QuicConnection::remote_peer() const { return *impl_->peer; }
asio::ip::udp::endpoint QuicConnection::remote_endpoint() const { return impl_->remote; }
bool QuicConnection::outbound() const { return impl_->outbound; }
bool QuicConnection::closed() const { return impl_->closed; }
std::string QuicConnection::close_reason() const { return impl_->reason; }
std::size_t QuicConnection::open_streams() const { return impl_->streams.size(); }
uint64_t QuicConnection::unread_bytes() const { return impl_->rx_unread; }

namespace {
// What a connection that can carry no more streams fails with; the host puts it in its texts.
TransportError aborted() { return TransportError{std::error_code(asio::error::connection_aborted).message()}; }
}  // namespace

// Waits while the peer's stream limit is used up. Every wake-up tries again from the start, since
// another waiter may have taken the new slot or the connection may have closed. The local copy `c`
// keeps the connection alive while suspended.
asio::awaitable<std::expected<QuicStream, TransportError>> QuicConnection::open_stream() {
  auto c = impl_;
  for (;;) {
    if (c->closed || c->conn == nullptr) co_return std::unexpected(aborted());
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr);
    if (rv == 0) co_return QuicStream(c->add_stream(id));
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return std::unexpected(aborted());
    co_await c->credit_n.wait();
  }
}

// Hands out peer streams in arrival order, waiting while there are none. `terminate` empties the
// queue, so streams not accepted before a close are never delivered.
asio::awaitable<std::expected<QuicStream, TransportError>> QuicConnection::accept_stream() {
  auto c = impl_;
  for (;;) {
    if (!c->accept_queue.empty()) {
      auto s = std::move(c->accept_queue.front());
      c->accept_queue.pop_front();
      co_return QuicStream(std::move(s));
    }
    if (c->closed) co_return std::unexpected(aborted());
    co_await c->accept_n.wait();
  }
}

void QuicConnection::close(uint64_t app_error, std::string reason) { impl_->close_app(app_error, std::move(reason)); }

// `state_n` is also notified when the handshake completes, so a wake-up alone does not mean closed
// and the flag is checked again.
asio::awaitable<void> QuicConnection::wait_closed() {
  auto c = impl_;
  while (!c->closed) co_await c->state_n.wait();
}

}  // namespace zolv_p2p
