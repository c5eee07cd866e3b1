#pragma once
// One bidirectional QUIC stream of a connection (quic.hpp). Its operations report Asio's error
// codes (asio::error::eof at the end), so codecs written against Asio streams read it directly.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>

namespace zolv_p2p {

namespace detail {
struct StreamImpl;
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

}  // namespace zolv_p2p
