/*
 * Runs mDNS discovery for one local interface address: it sends service queries on a schedule,
 * answers queries from others, and passes peers found in responses to the behaviour. create()
 * opens a receive and a send socket, both non-blocking, and run() is then the loop that does the
 * work. Each pass tries the timer, the held-back answers, the send queue, the discovery queue and
 * one datagram, and sleeps in wait_for_work() when none of them moved. handle_datagram() sends
 * nothing itself but fills queues that the loop empties. abort() stops the loop through the same
 * executor, and ListenAddressSet is the locked list from which answers are built.
 */
#include "zolv_mdns/interface_state.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/chrono.h>

#include "log.hpp"
#include "random.hpp"

namespace zolv_mdns {
namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Each group address has two uses: create() joins it to receive, and the constructor makes it the
// destination of outgoing packets.
const asio::ip::address_v4 kGroupV4 = asio::ip::make_address_v4("224.0.0.251");
const asio::ip::address_v6 kGroupV6 = asio::ip::make_address_v6("ff02::fb");
// Steps done in a row before the instance lets other tasks of its thread run.
constexpr int kStepsBeforeYield = 64;

std::string probe_text(const ProbeState& p) {
  return fmt::format("{}({})", p.phase == ProbeState::Phase::Probing ? "Probing" : "Finished", p.interval);
}

// On a non-blocking socket these codes mean that the call would have had to wait, not that the
// socket failed, so run() keeps its work and sleeps until the socket is ready.
bool would_block(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

std::error_code set_reuse_port(udp::socket& s) {
  int on = 1;
  // errno is read straight after the failed call, before another call can overwrite it.
  if (::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    return std::error_code(errno, std::system_category());
  return {};
}

// Runs the steps in order and stops at the first error.
template <typename... Steps>
std::error_code first_error(Steps&&... steps) {
  // A later step may rely on the earlier ones having succeeded, as a bind relies on an open
  // socket. If no step fails, ec stays clear.
  std::error_code ec;
  ((ec ? void() : void(ec = steps())), ...);
  return ec;
}

}  // namespace

bool ListenAddressSet::add(const zolv_p2p::Multiaddr& a) {
  // The search and the insert share one exclusive hold of the lock; otherwise two threads adding
  // the same address could both miss it and store it twice.
  std::unique_lock lock(mutex_);
  if (std::find(addresses_.begin(), addresses_.end(), a) != addresses_.end()) return false;
  addresses_.push_back(a);
  return true;
}

bool ListenAddressSet::remove(const zolv_p2p::Multiaddr& a) {
  std::unique_lock lock(mutex_);
  return std::erase(addresses_, a) > 0;
}

std::vector<zolv_p2p::Multiaddr> ListenAddressSet::snapshot() const {
  // Readers share the lock. Returning a copy lets answer_query() format the addresses without
  // holding up writers, and a change made meanwhile shows up in the next answer.
  std::shared_lock lock(mutex_);
  return addresses_;
}

// Only ties the sockets to the executor. create() opens them and also sets the starting tick and
// probe state, so an instance is ready for run() only once create() has succeeded.
InterfaceState::InterfaceState(asio::any_io_executor ex, asio::ip::address addr, const MdnsConfig& config,
                               zolv_p2p::PeerId local, std::shared_ptr<ListenAddressSet> listen,
                               std::shared_ptr<DiscoveryChannel> sender)
    : executor_(ex),
      interface_address_(addr),
      recv_socket_(ex),
      send_socket_(ex),
      listen_address_set_(std::move(listen)),
      discovery_sender_(std::move(sender)),
      recv_buffer_(kRecvBufferSize),
      query_interval_(config.query_interval),
      timer_(ex),
      multicast_destination_(addr.is_v4() ? udp::endpoint(kGroupV4, kMdnsPort) : udp::endpoint(kGroupV6, kMdnsPort)),
      record_ttl_(config.record_ttl),
      local_peer_id_(std::move(local)),
      room_(std::make_shared<Signal>(ex)) {}

// Returns the instance, or the first socket error. It doesn't start the loop: nothing is sent or
// read until the caller runs run().
std::expected<std::shared_ptr<InterfaceState>, std::error_code> InterfaceState::create(
    asio::any_io_executor ex, asio::ip::address interface_address, const MdnsConfig& config,
    zolv_p2p::PeerId local_peer_id, std::shared_ptr<ListenAddressSet> listen_address_set,
    std::shared_ptr<DiscoveryChannel> discovery_sender) {
  logging::logger(logging::kMdns)->info("creating instance on iface address address={}", interface_address.to_string());
  std::shared_ptr<InterfaceState> s(new InterfaceState(ex, interface_address, config, std::move(local_peer_id),
                                                       std::move(listen_address_set),
                                                       std::move(discovery_sender)));
  auto& recv = s->recv_socket_;
  auto& send = s->send_socket_;
  asio::error_code ec;
  std::error_code failed;
  if (interface_address.is_v4()) {
    const auto iface = interface_address.to_v4();
    // The steps share ec, which each asio call sets anew. The reuse options have to come before
    // bind, because they let several sockets, such as those of other instances or another mDNS
    // program on the host, hold the same port.
    failed = first_error(
        [&] { recv.open(udp::v4(), ec); return std::error_code(ec); },
        [&] { recv.set_option(udp::socket::reuse_address(true), ec); return std::error_code(ec); },
        [&] { return set_reuse_port(recv); },
        [&] { recv.bind(udp::endpoint(asio::ip::address_v4::any(), kMdnsPort), ec); return std::error_code(ec); },
        [&] { recv.set_option(asio::ip::multicast::enable_loopback(true), ec); return std::error_code(ec); },
        [&] { recv.set_option(asio::ip::multicast::hops(255), ec); return std::error_code(ec); },
        [&] { recv.set_option(asio::ip::multicast::join_group(kGroupV4, iface), ec); return std::error_code(ec); },
        [&] { recv.non_blocking(true, ec); return std::error_code(ec); });
    if (!failed) {
      logging::logger(logging::kMdns)->debug("creating send socket for {}", iface.to_string());
      // Binding to port 0 lets the system pick a free port. outbound_interface sends the multicast
      // out through this interface instead of the one the routing table would choose.
      failed = first_error(
          [&] { send.open(udp::v4(), ec); return std::error_code(ec); },
          [&] { send.set_option(udp::socket::reuse_address(true), ec); return std::error_code(ec); },
          [&] { return set_reuse_port(send); },
          [&] { send.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec); return std::error_code(ec); },
          [&] { send.set_option(asio::ip::multicast::outbound_interface(iface), ec); return std::error_code(ec); },
          [&] { send.set_option(asio::ip::multicast::hops(255), ec); return std::error_code(ec); },
          [&] { send.non_blocking(true, ec); return std::error_code(ec); });
    }
  } else {
    // Both IPv6 sockets are set up in one chain, so the send socket is opened only when the
    // receive socket is complete.
    failed = first_error(
        [&] { recv.open(udp::v6(), ec); return std::error_code(ec); },
        [&] { recv.set_option(udp::socket::reuse_address(true), ec); return std::error_code(ec); },
        [&] { return set_reuse_port(recv); },
        [&] { recv.bind(udp::endpoint(asio::ip::address_v6::any(), kMdnsPort), ec); return std::error_code(ec); },
        [&] { recv.set_option(asio::ip::multicast::enable_loopback(true), ec); return std::error_code(ec); },
        [&] { recv.set_option(asio::ip::multicast::join_group(kGroupV6), ec); return std::error_code(ec); },
        [&] { recv.non_blocking(true, ec); return std::error_code(ec); },
        [&] { send.open(udp::v6(), ec); return std::error_code(ec); },
        [&] { send.set_option(udp::socket::reuse_address(true), ec); return std::error_code(ec); },
        [&] { return set_reuse_port(send); },
        [&] { send.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec); return std::error_code(ec); },
        [&] { send.set_option(asio::ip::multicast::hops(255), ec); return std::error_code(ec); },
        [&] { send.non_blocking(true, ec); return std::error_code(ec); });
  }
  // Closing a socket that was never opened does nothing, so this cleanup fits a failure at any
  // step.
  if (failed) {
    asio::error_code ignored;
    recv.close(ignored);
    send.close(ignored);
    return std::unexpected(failed);
  }
  // Adds 0 to 99 ms, so instances with the same configured interval don't all query in step.
  s->query_interval_ += std::chrono::milliseconds(random_below(100));
  // A tick that is already due makes the first pass of run() send a query at once.
  s->next_tick_ = Clock::now();
  s->probe_state_ = ProbeState{ProbeState::Phase::Probing, kInitialProbeInterval};
  return s;
}

