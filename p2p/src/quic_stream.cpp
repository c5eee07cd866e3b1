// The QUIC stream handle: buffered reads, queued writes and the end of either direction.
#include "zolv_p2p/quic.hpp"
#include <algorithm>

#include <asio/error.hpp>

#include "quic_internal.hpp"

namespace zolv_p2p {


QuicStream::QuicStream(std::shared_ptr<detail::StreamImpl> impl) : impl_(std::move(impl)) {}

QuicStream& QuicStream::operator=(QuicStream&& o) noexcept {
  if (this != &o) {
    QuicStream old(std::move(*this));  // releases the stream this handle held
    impl_ = std::move(o.impl_);
  }
  return *this;
}

QuicStream::~QuicStream() {
  if (!impl_) return;
  auto& s = *impl_;
  s.released = true;
  auto c = s.conn.lock();
  if (!c || c->closed || c->conn == nullptr) return;
  const size_t dropped = s.unread();
  std::vector<uint8_t>().swap(s.rbuf);
  s.rpos = 0;
  c->rx_changed(0, dropped);
  if (!s.closed) {
    if (!s.fin_received && !s.read_error) ngtcp2_conn_shutdown_stream_read(c->conn, 0, s.id, 0);
    if (!s.fin_requested && !s.write_error) ngtcp2_conn_shutdown_stream_write(c->conn, 0, s.id, 0);
  }
  c->schedule_write();
}

int64_t QuicStream::id() const { return impl_ ? impl_->id : -1; }
asio::any_io_executor QuicStream::get_executor() const { return impl_->executor; }

asio::awaitable<std::expected<std::span<const uint8_t>, std::error_code>> QuicStream::peek() {
  auto s = impl_;
  for (;;) {
    if (s->unread() > 0) co_return std::span<const uint8_t>(s->rbuf.data() + s->rpos, s->unread());
    if (s->read_error) co_return std::unexpected(s->read_error);
    if (s->fin_received) co_return std::span<const uint8_t>();
    co_await s->readable.wait();
  }
}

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
    s.rbuf.erase(s.rbuf.begin(), s.rbuf.begin() + static_cast<std::ptrdiff_t>(s.rpos));
    s.rpos = 0;
  }
  if (auto c = s.conn.lock()) c->consumed(s, n);
}

asio::awaitable<std::pair<std::error_code, std::size_t>> QuicStream::read_some(std::span<uint8_t> out) {
  if (out.empty()) co_return std::pair{std::error_code{}, std::size_t{0}};
  auto got = co_await peek();
  if (!got) co_return std::pair{got.error(), std::size_t{0}};
  if (got->empty()) co_return std::pair{std::error_code(asio::error::eof), std::size_t{0}};
  size_t n = std::min(out.size(), got->size());
  std::copy_n(got->begin(), n, out.begin());
  consume(n);
  co_return std::pair{std::error_code{}, n};
}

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
      c.reset();
      co_await s->writable.wait();
      continue;
    }
    size_t n = std::min<size_t>(data.size(), std::max<size_t>(limit - unacked, 16384));
    // Queued in pieces that go as they are acknowledged, so a large write neither takes fresh
    // pages for one big block nor holds all of it until its last byte is acknowledged.
    for (size_t left = n; left > 0;) {
      const size_t piece = std::min(left, detail::kSendPiece);
      s->sbufs.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(piece));
      data = data.subspan(piece);
      left -= piece;
    }
    s->queued += n;
    c->enqueue_send(s);
  }
}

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

}  // namespace zolv_p2p
