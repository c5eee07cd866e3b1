#pragma once
// The message protocol: one request (4-byte big-endian length, then the payload) and a one-byte
// response per stream. The readers grow their buffer as bytes arrive: an announced length
// reserves nothing but, when a budget is given, a share of the connection's byte budget.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

#include <zolv_p2p/byte_budget.hpp>

namespace zolv_network {

inline constexpr std::string_view kMessageProtocol = "/zolv/msg/1.0.0";
inline constexpr uint32_t kMaxMessageSize = 16 * 1024 * 1024;  // 16,777,216 bytes
// Bytes of inbound requests one connection may hold at once: four requests of the largest size.
inline constexpr std::size_t kConnectionRequestBudget = 4 * std::size_t{kMaxMessageSize};

struct MessageRequest {
  std::vector<uint8_t> data;
};

struct MessageResponse {
  bool accepted = false;
};

// An I/O error of the codec, shaped like the stream errors it stands beside.
struct CodecError {
  enum class Kind { UnexpectedEof, InvalidData, WriteZero, Other };
  Kind kind;
  std::string message;

  static CodecError unexpected_eof() { return {Kind::UnexpectedEof, "unexpected end of file"}; }
  static CodecError write_zero() { return {Kind::WriteZero, "failed to write whole buffer"}; }
  static CodecError too_large(uint64_t n);
  static CodecError io(const std::error_code& ec) { return {Kind::Other, ec.message()}; }
};

std::array<uint8_t, 4> encode_request_header(uint32_t length);
// Header and payload in one buffer (the writer does not check the limit).
std::vector<uint8_t> encode_request(const MessageRequest& request);
uint8_t encode_response(const MessageResponse& response);
MessageResponse decode_response(uint8_t byte);

// Incremental request reader for callers that own the read loop.
class RequestReader {
 public:
  // Takes from `bytes` only what belongs to this request and returns how many it took. Fails
  // when the announced length is above the limit; nothing is allocated then.
  std::expected<std::size_t, CodecError> feed(std::span<const uint8_t> bytes);
  bool header_complete() const { return header_got_ == 4; }
  // The announced payload length, once the header is complete.
  uint32_t announced_length() const { return length_; }
  bool complete() const { return header_complete() && data_.size() == length_; }
  std::size_t buffered() const { return data_.size(); }
  // The error to report when the stream ends before the request is complete.
  static CodecError end_of_stream() { return CodecError::unexpected_eof(); }
  MessageRequest take() { return MessageRequest{std::move(data_)}; }

 private:
  std::array<uint8_t, 4> header_{};
  std::size_t header_got_ = 0;
  uint32_t length_ = 0;
  std::vector<uint8_t> data_;
};

// The codec of the request-response layer. `Stream` is an Asio async stream (async_read_some /
// async_write_some). The protocol argument is accepted and unused.
class MessageCodec {
 public:
  // Payload bytes are read in pieces of at most this size, so the buffer follows what arrived.
  static constexpr std::size_t kReadChunk = 64 * 1024;

  // With a budget, the announced length is charged to it before the payload is read (waiting
  // for room); the charge moves into `*hold` when given, else it ends with the read.
  template <class Stream>
  static asio::awaitable<std::expected<MessageRequest, CodecError>> read_request(
      Stream& stream, std::string_view protocol, zolv_p2p::ByteBudget* budget = nullptr,
      zolv_p2p::ByteBudget::Lease* hold = nullptr);

  template <class Stream>
  static asio::awaitable<std::expected<MessageResponse, CodecError>> read_response(Stream& stream,
                                                                                  std::string_view protocol);

  template <class Stream>
  static asio::awaitable<std::expected<void, CodecError>> write_request(Stream& stream, std::string_view protocol,
                                                                        const MessageRequest& request);

  template <class Stream>
  static asio::awaitable<std::expected<void, CodecError>> write_response(Stream& stream, std::string_view protocol,
                                                                         const MessageResponse& response);

 private:
  template <class Stream>
  static asio::awaitable<std::expected<void, CodecError>> read_exact(Stream& stream, std::span<uint8_t> out);
  template <class Stream>
  static asio::awaitable<std::expected<void, CodecError>> write_all(Stream& stream, std::span<const uint8_t> in);
};

// ---- templates ----

template <class Stream>
asio::awaitable<std::expected<void, CodecError>> MessageCodec::read_exact(Stream& stream, std::span<uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(out.data() + got, out.size() - got),
                                                   asio::experimental::as_tuple(asio::use_awaitable));
    got += n;
    if (ec == asio::error::eof) {
      if (got < out.size()) co_return std::unexpected(CodecError::unexpected_eof());
      break;
    }
    if (ec) co_return std::unexpected(CodecError::io(ec));
  }
  co_return std::expected<void, CodecError>{};
}

