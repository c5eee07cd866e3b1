/*
 * Passes discoveries from the instances to the behaviour through a bounded queue under a mutex. A
 * sender that finds it full may leave a signal, which is notified once when an item is taken or
 * the channel closes. Both sides are notified after the lock is released.
 */
#include "zolv_mdns/channel.hpp"

#include <algorithm>

namespace zolv_mdns {

DiscoveryChannel::SendResult DiscoveryChannel::try_send(const Discovery& d, const std::shared_ptr<Signal>& room) {
  std::unique_lock lock(mutex_);
  if (closed_) return SendResult::Closed;
  if (items_.size() >= capacity_) {
    if (room) {
      // Signals that no longer exist are swept out first, and a sender that keeps retrying is
      // listed only once, so the list stays small.
      std::erase_if(waiting_, [](const std::weak_ptr<Signal>& w) { return w.expired(); });
      const bool known = std::any_of(waiting_.begin(), waiting_.end(),
                                     [&](const std::weak_ptr<Signal>& w) { return w.lock() == room; });
      if (!known) waiting_.push_back(room);
    }
    return SendResult::Full;
  }
  items_.push_back(d);
  auto receiver = receiver_;
  lock.unlock();
  if (receiver) receiver->notify();
  return SendResult::Sent;
}

std::optional<Discovery> DiscoveryChannel::try_receive() {
  std::unique_lock lock(mutex_);
  if (items_.empty()) return std::nullopt;
  Discovery d = std::move(items_.front());
  items_.pop_front();
  wake_senders(lock);
  return d;
}

void DiscoveryChannel::close() {
  std::unique_lock lock(mutex_);
  closed_ = true;
  // Discoveries not yet received are discarded, and later sends report Closed.
  items_.clear();
  receiver_.reset();
  wake_senders(lock);
}

bool DiscoveryChannel::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void DiscoveryChannel::wake_senders(std::unique_lock<std::mutex>& lock) {
  if (waiting_.empty()) return;
  // The list is emptied under the lock and notified outside it, so a woken sender can call
  // try_send() without running into this mutex.
  auto waiting = std::move(waiting_);
  waiting_.clear();
  lock.unlock();
  for (auto& w : waiting)
    if (auto n = w.lock()) n->notify();
}

}  // namespace zolv_mdns
