#pragma once
// How the request-response layer puts one request and one response on a stream. The layer is
// written against this interface; a codec written for Asio-style streams plugs in through
// `make_request_codec`.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "zolv_p2p/byte_budget.hpp"
#include "zolv_p2p/quic.hpp"

namespace zolv_p2p {

class RequestCodec {
 public:
  virtual ~RequestCodec() = default;
  // The request's announced length is charged to `budget`; the charge moves into `*hold`.
  virtual asio::awaitable<std::expected<std::vector<uint8_t>, std::string>> read_request(
      QuicStream& stream, std::string_view protocol, ByteBudget* budget, ByteBudget::Lease* hold) = 0;
  virtual asio::awaitable<std::expected<bool, std::string>> read_response(QuicStream& stream,
                                                                         std::string_view protocol) = 0;
  virtual asio::awaitable<std::expected<void, std::string>> write_request(QuicStream& stream,
                                                                          std::string_view protocol,
                                                                          std::vector<uint8_t> data) = 0;
  virtual asio::awaitable<std::expected<void, std::string>> write_response(QuicStream& stream,
                                                                           std::string_view protocol,
                                                                           bool accepted) = 0;
};

// Adapts a codec with static coroutine members read_request / read_response / write_request /
// write_response over an Asio stream, with a request type holding `data` and a response type
// holding `accepted`.
template <class Codec, class Request, class Response>
class RequestCodecFor final : public RequestCodec {
 public:
  asio::awaitable<std::expected<std::vector<uint8_t>, std::string>> read_request(
      QuicStream& stream, std::string_view protocol, ByteBudget* budget, ByteBudget::Lease* hold) override {
    auto r = co_await Codec::read_request(stream, protocol, budget, hold);
    if (!r) co_return std::unexpected(r.error().message);
    co_return std::move(r->data);
  }
  asio::awaitable<std::expected<bool, std::string>> read_response(QuicStream& stream,
                                                                 std::string_view protocol) override {
    auto r = co_await Codec::read_response(stream, protocol);
    if (!r) co_return std::unexpected(r.error().message);
    co_return r->accepted;
  }
  asio::awaitable<std::expected<void, std::string>> write_request(QuicStream& stream, std::string_view protocol,
                                                                  std::vector<uint8_t> data) override {
    Request req;
    req.data = std::move(data);
    auto r = co_await Codec::write_request(stream, protocol, req);
    if (!r) co_return std::unexpected(r.error().message);
    co_return std::expected<void, std::string>{};
  }
  asio::awaitable<std::expected<void, std::string>> write_response(QuicStream& stream, std::string_view protocol,
                                                                   bool accepted) override {
    Response resp;
    resp.accepted = accepted;
    auto r = co_await Codec::write_response(stream, protocol, resp);
    if (!r) co_return std::unexpected(r.error().message);
    co_return std::expected<void, std::string>{};
  }
};

template <class Codec, class Request, class Response>
std::shared_ptr<RequestCodec> make_request_codec() {
  return std::make_shared<RequestCodecFor<Codec, Request, Response>>();
}

}  // namespace zolv_p2p
