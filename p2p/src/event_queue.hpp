#pragma once
// The events a host or a behaviour reports, taken one at a time: producers wait for room beyond
// the capacity, the taker waits for an event; once closed, producers drop theirs and the taker
// gets what is left, then nullopt. Used on one strand.
#include <cstddef>
#include <deque>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <zolv_runtime/signal.hpp>

namespace zolv_p2p::detail {

template <typename Event>
class EventQueue {
 public:
  EventQueue(const asio::any_io_executor& ex, std::size_t capacity) : ready_(ex), room_(ex), capacity_(capacity) {}

  asio::awaitable<void> push(Event ev) {
    while (!closed_ && events_.size() >= capacity_) co_await room_.wait();
    if (closed_) co_return;
    events_.push_back(std::move(ev));
    ready_.notify();
  }

  asio::awaitable<std::optional<Event>> take() {
    while (events_.empty() && !closed_) co_await ready_.wait();
    if (events_.empty()) co_return std::nullopt;
    Event ev = std::move(events_.front());
    events_.pop_front();
    room_.notify();
    co_return ev;
  }

  void close() {
    closed_ = true;
    ready_.notify();
    room_.notify();
  }

 private:
  std::deque<Event> events_;
  zolv_runtime::Signal ready_;
  zolv_runtime::Signal room_;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace zolv_p2p::detail