template <class Stream>
asio::awaitable<std::expected<void, CodecError>> MessageCodec::write_all(Stream& stream,
                                                                          std::span<const uint8_t> in) {
  std::size_t sent = 0;
  while (sent < in.size()) {
    auto [ec, n] = co_await stream.async_write_some(asio::buffer(in.data() + sent, in.size() - sent),
                                                    asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(CodecError::io(ec));
    if (n == 0) co_return std::unexpected(CodecError::write_zero());
    sent += n;
  }
  co_return std::expected<void, CodecError>{};
}

template <class Stream>
asio::awaitable<std::expected<MessageRequest, CodecError>> MessageCodec::read_request(
    Stream& stream, std::string_view, zolv_p2p::ByteBudget* budget, zolv_p2p::ByteBudget::Lease* hold) {
  std::array<uint8_t, 4> header{};
  if (auto r = co_await read_exact(stream, header); !r) co_return std::unexpected(r.error());
  const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
                     uint32_t{header[3]};
  if (n > kMaxMessageSize) co_return std::unexpected(CodecError::too_large(n));

  zolv_p2p::ByteBudget::Lease lease;
  if (budget != nullptr && n > 0) {
    try {
      lease = co_await budget->acquire(n);
    } catch (const asio::system_error& e) {  // cancelled while waiting for room
      co_return std::unexpected(CodecError::io(e.code()));
    }
  }

  MessageRequest request;
  if constexpr (requires { stream.peek(); stream.consume(std::size_t{}); }) {
    // A stream that lends its buffer: bytes are appended from it as they come, with no
    // zero-filled room. Room for the whole payload is taken at once only when the budget holds
    // it already; otherwise the buffer follows what arrived.
    if (lease.bytes() >= n) request.data.reserve(n);
    while (request.data.size() < n) {
      auto got = co_await stream.peek();
      if (!got) co_return std::unexpected(CodecError::io(got.error()));
      if (got->empty()) co_return std::unexpected(CodecError::unexpected_eof());
      const std::size_t take = std::min<std::size_t>(got->size(), n - request.data.size());
      request.data.insert(request.data.end(), got->begin(), got->begin() + static_cast<std::ptrdiff_t>(take));
      stream.consume(take);
    }
    if (hold != nullptr) *hold = std::move(lease);
    co_return request;
  }
  while (request.data.size() < n) {
    const std::size_t at = request.data.size();
    const std::size_t want = std::min<std::size_t>(kReadChunk, n - at);
    request.data.resize(at + want);
    auto [ec, got] = co_await stream.async_read_some(asio::buffer(request.data.data() + at, want),
                                                     asio::experimental::as_tuple(asio::use_awaitable));
    request.data.resize(at + got);
    if (ec == asio::error::eof) {
      if (request.data.size() < n) co_return std::unexpected(CodecError::unexpected_eof());
      break;
    }
    if (ec) co_return std::unexpected(CodecError::io(ec));
  }
  if (hold != nullptr) *hold = std::move(lease);
  co_return request;
}

template <class Stream>
asio::awaitable<std::expected<MessageResponse, CodecError>> MessageCodec::read_response(Stream& stream,
                                                                                       std::string_view) {
  std::array<uint8_t, 1> byte{};
  if (auto r = co_await read_exact(stream, byte); !r) co_return std::unexpected(r.error());
  co_return decode_response(byte[0]);
}

template <class Stream>
asio::awaitable<std::expected<void, CodecError>> MessageCodec::write_request(Stream& stream, std::string_view,
                                                                             const MessageRequest& request) {
  // Small requests leave in one write, so header and payload share a packet.
  if (request.data.size() <= kReadChunk) co_return co_await write_all(stream, encode_request(request));
  const auto header = encode_request_header(static_cast<uint32_t>(request.data.size()));
  if (auto r = co_await write_all(stream, header); !r) co_return r;
  co_return co_await write_all(stream, request.data);
}

template <class Stream>
asio::awaitable<std::expected<void, CodecError>> MessageCodec::write_response(Stream& stream, std::string_view,
                                                                              const MessageResponse& response) {
  const std::array<uint8_t, 1> byte{encode_response(response)};
  co_return co_await write_all(stream, byte);
}

}  // namespace zolv_network