// The work is posted because run() uses the same sockets and queues on this executor. The captured
// pointer keeps the instance alive until the handler has run.
void InterfaceState::abort() {
  asio::post(executor_, [self = shared_from_this()] {
    // Set before anything below can wake run(), which checks this flag at the top of each pass.
    self->aborted_ = true;
    asio::error_code ignored;
    self->recv_socket_.close(ignored);
    self->send_socket_.close(ignored);
    self->timer_.cancel();
    self->send_queue_.clear();
    self->discovered_queue_.clear();
    self->room_->notify();
  });
}

// Counts from the current time, so what was left of the previous wait is dropped. Only the field
// changes; wait_for_work() arms the real timer from it through next_wakeup().
void InterfaceState::reset_timer() {
  logging::logger(logging::kMdns)->trace("reset timer address={} probe_state={}", interface_address_.to_string(), probe_text(probe_state_));
  next_tick_ = Clock::now() + probe_state_.interval;
}

// When the queue is full, the oldest packet gives way to the new one, which bounds memory while
// the socket accepts nothing.
void InterfaceState::queue_packet(Packet p) {
  if (send_queue_.size() >= kMaxSendQueue) send_queue_.pop_front();
  send_queue_.push_back(std::move(p));
}

// Notes the time from which the rate limit counts and drops any held-back query, since this
// multicast answer reaches that asker too. One answer may be several packets with the same id.
void InterfaceState::answer_query(uint16_t id, Instant now) {
  last_query_response_ = now;
  deferred_query_.reset();
  const auto addresses = listen_address_set_->snapshot();
  for (auto& p : build_query_response(id, local_peer_id_, addresses, record_ttl_)) queue_packet(std::move(p));
}

