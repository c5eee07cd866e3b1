/*
 * Sends requests that are answered with a single yes or no, each on its own QUIC stream, and
 * serves those of other peers. An inbound stream is read, handed to the application as an event
 * with a ResponseChannel, and held until that channel is answered or dropped. Outbound requests
 * connect, wait for a free slot, then propose the protocol, write and read the reply. Both
 * directions share per-connection slots, which bound the streams in progress and are discarded
 * when the host reports the connection closed. The state belongs to the host's strand, and the
 * public awaitable calls move there themselves.
 */
#include "zolv_p2p/request_response.hpp"

#include <map>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "event_queue.hpp"
#include <zolv_runtime/signal.hpp>
#include "stream_io.hpp"
#include <zolv_runtime/executor_target.hpp>

namespace zolv_p2p {
namespace detail {

// Links the serving coroutine with the ResponseChannel given to the application. An empty answer
// means undecided, while false is a real refusal. Whoever changes a field must notify afterwards,
// or the coroutine keeps waiting.
struct PendingResponse {
  explicit PendingResponse(const asio::any_io_executor& ex) : changed(ex) {}
  std::optional<bool> answer;
  bool abandoned = false;  // dropped unanswered, or the request is gone
  zolv_runtime::Signal changed;
};

// Request streams in progress on one connection.
struct ConnectionSlots {
  explicit ConnectionSlots(const asio::any_io_executor& ex) : room(ex) {}
  std::size_t inbound = 0;
  std::size_t outbound = 0;
  zolv_runtime::Signal room;  // an outbound slot came free, or the connection closed
  // Needed because the entry leaves the map on closing while waiting requests still hold it; this
  // flag is how they find out.
  bool closed = false;
  std::string cause;
};

class RequestResponseImpl : public std::enable_shared_from_this<RequestResponseImpl> {
 public:
  // Members are initialised in the order they are declared, and this relies on it: executor reads
  // host, and events reads both executor and config.
  RequestResponseImpl(std::shared_ptr<Host> h, RequestResponseConfig cfg)
      : host(std::move(h)), executor(host->executor()), config(std::move(cfg)), events(executor, config.event_capacity) {}

  std::shared_ptr<Host> host;
  asio::any_io_executor executor;
  RequestResponseConfig config;
  std::map<ConnectionId, std::shared_ptr<ConnectionSlots>> slots;
  EventQueue<RequestResponseEvent> events;
  // One counter numbers inbound and outbound requests alike, so the ids of the two kinds do not
  // overlap.
  RequestId next_request = 0;
  bool stopped = false;

  // Also false when the executor is not a strand at all; callers then take the route through
  // co_spawn, which works in either case.
  bool on_strand() const {
    auto* s = zolv_runtime::executor_target<asio::strand<asio::any_io_executor>>(executor);
    return s != nullptr && s->running_in_this_thread();
  }

  asio::awaitable<void> emit(RequestResponseEvent ev) {
    // Keeps the object, and with it the queue, alive while the push is suspended.
    auto self = shared_from_this();
    co_await events.push(std::move(ev));
  }

  asio::awaitable<std::optional<RequestResponseEvent>> take_event() {
    auto self = shared_from_this();
    co_return co_await events.take();
  }

  // The slots of a live connection (nullptr once the host has let it go).
  std::shared_ptr<ConnectionSlots> slots_of(ConnectionId id) {
    if (auto it = slots.find(id); it != slots.end()) return it->second;
    // Without this test, a late call for a closed connection would create an entry that no further
    // close report would remove.
    if (!host->has_connection(id)) return nullptr;
    return slots[id] = std::make_shared<ConnectionSlots>(executor);
  }

  // Marks the slots before waking and erasing them: a request waiting for room holds its own
  // pointer, sees closed and returns the cause.
  void connection_closed(ConnectionId id, const std::string& cause) {
    auto it = slots.find(id);
    if (it == slots.end()) return;
    it->second->closed = true;
    it->second->cause = cause;
    it->second->room.notify();
    slots.erase(it);
  }

