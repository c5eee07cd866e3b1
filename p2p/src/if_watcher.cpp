/*
 * Tracks the machine's IP addresses through a Linux rtnetlink socket and queues up, down and error
 * events for a reader. create() subscribes to changes, requests a full dump and starts run(),
 * which reads datagrams, has them parsed into events and applies those to the set of current
 * addresses. Changes to that set wake next(). When the kernel reports lost messages, a new dump is
 * requested and compared with the set. No lock guards the sets and the queue, so calls from
 * outside must not overlap with run().
 */
#include "zolv_p2p/if_watcher.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <zolv_runtime/signal.hpp>

#include "log.hpp"

namespace zolv_p2p {

namespace {

// Copies the bytes out with memcpy because the payload pointer need not be aligned. A family and
// length that do not fit give nullopt.
std::optional<asio::ip::address> address_from(int family, const void* data, std::size_t len, unsigned index) {
  if (family == AF_INET && len >= 4) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), data, 4);
    return asio::ip::address(asio::ip::address_v4(b));
  }
  if (family == AF_INET6 && len >= 16) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), data, 16);
    asio::ip::address_v6 a(b);
    // The same link-local address can exist on several interfaces, so the index is kept as its
    // scope to say which one is meant.
    if (a.is_link_local()) a.scope_id(index);
    return asio::ip::address(a);
  }
  return std::nullopt;
}

}  // namespace

// Walks one datagram, which may hold several messages, and keeps their events in order. A message
// with an impossible length ends the walk, but events parsed before it are still returned.
NetlinkParse parse_netlink_addresses(const uint8_t* data, std::size_t size) {
  NetlinkParse out;
  // Walk by hand with bounds checks: the netlink macros trust the lengths they read.
  std::size_t at = 0;
  while (size - at >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    std::memcpy(&h, data + at, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > size - at) break;
    const uint8_t* body = data + at + NLMSG_HDRLEN;
    const std::size_t body_len = h.nlmsg_len > NLMSG_HDRLEN ? h.nlmsg_len - NLMSG_HDRLEN : 0;
    if (h.nlmsg_type == NLMSG_DONE) {
      out.done = true;
    } else if (h.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr err{};
      if (body_len >= sizeof err) std::memcpy(&err, body, sizeof err);
      // An error message with code 0 is an acknowledgement. The kernel sends errno values negated,
      // hence the sign change for strerror.
      if (err.error != 0) out.failed = std::strerror(-err.error);
    } else if ((h.nlmsg_type == RTM_NEWADDR || h.nlmsg_type == RTM_DELADDR) && body_len >= sizeof(ifaddrmsg)) {
      ifaddrmsg ifa;
      std::memcpy(&ifa, body, sizeof ifa);
      const uint8_t* attr = body + NLMSG_ALIGN(sizeof(ifaddrmsg));
      const uint8_t* end = body + body_len;
      std::optional<asio::ip::address> local, address;
      // The header has room for only eight flag bits; an IFA_FLAGS attribute, if present, replaces
      // them with the full 32.
      uint32_t flags = ifa.ifa_flags;
      while (attr < end && static_cast<std::size_t>(end - attr) >= sizeof(rtattr)) {
        rtattr ra;
        std::memcpy(&ra, attr, sizeof ra);
        // Too small a length could keep the loop from advancing, and too large a one would read
        // beyond the message.
        if (ra.rta_len < sizeof(rtattr) || ra.rta_len > static_cast<std::size_t>(end - attr)) break;
        const void* payload = attr + RTA_LENGTH(0);
        const std::size_t payload_len = ra.rta_len - RTA_LENGTH(0);
        if (ra.rta_type == IFA_LOCAL) local = address_from(ifa.ifa_family, payload, payload_len, ifa.ifa_index);
        if (ra.rta_type == IFA_ADDRESS) address = address_from(ifa.ifa_family, payload, payload_len, ifa.ifa_index);
        if (ra.rta_type == IFA_FLAGS && payload_len >= 4) std::memcpy(&flags, payload, 4);
        attr += RTA_ALIGN(ra.rta_len);
      }
      // IFA_LOCAL is the interface's own address on point-to-point links (IFA_ADDRESS is the peer).
      auto a = local ? local : address;
      if (a) {
        // An IPv6 address still checking for duplicates cannot be bound yet: not up.
        const bool up = h.nlmsg_type == RTM_NEWADDR && !(flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED));
        // A new address that is not usable yet also becomes a Down; apply() ignores it unless the
        // address was up before.
        out.events.push_back(InterfaceEvent{up ? InterfaceEvent::Kind::Up : InterfaceEvent::Kind::Down,
                                            InterfaceAddress{*a, ifa.ifa_index, ifa.ifa_prefixlen}, {}});
      }
    }
    at += NLMSG_ALIGN(h.nlmsg_len);
    // Padding can reach past the buffer: a 70-byte message in a 70-byte datagram moves `at` to 72,
    // and the unsigned size - at would then wrap to a huge number.
    if (at > size) break;
  }
  return out;
}

