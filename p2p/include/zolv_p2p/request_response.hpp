#pragma once
// Request-response (one stream per request) as a behaviour on the host's streams, like Kademlia:
// it serves its protocol through `Host::set_stream_handler` and opens streams on the host's
// connections. Each request carries bytes, each response one accepted flag; the codec decides
// how they look on the stream. What happens is reported as `RequestResponseEvent`s, taken one at
// a time with `next_event`. Call the members from the host's strand (or before the executor
// runs), as for `Host`; the awaitable operations may be awaited from any executor.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "zolv_p2p/host.hpp"
#include "zolv_p2p/peer_id.hpp"
#include "zolv_p2p/request_codec.hpp"

namespace zolv_p2p {

using RequestId = uint64_t;

struct RequestResponseConfig {
  std::string protocol = "/zolv/msg/1.0.0";
  // Requests are refused (and the protocol is not served) while no codec is set.
  std::shared_ptr<RequestCodec> codec;
  // A whole request (connect, open, negotiate, write, read the answer) must finish within this;
  // an inbound one must be read and answered within it.
  std::chrono::milliseconds request_timeout{30'000};
  // Request streams per connection and direction.
  std::size_t max_concurrent_streams = 100;
  // Events waiting for `next_event`; producers wait for room beyond this.
  std::size_t event_capacity = 256;
};

namespace detail {
struct PendingResponse;
class RequestResponseImpl;
}  // namespace detail

// Answers one inbound request. Dropping it unanswered abandons the request (the stream is reset).
class ResponseChannel {
 public:
  ResponseChannel() = default;
  explicit ResponseChannel(std::shared_ptr<detail::PendingResponse> state) : state_(std::move(state)) {}
  ResponseChannel(ResponseChannel&&) noexcept = default;
  ResponseChannel& operator=(ResponseChannel&&) noexcept;
  ResponseChannel(const ResponseChannel&) = delete;
  ResponseChannel& operator=(const ResponseChannel&) = delete;
  ~ResponseChannel();

  // False when the request is gone (timed out, stream reset) or was answered already.
  bool send(bool accepted);

 private:
  std::shared_ptr<detail::PendingResponse> state_;
};

struct InboundRequest {
  PeerId peer;
  ConnectionId connection;
  RequestId request;
  std::vector<uint8_t> data;
  ResponseChannel channel;
};
struct ResponseReceived {
  PeerId peer;
  RequestId request;
  bool accepted;
};
struct OutboundFailure {
  PeerId peer;
  RequestId request;
  std::string error;
};
struct InboundFailure {
  PeerId peer;
  ConnectionId connection;
  std::string error;
};

using RequestResponseEvent = std::variant<InboundRequest, ResponseReceived, OutboundFailure, InboundFailure>;

class RequestResponse {
 public:
  // Serves the protocol on `host` (when a codec is set) and lists it in identify.
  static std::shared_ptr<RequestResponse> create(std::shared_ptr<Host> host, RequestResponseConfig config);
  ~RequestResponse();

  const RequestResponseConfig& config() const;

  // Sends a request (connecting first when needed); the outcome arrives as ResponseReceived or
  // OutboundFailure.
  RequestId send_request(const PeerId& peer, std::vector<uint8_t> data);
  // The same, awaited directly (no event).
  asio::awaitable<std::expected<bool, std::string>> request(PeerId peer, std::vector<uint8_t> data);

  // The next event; nullopt once shut down and no event is left.
  asio::awaitable<std::optional<RequestResponseEvent>> next_event();

  // Stops serving; pending `next_event` calls end.
  void shutdown();

 private:
  explicit RequestResponse(std::shared_ptr<detail::RequestResponseImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::RequestResponseImpl> impl_;
};

}  // namespace zolv_p2p