// Enumeration has its own last-answer time and held-back id, so neither kind of answer delays the
// other.
void InterfaceState::answer_enumeration(uint16_t id, Instant now) {
  last_enumeration_response_ = now;
  deferred_enumeration_.reset();
  queue_packet(build_service_discovery_response(id, record_ttl_));
}

// Earliest moment at which run() has timed work. The sums must match the conditions tested there:
// an earlier wake-up would find nothing to do, a later one would delay the answer. If the tick is
// due at 100 s, the last answer went out at 40 s and the response interval were 1 s, a held-back
// query gives 41 s.
Instant InterfaceState::next_wakeup() const {
  Instant t = next_tick_;
  if (deferred_query_) t = std::min(t, last_query_response_ + kResponseInterval);
  if (deferred_enumeration_) t = std::min(t, last_enumeration_response_ + kResponseInterval);
  return t;
}

void InterfaceState::handle_datagram(std::size_t n, const udp::endpoint& from) {
  auto packet = MdnsPacket::new_from_bytes(std::span(recv_buffer_.data(), n), from);
  if (!packet) {
    logging::logger(logging::kMdns)->debug("Parsing mdns packet failed: {}", packet.error().message);
    return;
  }
  // The message parsed, but it asks for neither the service name nor the enumeration name.
  if (!*packet) return;
  const auto now = Clock::now();
  const std::string iface = interface_address_.to_string();
  if (const auto* q = std::get_if<MdnsQuery>(&(*packet)->kind())) {
    logging::logger(logging::kMdns)->trace("received query from remote address on address address={} remote_address={}", iface,
                from.address().to_string());
    // Too soon after the last answer, so the id is kept for run() to answer later. A newer query
    // overwrites it: a burst within the interval gets one answer, carrying the last id.
    if (now - last_query_response_ < kResponseInterval) {
      deferred_query_ = q->query_id;
      return;
    }
    answer_query(q->query_id, now);
  } else if (const auto* r = std::get_if<MdnsResponse>(&(*packet)->kind())) {
    logging::logger(logging::kMdns)->trace("received response from remote address on address address={} remote_address={}", iface,
                from.address().to_string());
    for (auto& d : r->extract_discovered(now, local_peer_id_)) {
      // The oldest discovery makes way when the behaviour isn't taking them fast enough.
      if (discovered_queue_.size() >= kMaxDiscoveredQueue) discovered_queue_.pop_front();
      discovered_queue_.push_back(std::move(d));
    }
    // With something to report, the quick probing ends and the next query is a full
    // query_interval_ away.
    if (!discovered_queue_.empty()) {
      probe_state_ = ProbeState{ProbeState::Phase::Finished, query_interval_};
      reset_timer();
    }
  } else if (const auto* sd = std::get_if<MdnsServiceDiscovery>(&(*packet)->kind())) {
    logging::logger(logging::kMdns)->trace("received service discovery from remote address on address address={} remote_address={}", iface,
                from.address().to_string());
    if (now - last_enumeration_response_ < kResponseInterval) {
      deferred_enumeration_ = sd->query_id;
      return;
    }
    answer_enumeration(sd->query_id, now);
  }
}

