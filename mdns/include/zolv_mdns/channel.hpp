#pragma once
// The bounded channel that carries discoveries from the interface instances to the behaviour
// (many senders, one receiver), with the runtime's wake-up signal for the receiver and for
// senders waiting for room.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <zolv_runtime/signal.hpp>

#include "zolv_mdns/packets.hpp"

namespace zolv_mdns {

using zolv_runtime::Signal;

// Discoveries from the instances to the behaviour.
class DiscoveryChannel {
 public:
  // The behaviour's channel holds 10 triples.
  static constexpr std::size_t kCapacity = 10;
  enum class SendResult { Sent, Full, Closed };

  explicit DiscoveryChannel(std::shared_ptr<Signal> receiver, std::size_t capacity = kCapacity)
      : receiver_(std::move(receiver)), capacity_(capacity) {}

  // When the channel is full, `room` (if given) is notified once room appears or the channel closes.
  SendResult try_send(const Discovery& d, const std::shared_ptr<Signal>& room = nullptr);
  std::optional<Discovery> try_receive();
  // The receiver is gone: sends fail from now on and every waiting sender is woken.
  void close();
  bool is_closed() const;

 private:
  void wake_senders(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::shared_ptr<Signal> receiver_;
  std::size_t capacity_;
  std::deque<Discovery> items_;
  std::vector<std::weak_ptr<Signal>> waiting_;
  bool closed_ = false;
};

}  // namespace zolv_mdns