namespace detail {

class InterfaceWatcherImpl : public std::enable_shared_from_this<InterfaceWatcherImpl> {
 public:
  // The descriptor takes over fd here and closes it in close() or on destruction.
  InterfaceWatcherImpl(asio::any_io_executor ex, int fd)
      : executor_(ex), socket_(ex, fd), changed_(ex) {}

  // Only sends the request; the answers arrive in run(), which calls finish_dump() at the end
  // marker. Clearing dump_seen_ makes the comparison cover this dump alone, even if an earlier one
  // was cut short.
  std::expected<void, std::string> request_dump() {
    struct {
      nlmsghdr h;
      ifaddrmsg m;
    } req{};
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    req.h.nlmsg_type = RTM_GETADDR;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = ++seq_;
    req.m.ifa_family = AF_UNSPEC;
    if (::send(socket_.native_handle(), &req, req.h.nlmsg_len, 0) < 0)
      return std::unexpected(std::string("netlink dump request failed: ") + std::strerror(errno));
    dumping_ = true;
    dump_seen_.clear();
    return {};
  }

  asio::awaitable<void> run() {
    // The running coroutine holds its own reference, so this object lives until the loop ends.
    auto self = shared_from_this();
    std::array<uint8_t, 32 * 1024> buf;
    while (!closed_) {
      const ssize_t n = ::recv(socket_.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // Reading comes first and waiting only once nothing is left, so queued datagrams are
        // drained without suspending in between.
        auto [ec] = co_await socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                                                asio::experimental::as_tuple(asio::use_awaitable));
        // close() closes the socket, which ends this wait with an error and so ends the loop.
        if (ec) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOBUFS) {
        // The kernel dropped changes: read the whole table again and reconcile.
        logging::logger(logging::kP2pSwarm)->debug("interface watcher overran; reading the address table again");
        if (auto r = request_dump(); !r) {
          fail(r.error());
          break;
        }
        continue;
      }
      if (n <= 0) {
        fail(n == 0 ? std::string("netlink socket closed") : std::string("netlink read failed: ") + std::strerror(errno));
        break;
      }
      auto parsed = parse_netlink_addresses(buf.data(), static_cast<std::size_t>(n));
      // Applied before the end marker is looked at, so addresses in the same datagram count as
      // listed when finish_dump() drops the rest.
      for (auto& ev : parsed.events) apply(ev);
      if (parsed.failed) {
        fail("netlink error: " + *parsed.failed);
        break;
      }
      if (parsed.done && dumping_) finish_dump();
    }
  }

  // Hands out queued events before it looks at closed_, so a final Error is still delivered after
  // the watcher has stopped; after that the result is nullopt.
  asio::awaitable<std::optional<InterfaceEvent>> next() {
    auto self = shared_from_this();
    for (;;) {
      if (!queue_.empty()) {
        InterfaceEvent ev = std::move(queue_.front());
        queue_.pop_front();
        // Remembers what the reader has been told, which push() needs to rebuild an overfull
        // backlog.
        if (ev.kind == InterfaceEvent::Kind::Up) delivered_.insert(ev.address);
        if (ev.kind == InterfaceEvent::Kind::Down) delivered_.erase(ev.address);
        co_return ev;
      }
      if (closed_) co_return std::nullopt;
      co_await changed_.wait();
      // Cancelled: take nothing.
      auto cs = co_await asio::this_coro::cancellation_state;
      // Throwing leaves the event in the queue for the next call, where returning it to a
      // cancelled caller would lose it.
      if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
    }
  }

  std::vector<InterfaceAddress> addresses() const { return {current_.begin(), current_.end()}; }