// Ends with an empty code when aborted or when the discovery channel is closed, and with the
// socket's error when reading fails. A failed send costs only that packet.
asio::awaitable<std::error_code> InterfaceState::run() {
  // Keeps the instance alive across the co_awaits even if the other owners let go of it.
  auto self = shared_from_this();
  int steps = 0;
  for (;;) {
    if (aborted_) co_return std::error_code{};
    bool progressed = false;
    const auto now = Clock::now();

    // 1. Timer: a new query, and the next step of the probe schedule.
    if (now >= next_tick_) {
      logging::logger(logging::kMdns)->trace("tick address={} probe_state={}", interface_address_.to_string(), probe_text(probe_state_));
      logging::logger(logging::kMdns)->trace("sending query on iface address={}", interface_address_.to_string());
      queue_packet(build_query());
      if (probe_state_.phase == ProbeState::Phase::Probing) {
        // The interval doubles before it is used, so the first wait is twice the initial one.
        // Starting from 1 s with a query_interval_ of 10 s, the waits are 2, 4 and 8 s; then 16 s
        // passes the limit and the phase finishes at 10 s.
        const auto doubled = probe_state_.interval * 2;
        probe_state_ = doubled >= query_interval_ ? ProbeState{ProbeState::Phase::Finished, query_interval_}
                                                  : ProbeState{ProbeState::Phase::Probing, doubled};
        reset_timer();
      } else {
        // Periodic: ticks missed while the task did not run are skipped, not made up.
        const auto period = probe_state_.interval;
        // Stepping from the old tick rather than from now keeps the rhythm free of drift. With a
        // period of 10, a tick due at 100 and now at 135, this gives 110, and the next line adds
        // 10 * (25 / 10 + 1) = 30, giving 140.
        next_tick_ += period;
        if (next_tick_ <= now) next_tick_ += period * ((now - next_tick_) / period + 1);
      }
      progressed = true;
    }

    // Answers held back by the rate limit, once their interval is over.
    if (deferred_query_ && now - last_query_response_ >= kResponseInterval) {
      // The id is passed by value, so it survives the reset of deferred_query_ inside the call.
      answer_query(*deferred_query_, now);
      progressed = true;
    }
    if (deferred_enumeration_ && now - last_enumeration_response_ >= kResponseInterval) {
      answer_enumeration(*deferred_enumeration_, now);
      progressed = true;
    }

    // 2. Send the front packet.
    if (!send_queue_.empty()) {
      asio::error_code ec;
      // If the send would block, the packet stays at the front and progressed isn't set for it;
      // wait_for_work() then also waits for the socket to become writable.
      send_socket_.send_to(asio::buffer(send_queue_.front()), multicast_destination_, 0, ec);
      if (!ec) {
        logging::logger(logging::kMdns)->trace("sent packet on iface address address={}", interface_address_.to_string());
        send_queue_.pop_front();
        progressed = true;
      } else if (!would_block(ec)) {
        if (aborted_) co_return std::error_code{};
        logging::logger(logging::kMdns)->error("error sending packet on iface address {} error={}", interface_address_.to_string(), ec.message());
        // Dropped rather than retried, so one packet that can't be sent doesn't hold up those
        // behind it.
        send_queue_.pop_front();
        progressed = true;
      }
    }

    // 3. Hand a discovery to the behaviour.
    bool room_wanted = false;
    if (!discovered_queue_.empty()) {
      // The discovery leaves the queue only once it is Sent. room_ goes along because
      // wait_for_work() waits on it after a Full result.
      switch (discovery_sender_->try_send(discovered_queue_.front(), room_)) {
        case DiscoveryChannel::SendResult::Sent:
          discovered_queue_.pop_front();
          progressed = true;
          break;
        case DiscoveryChannel::SendResult::Full:
          room_wanted = true;
          break;
        case DiscoveryChannel::SendResult::Closed:
          co_return std::error_code{};
      }
    }

    // 4. Read one datagram.
    {
      asio::error_code ec;
      udp::endpoint from;
      // Reading is tried even when sending or the channel is stuck, so neither stops incoming
      // traffic from being handled.
      const std::size_t n = recv_socket_.receive_from(asio::buffer(recv_buffer_), from, 0, ec);
      if (!ec) {
        handle_datagram(n, from);
        progressed = true;
      } else if (!would_block(ec)) {
        if (aborted_) co_return std::error_code{};
        logging::logger(logging::kMdns)->error("failed reading datagram: {}", ec.message());
        co_return ec;
      }
    }

    if (progressed) {
      // Counts passes in a row that did something. Under steady traffic the loop would otherwise
      // never suspend and would starve the other tasks; the post puts it at the back of the
      // executor's queue.
      if (++steps >= kStepsBeforeYield) {
        steps = 0;
        co_await asio::post(executor_, asio::use_awaitable);
      }
      continue;
    }
    steps = 0;
    co_await wait_for_work(room_wanted);
  }
}