  // Handles one inbound stream from reading the request to writing the reply. Each failure after
  // the first check is reported as an InboundFailure event.
  asio::awaitable<void> serve(QuicStream stream, InboundStreamInfo info) {
    auto self = shared_from_this();
    auto s = std::make_shared<QuicStream>(std::move(stream));
    const PeerId peer = info.peer;
    const ConnectionId conn = info.connection;
    auto slot = slots_of(conn);
    if (stopped || !slot) {
      s->reset(0);
      co_return;
    }
    if (slot->inbound >= config.max_concurrent_streams) {
      s->reset(0);
      RequestResponseEvent ev = InboundFailure{peer, conn, "too many concurrent request streams"};
      co_await emit(std::move(ev));
      co_return;
    }
    ++slot->inbound;
    struct Release {
      ConnectionSlots& c;
      // Gives the slot back on every way out of the coroutine. It is declared after slot and so
      // destroyed before it, while the counter still exists.
      ~Release() { --c.inbound; }
    } release{*slot};

    auto pending = std::make_shared<PendingResponse>(executor);
    // When time runs out, the callback marks the request abandoned and wakes the wait for an
    // answer, which would otherwise last as long as the application kept the channel.
    StreamDeadline guard(executor, config.request_timeout, s, [pending] {
      pending->abandoned = true;
      pending->changed.notify();
    });
    ByteBudget::Lease lease;
    auto req = co_await config.codec->read_request(*s, config.protocol, &info.budget, &lease);
    if (!req) {
      s->reset(0);
      std::string why = guard.fired() ? std::string("request timed out") : req.error();
      RequestResponseEvent ev = InboundFailure{peer, conn, why};
      co_await emit(std::move(ev));
      co_return;
    }
    // Assigned only once the request has been read in full, which is why InboundFailure carries no
    // id.
    const RequestId id = ++next_request;
    {
      // The channel travels inside the event. If the event is discarded unread, the channel's
      // destructor marks the request abandoned and the wait below ends.
      RequestResponseEvent ev = InboundRequest{peer, conn, id, std::move(*req), ResponseChannel(pending)};
      co_await emit(std::move(ev));
    }
    while (!pending->answer && !pending->abandoned) co_await pending->changed.wait();
    // Tests the answer and not the abandoned flag, so an answer given just before the time-out is
    // still sent.
    if (!pending->answer) {
      s->reset(0);
      std::string why = guard.fired() ? "request timed out" : "request not answered";
      RequestResponseEvent ev = InboundFailure{peer, conn, why};
      co_await emit(std::move(ev));
      co_return;
    }
    // The request is now with the application and answered, so its share of the budget is returned
    // before the write, which may take a while.
    lease.reset();
    auto w = co_await config.codec->write_response(*s, config.protocol, *pending->answer);
    if (!w) {
      RequestResponseEvent ev = InboundFailure{peer, conn, w.error()};
      co_await emit(std::move(ev));
      co_return;
    }
    // Ends our direction, which tells the requester that nothing follows the reply.
    s->close_write();
    // The requester ends its side after the request; wait briefly so the stream closes cleanly.
    StreamDeadline grace(executor, kEndOfStreamGrace, s);
    co_await read_to_end(*s, 0);
  }

  asio::awaitable<std::expected<bool, std::string>> request(PeerId peer, std::vector<uint8_t> data) {
    auto self = shared_from_this();
    if (!config.codec) co_return std::unexpected(std::string("request-response not configured"));
    // Fixed before connecting, so time spent there and waiting for a slot is taken off the
    // stream's allowance. With a limit of 10 seconds, 3 spent beforehand leave 7.
    const auto deadline = std::chrono::steady_clock::now() + config.request_timeout;
    auto conn = co_await host->connect_peer(peer);
    if (!conn) co_return std::unexpected(conn.error().message);
    auto slot = slots_of(*conn);
    if (!slot) co_return std::unexpected(std::string("connection closed"));
    while (slot->outbound >= config.max_concurrent_streams && !slot->closed) co_await slot->room.wait();
    if (slot->closed) co_return std::unexpected("connection closed: " + slot->cause);
    // Nothing suspends between the loop's last test and this increment, so two woken requests
    // cannot take the same slot: the second tests again and waits.
    ++slot->outbound;
    struct Release {
      ConnectionSlots& c;
      ~Release() {
        --c.outbound;
        // Wakes requests waiting for room on this connection.
        c.room.notify();
      }
    } release{*slot};
    auto opened = co_await host->open_stream(*conn);
    if (!opened) co_return std::unexpected(opened.error().message);
    auto s = std::make_shared<QuicStream>(std::move(*opened));
    StreamDeadline guard(executor, time_left(deadline), s);
    // Once the guard has fired, the stream's own error is merely a consequence, so the time-out is
    // reported in its place.
    auto fail = [&](std::string why) -> std::expected<bool, std::string> {
      return std::unexpected(guard.fired() ? std::string("request timed out") : std::move(why));
    };
    // The request follows the proposal at once: one protocol is offered, so the answer can only
    // be its echo or "na", and waiting for it would cost every request a round trip.
    MultistreamDialer dialer({config.protocol});
    if (auto r = co_await propose_outbound(*s, dialer); !r) co_return fail(r.error());
    auto written = co_await config.codec->write_request(*s, config.protocol, std::move(data));
    if (written)
      if (auto ec = s->close_write()) written = std::unexpected(ec.message());
    // A refusal explains a failed write better than the reset that follows it.
    if (auto r = co_await await_agreement(*s, dialer); !r) co_return fail(r.error());
    if (!written) co_return fail(written.error());
    auto resp = co_await config.codec->read_response(*s, config.protocol);
    if (!resp) co_return fail(resp.error());
    // The responder ends its side after the byte; wait briefly so the stream closes cleanly.
    StreamDeadline grace(executor, kEndOfStreamGrace, s);
    co_await read_to_end(*s, 0);
    co_return *resp;
  }

