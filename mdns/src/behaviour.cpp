/*
 * Keeps one InterfaceState running per usable interface address and turns what they find into
 * items handed out one at a time. Interface changes arrive through a mutex-guarded inbox,
 * discoveries through a shared channel, and the end of an instance through two atomic flags, with
 * one shared signal announcing them. poll() works through these sources in a fixed order and arms
 * a single timer before it returns nothing; wait() then sleeps until the signal or that timer.
 * Callers therefore poll until nothing comes back and only then wait.
 */
#include "zolv_mdns/behaviour.hpp"

#include <algorithm>
#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "log.hpp"

namespace zolv_mdns {
namespace {

using Clock = std::chrono::steady_clock;

// Triples taken from the channel in one pass; the instances may refill it meanwhile.
constexpr std::size_t kMaxDrainPerPass = 4 * DiscoveryChannel::kCapacity;

bool usable(const asio::ip::address& a, bool ipv6_enabled) {
  if (a.is_v4()) {
    if (a.to_v4().to_bytes()[0] == 127) return false;
    return !ipv6_enabled;
  }
  if (a.to_v6() == asio::ip::address_v6::loopback()) return false;
  return ipv6_enabled;
}

asio::awaitable<void> wait_timer(asio::steady_timer& t) {
  // A cancelled timer ends the wait with an error code here instead of an exception; either way
  // the wait is over, so the code is dropped.
  asio::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

// Set by an instance's task when it ends by itself.
struct Behaviour::TaskEnd {
  // The task writes failed before ended, so whoever sees ended as true also reads the final value
  // of failed.
  std::atomic<bool> ended{false};
  std::atomic<bool> failed{false};
};

// The channel, the watcher task and the instance tasks all get the same signal, so one wait()
// hears every one of them.
Behaviour::Behaviour(asio::any_io_executor ex, MdnsConfig config, zolv_p2p::PeerId local_peer_id)
    : executor_(ex),
      config_(config),
      notify_(std::make_shared<Signal>(ex)),
      discovery_(std::make_shared<DiscoveryChannel>(notify_)),
      expiry_timer_(ex),
      listen_address_set_(std::make_shared<ListenAddressSet>()),
      local_peer_id_(std::move(local_peer_id)) {}

std::expected<std::unique_ptr<Behaviour>, std::string> Behaviour::create(asio::any_io_executor ex, MdnsConfig config,
                                                                         zolv_p2p::PeerId local_peer_id) {
  auto watcher = zolv_p2p::InterfaceWatcher::create(ex);
  if (!watcher) return std::unexpected(watcher.error());
  auto b = std::make_unique<Behaviour>(ex, config, std::move(local_peer_id));
  b->interface_watcher_ = *watcher;
  // Ends when the behaviour closes the watcher.
  asio::co_spawn(
      ex,
      [watcher = *watcher, inbox = b->interface_events_, notify = b->notify_]() -> asio::awaitable<void> {
        // This task works on its own handles to the watcher, inbox and signal and does not touch
        // the behaviour, so it may still be finishing after the behaviour is gone.
        while (auto e = co_await watcher->next()) {
          InterfaceEvent event;
          event.kind = e->kind == zolv_p2p::InterfaceEvent::Kind::Up     ? InterfaceEvent::Kind::Up
                       : e->kind == zolv_p2p::InterfaceEvent::Kind::Down ? InterfaceEvent::Kind::Down
                                                                         : InterfaceEvent::Kind::Error;
          event.address = e->address.address;
          event.error = e->error;
          {
            std::lock_guard lock(inbox->mutex);
            // At the limit the oldest event makes room for the new one, which bounds the inbox
            // even while nobody polls.
            if (inbox->events.size() >= kMaxPendingInterfaceEvents) inbox->events.pop_front();
            inbox->events.push_back(std::move(event));
          }
          notify->notify();
        }
      },
      asio::detached);
  return b;
}

Behaviour::~Behaviour() { shutdown(); }

// Runs once; the destructor calls it again without effect after an explicit shutdown. The flag is
// set first, and from then on poll() returns nothing.
void Behaviour::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  if (interface_watcher_) interface_watcher_->close();
  discovery_->close();
  // Each instance task holds its own reference to its state, so clearing the map alone would leave
  // the tasks running. They have to be aborted before their entries go.
  for (auto& [address, instance] : interface_tasks_)
    if (instance.state) instance.state->abort();
  interface_tasks_.clear();
  pending_events_.clear();
  expiry_timer_.cancel();
  timer_armed_ = false;
  // Releases a wait() that is still suspended, which would otherwise have nothing left to wake it.
  notify_->notify();
}

// Only queues the event, in the same inbox the watcher task fills; instances start and stop later,
// inside poll().
void Behaviour::on_interface_event(InterfaceEvent event) {
  {
    std::lock_guard lock(interface_events_->mutex);
    if (interface_events_->events.size() >= kMaxPendingInterfaceEvents) interface_events_->events.pop_front();
    interface_events_->events.push_back(std::move(event));
  }
  notify_->notify();
}

void Behaviour::on_new_listen_addr(const zolv_p2p::Multiaddr& address) { listen_address_set_->add(address); }

void Behaviour::on_expired_listen_addr(const zolv_p2p::Multiaddr& address) {
  listen_address_set_->remove(address);
}

// Gives one address per table entry, in order of discovery, and nothing when no peer is named. An
// entry past its expiry is still listed until a later poll() removes it.
std::vector<zolv_p2p::Multiaddr> Behaviour::addresses_of_peer(const std::optional<zolv_p2p::PeerId>& peer) const {
  std::vector<zolv_p2p::Multiaddr> out;
  if (!peer) return out;
  for (const auto& e : discovered_)
    if (e.peer == *peer) out.push_back(e.address);
  return out;
}

// Addresses waiting out a back-off are included, so a listed address need not have a running
// instance; instance_running() tells the two apart.
std::vector<asio::ip::address> Behaviour::instance_addresses() const {
  std::vector<asio::ip::address> out;
  for (const auto& [address, instance] : interface_tasks_) out.push_back(address);
  return out;
}

bool Behaviour::instance_running(const asio::ip::address& address) const {
  auto it = interface_tasks_.find(address);
  // state is tested before end because start_instance() sets both together: an address whose first
  // start failed has neither.
  return it != interface_tasks_.end() && it->second.state && !it->second.end->ended;
}

// On failure it returns false and leaves the instance as it was, and the caller is expected to
// call schedule_restart().
bool Behaviour::start_instance(const asio::ip::address& address, Instance& instance) {
  // A strand per instance keeps its handlers from running at the same time as each other, even
  // when several threads serve the executor.
  auto strand = asio::make_strand(executor_);
  auto state = InterfaceState::create(strand, address, config_, local_peer_id_, listen_address_set_, discovery_);
  if (!state) {
    logging::logger(logging::kMdns)->error("failed to create `InterfaceState`: {}", state.error().message());
    return false;
  }
  instance.state = *state;
  // Every start gets a fresh TaskEnd, so flags raised by an earlier run cannot mark the new one as
  // ended.
  instance.end = std::make_shared<TaskEnd>();
  instance.started = Clock::now();
  instance.restart_at.reset();
  asio::co_spawn(
      strand,
      [state = *state, end = instance.end, notify = notify_]() -> asio::awaitable<void> {
        // The lambda's captured pointer keeps the state alive until run() returns, even if the map
        // entry is erased meanwhile.
        const std::error_code ec = co_await state->run();
        end->failed = static_cast<bool>(ec);
        end->ended = true;
        notify->notify();
      },
      asio::detached);
  return true;
}

// Repeated failures wait 1, 2, 4 times kRestartBackoffMin and so on up to kRestartBackoffMax. A
// run of at least kStableRun puts the wait back to the minimum.
void Behaviour::schedule_restart(const asio::ip::address& address, Instance& instance, Instant now) {
  // Must be worked out before state is reset below. After a failed start state is already empty,
  // so such an attempt never counts as stable.
  const bool stable = instance.state && now - instance.started >= kStableRun;
  if (stable || instance.backoff == std::chrono::seconds(0)) {
    instance.backoff = kRestartBackoffMin;
  } else {
    instance.backoff = std::min(instance.backoff * 2, kRestartBackoffMax);
  }
  // An empty state together with restart_at is what marks the entry as waiting for
  // check_instances() and arm_timer().
  instance.state.reset();
  instance.restart_at = now + instance.backoff;
  logging::logger(logging::kMdns)->info("restarting instance on iface address after back-off address={} backoff={}s", address.to_string(),
             instance.backoff.count());
}

void Behaviour::handle_interface_event(const InterfaceEvent& e) {
  switch (e.kind) {
    case InterfaceEvent::Kind::Up: {
      if (!usable(e.address, config_.ipv6_enabled)) return;
      // A repeated Up is ignored, also during a back-off, so it neither doubles an instance nor
      // shortens the wait.
      if (interface_tasks_.contains(e.address)) return;
      Instance instance;
      if (!start_instance(e.address, instance)) {
        // Unlike a plain failure, the address keeps an entry and is tried again after a back-off.
        schedule_restart(e.address, instance, Clock::now());
      }
      interface_tasks_.emplace(e.address, std::move(instance));
      return;
    }
    case InterfaceEvent::Kind::Down: {
      auto it = interface_tasks_.find(e.address);
      if (it == interface_tasks_.end()) return;
      logging::logger(logging::kMdns)->info("dropping instance address={}", e.address.to_string());
      if (it->second.state) it->second.state->abort();
      // Erasing the entry also drops any pending restart, so an address that went down is not
      // tried again until a new Up.
      interface_tasks_.erase(it);
      return;
    }
    case InterfaceEvent::Kind::Error:
      logging::logger(logging::kMdns)->error("if watch returned an error: {}", e.error);
      return;
  }
}

void Behaviour::check_instances(Instant now) {
  for (auto& [address, instance] : interface_tasks_) {
    if (instance.state) {
      // Only a failed end leads to a restart. An instance that ended without an error, through a
      // closed channel or abort(), keeps its entry as it is.
      if (instance.end->ended && instance.end->failed) schedule_restart(address, instance, now);
      continue;
    }
    if (instance.restart_at && now >= *instance.restart_at && !start_instance(address, instance))
      schedule_restart(address, instance, now);
  }
}

// Returns one item per call. Nothing returned means that this pass found no more to report and the
// timer is set for wait(), or that the behaviour is shut down.
std::optional<PollItem> Behaviour::poll() {
  if (shut_down_) return std::nullopt;
  for (;;) {
    // 1. What is already waiting.
    if (!pending_events_.empty()) {
      PollItem item = std::move(pending_events_.front());
      pending_events_.pop_front();
      return item;
    }

    // 2. The interface watcher's events, then instances due to start again.
    std::deque<InterfaceEvent> changes;
    {
      std::lock_guard lock(interface_events_->mutex);
      // Swapping the whole queue out keeps the lock short, so starting instances below does not
      // hold up whoever adds events.
      changes.swap(interface_events_->events);
    }
    for (const auto& e : changes) handle_interface_event(e);
    check_instances(Clock::now());

    // 3. Discoveries from the instances.
    // Entries whose address starts with the same IP: the host that sent them.
    auto from_source = [&](const zolv_p2p::Multiaddr& a) {
      if (a.empty()) return std::size_t{0};
      const auto& ip = a.components().front();
      return static_cast<std::size_t>(std::count_if(discovered_.begin(), discovered_.end(), [&](const Entry& e) {
        return !e.address.empty() && e.address.components().front() == ip;
      }));
    };
    std::vector<PeerAddress> found;
    for (std::size_t i = 0; i < kMaxDrainPerPass; ++i) {
      auto d = discovery_->try_receive();
      if (!d) break;
      auto known = std::find_if(discovered_.begin(), discovered_.end(),
                                [&](const Entry& e) { return e.peer == d->peer && e.address == d->address; });
      if (known != discovered_.end()) {
        // A repeat can only extend an entry: one that expires in 120 s stays at 120 s when a
        // triple with 60 s arrives. Known entries are handled before the limits below, so they are
        // refreshed even when the table is full.
        known->expiry = std::max(known->expiry, d->expiry);
        continue;
      }
      if (discovered_.size() >= kMaxDiscovered) {
        logging::logger(logging::kMdns)->debug("discovered table full, dropping peer on address peer={} address={}", d->peer, d->address);
        continue;
      }
      if (from_source(d->address) >= kMaxDiscoveredPerSource) {
        logging::logger(logging::kMdns)->debug("source holds {} entries, dropping peer on address peer={} address={}", kMaxDiscoveredPerSource,
                    d->peer, d->address);
        continue;
      }
      logging::logger(logging::kMdns)->info("discovered peer on address peer={} address={}", d->peer, d->address);
      discovered_.push_back(Entry{d->peer, d->address, d->expiry});
      found.emplace_back(d->peer, d->address);
      pending_events_.push_back(NewAddressNotice{d->peer, d->address});
    }
    if (!found.empty()) {
      // The queue was empty when this pass began, so the front places the Discovered event ahead
      // of the notices just queued. Two new addresses give one Discovered with both, then two
      // notices.
      pending_events_.push_front(Event(Discovered{std::move(found)}));
      continue;
    }

    // 4. Expiry.
    const auto now = Clock::now();
    std::vector<PeerAddress> expired;
    std::erase_if(discovered_, [&](const Entry& e) {
      // An entry whose expiry equals now is already expired. Refreshes drained in step 3 have
      // moved their expiry by this point, so a peer renewed in time is not reported as lost.
      if (e.expiry > now) return false;
      logging::logger(logging::kMdns)->info("expired peer on address peer={} address={}", e.peer, e.address);
      expired.emplace_back(e.peer, e.address);
      return true;
    });
    if (!expired.empty()) {
      pending_events_.push_back(Event(Expired{std::move(expired)}));
      continue;
    }

    // 5. Wake up at the earliest expiry (or restart).
    arm_timer();
    return std::nullopt;
  }
}

// One timer covers both kinds of deadline: the earliest entry expiry and the earliest restart.
void Behaviour::arm_timer() {
  std::optional<Instant> earliest;
  for (const auto& e : discovered_)
    if (!earliest || e.expiry < *earliest) earliest = e.expiry;
  for (const auto& [address, instance] : interface_tasks_)
    if (instance.restart_at && (!earliest || *instance.restart_at < *earliest)) earliest = instance.restart_at;
  if (!earliest) {
    if (timer_armed_) expiry_timer_.cancel();
    timer_armed_ = false;
    return;
  }
  // Setting the expiry cancels waits pending on the timer, so it is only done when the time really
  // changes.
  if (!timer_armed_ || expiry_timer_.expiry() != *earliest) expiry_timer_.expires_at(*earliest);
  timer_armed_ = true;
}

asio::awaitable<void> Behaviour::wait() {
  using namespace asio::experimental::awaitable_operators;
  if (shut_down_ || !pending_events_.empty()) co_return;
  {
    std::lock_guard lock(interface_events_->mutex);
    // Catches an event queued after poll() emptied the inbox. The lock's scope ends before the
    // coroutine suspends, so the mutex is not held while it sleeps.
    if (!interface_events_->events.empty()) co_return;
  }
  if (timer_armed_) {
    // Whichever finishes first ends the wait and cancels the other. The timer's state dates from
    // the last poll() that returned nothing.
    co_await (notify_->wait() || wait_timer(expiry_timer_));
  } else {
    co_await notify_->wait();
  }
}

}  // namespace zolv_mdns