  void close() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    socket_.close(ignored);
    changed_.notify();
  }

 private:
  // Only a real change of current_ produces an event, so an address listed again by a second dump
  // stays silent. Live changes that arrive during a dump update dump_seen_ as well; otherwise
  // finish_dump() would drop an address added in the meantime.
  void apply(const InterfaceEvent& ev) {
    if (ev.kind == InterfaceEvent::Kind::Up) {
      if (dumping_) dump_seen_.insert(ev.address);
      if (current_.insert(ev.address).second) push(ev);
    } else if (ev.kind == InterfaceEvent::Kind::Down) {
      if (dumping_) dump_seen_.erase(ev.address);
      if (current_.erase(ev.address) > 0) push(ev);
    }
  }

  // Addresses the dump did not list are gone (a first dump starts from an empty table).
  void finish_dump() {
    dumping_ = false;
    for (auto it = current_.begin(); it != current_.end();) {
      if (!dump_seen_.count(*it)) {
        push(InterfaceEvent{InterfaceEvent::Kind::Down, *it, {}});
        it = current_.erase(it);
      } else {
        ++it;
      }
    }
    dump_seen_.clear();
  }

  void push(InterfaceEvent ev) {
    if (queue_.size() >= kMaxInterfaceEvents) {
      // The reader is far behind: replace the backlog by the difference between what it has
      // seen and what is up now.
      queue_.clear();
      // If the reader was last told that A is up and now only B is, the new backlog is Down for A,
      // then Up for B.
      for (const auto& a : delivered_)
        if (!current_.count(a)) queue_.push_back(InterfaceEvent{InterfaceEvent::Kind::Down, a, {}});
      for (const auto& a : current_)
        if (!delivered_.count(a)) queue_.push_back(InterfaceEvent{InterfaceEvent::Kind::Up, a, {}});
    } else {
      queue_.push_back(std::move(ev));
    }
    changed_.notify();
  }

  void fail(std::string why) {
    logging::logger(logging::kP2pSwarm)->warn("interface watcher stopped: {}", why);
    // Queued directly rather than through push(), where a full queue would be replaced by address
    // differences and the error lost.
    queue_.push_back(InterfaceEvent{InterfaceEvent::Kind::Error, {}, std::move(why)});
    close();
  }

  asio::any_io_executor executor_;
  asio::posix::stream_descriptor socket_;
  zolv_runtime::Signal changed_;
  uint32_t seq_ = 0;
  bool closed_ = false;
  bool dumping_ = false;
  std::set<InterfaceAddress> current_;
  // Addresses confirmed by the dump in progress; meaningful only while dumping_ is set.
  std::set<InterfaceAddress> dump_seen_;
  // Addresses the reader believes to be up, which lags behind current_ by whatever is still in the
  // queue.
  std::set<InterfaceAddress> delivered_;
  std::deque<InterfaceEvent> queue_;
};

}  // namespace detail

std::expected<std::shared_ptr<InterfaceWatcher>, std::string> InterfaceWatcher::create(asio::any_io_executor executor) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(std::string("cannot open netlink socket: ") + std::strerror(errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  // Subscribe before the dump, so no change between the two is missed.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    std::string why = std::string("cannot bind netlink socket: ") + std::strerror(errno);
    ::close(fd);
    return std::unexpected(why);
  }
  auto impl = std::make_shared<detail::InterfaceWatcherImpl>(executor, fd);
  // On failure impl is dropped here, and its descriptor closes the socket.
  if (auto r = impl->request_dump(); !r) return std::unexpected(r.error());
  asio::co_spawn(executor, impl->run(), asio::detached);
  return std::shared_ptr<InterfaceWatcher>(new InterfaceWatcher(std::move(impl)));
}

// run() keeps the implementation alive by itself, so without this close the loop would go on after
// the watcher is gone.
InterfaceWatcher::~InterfaceWatcher() { close(); }

asio::awaitable<std::optional<InterfaceEvent>> InterfaceWatcher::next() {
  // A reference of its own lets a suspended call finish even if the watcher is destroyed
  // meanwhile.
  auto impl = impl_;
  auto ev = co_await impl->next();
  co_return ev;
}

std::vector<InterfaceAddress> InterfaceWatcher::addresses() const { return impl_->addresses(); }

void InterfaceWatcher::close() { impl_->close(); }

}  // namespace zolv_p2p