  // Turns the result into one event, ResponseReceived or OutboundFailure, with the id that
  // send_request returned. A refusal by the peer is a response of false, not a failure.
  asio::awaitable<void> request_with_events(PeerId peer, RequestId id, std::vector<uint8_t> data) {
    auto self = shared_from_this();
    auto r = co_await request(peer, std::move(data));
    if (r) {
      RequestResponseEvent ev = ResponseReceived{peer, id, *r};
      co_await emit(std::move(ev));
    } else {
      RequestResponseEvent ev = OutboundFailure{peer, id, r.error()};
      co_await emit(std::move(ev));
    }
  }

  void shutdown() {
    if (stopped) return;
    stopped = true;
    // The handler was installed only if there was a codec, so it is removed under the same
    // condition.
    if (config.codec) host->remove_stream_handler(config.protocol);
    events.close();
  }
};

}  // namespace detail

// ---- ResponseChannel ----

ResponseChannel& ResponseChannel::operator=(ResponseChannel&& o) noexcept {
  // Without this test, assigning a channel to itself would move its state into old and abandon a
  // request still waiting.
  if (this != &o) {
    ResponseChannel old(std::move(*this));  // abandons what this channel held
    state_ = std::move(o.state_);
  }
  return *this;
}

// Does nothing after a successful send, for a moved-from channel, or once the serving side has
// given up.
ResponseChannel::~ResponseChannel() {
  if (state_ && !state_->answer && !state_->abandoned) {
    state_->abandoned = true;
    state_->changed.notify();
  }
}

// Succeeds at most once. True means the answer was recorded for the serving coroutine, not that it
// reached the peer; false means it was already answered or abandoned.
bool ResponseChannel::send(bool accepted) {
  if (!state_ || state_->answer || state_->abandoned) return false;
  state_->answer = accepted;
  state_->changed.notify();
  return true;
}

// ---- RequestResponse ----

std::shared_ptr<RequestResponse> RequestResponse::create(std::shared_ptr<Host> host, RequestResponseConfig config) {
  auto impl = std::make_shared<detail::RequestResponseImpl>(std::move(host), std::move(config));
  // The implementation owns the host and the host keeps these callbacks, so a strong pointer here
  // would form a cycle and neither would ever be freed.
  std::weak_ptr<detail::RequestResponseImpl> weak = impl;
  impl->host->on_connection_closed([weak](ConnectionId id, const std::string& cause) {
    if (auto self = weak.lock()) self->connection_closed(id, cause);
  });
  if (impl->config.codec) {
    impl->host->set_connection_stream_handler(
        impl->config.protocol, [weak](QuicStream s, InboundStreamInfo info) -> asio::awaitable<void> {
          if (auto self = weak.lock()) return self->serve(std::move(s), std::move(info));
          // The object is gone, so the stream is refused. The lambda is no coroutine itself and
          // must still return an awaitable, hence the empty one.
          s.reset(0);
          return [](QuicStream) -> asio::awaitable<void> { co_return; }(std::move(s));
        });
  }
  return std::shared_ptr<RequestResponse>(new RequestResponse(std::move(impl)));
}

RequestResponse::~RequestResponse() { impl_->shutdown(); }

const RequestResponseConfig& RequestResponse::config() const { return impl_->config; }

// Returns before anything is sent; the outcome arrives later through next_event under this id.
RequestId RequestResponse::send_request(const PeerId& peer, std::vector<uint8_t> data) {
  const RequestId id = ++impl_->next_request;
  asio::co_spawn(impl_->executor, impl_->request_with_events(peer, id, std::move(data)), asio::detached);
  return id;
}

// The awaitable operations run on the host's strand whatever executor the caller is on. (The
// operations are named locals: GCC 12 mishandles temporaries inside co_await expressions.)
asio::awaitable<std::expected<bool, std::string>> RequestResponse::request(PeerId peer, std::vector<uint8_t> data) {
  // A copy, so the implementation outlives the handle if that is destroyed during the wait.
  auto impl = impl_;
  // Already on the strand, so the operation is awaited directly and saves a spawn.
  if (impl->on_strand()) co_return co_await impl->request(std::move(peer), std::move(data));
  auto op = asio::co_spawn(impl->executor, impl->request(std::move(peer), std::move(data)), asio::use_awaitable);
  co_return co_await std::move(op);
}

asio::awaitable<std::optional<RequestResponseEvent>> RequestResponse::next_event() {
  auto impl = impl_;
  // Takes the same two routes as request, so the queue is touched only on the host's executor.
  if (impl->on_strand()) co_return co_await impl->take_event();
  auto op = asio::co_spawn(impl->executor, impl->take_event(), asio::use_awaitable);
  co_return co_await std::move(op);
}

void RequestResponse::shutdown() { impl_->shutdown(); }

}  // namespace zolv_p2p