namespace {

// redirect_error stores a cancellation in ec instead of throwing it. The wait then counts as
// finished for the || in wait_for_work(), which is how abort() gets a sleeping loop to resume.
asio::awaitable<void> wait_timer(asio::steady_timer& t) {
  asio::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> wait_socket(udp::socket& s, udp::socket::wait_type w) {
  asio::error_code ec;
  co_await s.async_wait(w, asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<void> InterfaceState::wait_for_work(bool room_wanted) {
  using namespace asio::experimental::awaitable_operators;
  // A time already past is fine: the wait then completes at once.
  timer_.expires_at(next_wakeup());
  const bool sending = !send_queue_.empty();
  // Writability is awaited only with a packet queued. An idle UDP socket is usually writable, so
  // the wait would otherwise end immediately and run() would spin. The || resumes when one wait
  // finishes and cancels the others.
  if (sending && room_wanted) {
    co_await (wait_timer(timer_) || wait_socket(recv_socket_, udp::socket::wait_read) ||
              wait_socket(send_socket_, udp::socket::wait_write) || room_->wait());
  } else if (sending) {
    co_await (wait_timer(timer_) || wait_socket(recv_socket_, udp::socket::wait_read) ||
              wait_socket(send_socket_, udp::socket::wait_write));
  } else if (room_wanted) {
    co_await (wait_timer(timer_) || wait_socket(recv_socket_, udp::socket::wait_read) || room_->wait());
  } else {
    co_await (wait_timer(timer_) || wait_socket(recv_socket_, udp::socket::wait_read));
  }
}

}  // namespace zolv_mdns
