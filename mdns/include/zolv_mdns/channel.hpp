#pragma once
// The two small thread-safe pieces the behaviour shares with its interface instances: a wake-up
// signal one task waits on and any thread raises, and the bounded channel that carries
// discoveries from the instances (many senders, one receiver).
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "zolv_mdns/packets.hpp"

namespace zolv_mdns {

// Raised any number of times, taken once: a raise while nobody waits is kept for the next wait.
class Notify {
 public:
  explicit Notify(asio::any_io_executor ex) : channel_(std::move(ex), 1) {}
  void raise() { channel_.try_send(asio::error_code{}, true); }
  // Completes after a raise (at once when one is pending); safe to cancel.
  asio::awaitable<void> wait();

 private:
  // (A signature of a lone error_code is ambiguous to Asio 1.22's channel traits.)
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> channel_;
};

// Discoveries from the instances to the behaviour.
class DiscoveryChannel {
 public:
  // The behaviour's channel holds 10 triples.
  static constexpr std::size_t kCapacity = 10;
  enum class SendResult { Sent, Full, Closed };

  explicit DiscoveryChannel(std::shared_ptr<Notify> receiver, std::size_t capacity = kCapacity)
      : receiver_(std::move(receiver)), capacity_(capacity) {}

  // When the channel is full, `room` (if given) is raised once room appears or the channel closes.
  SendResult try_send(const Discovery& d, const std::shared_ptr<Notify>& room = nullptr);
  std::optional<Discovery> try_receive();
  // The receiver is gone: sends fail from now on and every waiting sender is woken.
  void close();
  bool is_closed() const;

 private:
  void wake_senders(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::shared_ptr<Notify> receiver_;
  std::size_t capacity_;
  std::deque<Discovery> items_;
  std::vector<std::weak_ptr<Notify>> waiting_;
  bool closed_ = false;
};

}  // namespace zolv_mdns
