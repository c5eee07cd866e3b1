#pragma once
// Bounded first-in first-out channels between tasks, bounded in entries and optionally in bytes.
// Unlike a plain Asio channel, a receive that is cancelled never takes an item, and a receiver
// can wait for an item without taking it, so a task can wait on several sources at once and
// lose nothing to the ones that did not win.
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include "zolv_runtime/signal.hpp"

namespace zolv_runtime {

enum class TrySendError { Full, Closed };

namespace detail {

template <class T>
class ChannelState {
 public:
  using Weight = std::function<std::size_t(const T&)>;

  ChannelState(std::size_t capacity, std::size_t byte_limit, Weight weight)
      : capacity_(capacity == 0 ? 1 : capacity), byte_limit_(byte_limit), weight_(std::move(weight)) {}

  // Sender side. The item is taken only on success.
  std::expected<void, TrySendError> try_push(T& item) {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return std::unexpected(TrySendError::Closed);
    const std::size_t w = weigh(item);
    if (!has_room(w)) return std::unexpected(TrySendError::Full);
    push_locked(item, w);
    return {};
  }

  // Waits for room; false (item dropped) when the receiver is gone.
  asio::awaitable<bool> push(T item) {
    for (;;) {
      std::shared_ptr<Signal> signal;
      {
        std::lock_guard lock(mutex_);
        if (receiver_gone_) co_return false;
        const std::size_t w = weigh(item);
        if (has_room(w)) {
          push_locked(item, w);
          co_return true;
        }
        signal = std::make_shared<Signal>(co_await asio::this_coro::executor);
        send_waiters_.push_back(signal);
      }
      co_await wait_on(signal, send_waiters_);
    }
  }

  // Receiver side.
  std::optional<T> try_pop() {
    std::lock_guard lock(mutex_);
    return pop_locked();
  }

  // An item, or nullopt once every sender is gone and nothing is left. A cancelled wait takes
  // nothing.
  asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      std::shared_ptr<Signal> signal;
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty() || senders_gone_) co_return pop_locked();
        signal = std::make_shared<Signal>(co_await asio::this_coro::executor);
        recv_waiters_.push_back(signal);
      }
      co_await wait_on(signal, recv_waiters_);
      // Woken, but cancelled before this coroutine ran again: leave the item for the next receive.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
    }
  }

  // Returns once an item is waiting or every sender is gone; takes nothing.
  asio::awaitable<void> ready() {
    std::shared_ptr<Signal> signal;
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty() || senders_gone_) co_return;
      signal = std::make_shared<Signal>(co_await asio::this_coro::executor);
      recv_waiters_.push_back(signal);
    }
    co_await wait_on(signal, recv_waiters_);
  }

  bool ready_now() const {
    std::lock_guard lock(mutex_);
    return !items_.empty() || senders_gone_;
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  bool receiver_gone() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }
  bool senders_gone() const {
    std::lock_guard lock(mutex_);
    return senders_gone_;
  }

  // The last sender went: the receiver drains what is left, then sees the end.
  void close_senders() {
    std::lock_guard lock(mutex_);
    senders_gone_ = true;
    wake(recv_waiters_);
  }
  // The receiver went: what is buffered is dropped and every send fails from now on.
  void close_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      dropped.swap(items_);
      bytes_ = 0;
      weights_.clear();
      wake(send_waiters_);
    }
  }

 private:
  std::size_t weigh(const T& item) const { return weight_ ? weight_(item) : 0; }
  bool has_room(std::size_t w) const {
    if (items_.size() >= capacity_) return false;
    // An item larger than the whole byte budget still passes once nothing else is held.
    return byte_limit_ == 0 || w == 0 || bytes_ == 0 || bytes_ + w <= byte_limit_;
  }
  void push_locked(T& item, std::size_t w) {
    items_.push_back(std::move(item));
    weights_.push_back(w);
    bytes_ += w;
    wake(recv_waiters_);
  }
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    bytes_ -= weights_.front();
    weights_.pop_front();
    wake(send_waiters_);
    return out;
  }
  static void wake(std::list<std::shared_ptr<Signal>>& waiters) {
    for (auto& s : waiters) s->notify();
    waiters.clear();
  }
  asio::awaitable<void> wait_on(std::shared_ptr<Signal> signal, std::list<std::shared_ptr<Signal>>& waiters) {
    if (const asio::error_code ec = co_await signal->wait()) {
      std::lock_guard lock(mutex_);
      waiters.remove(signal);
      throw asio::system_error(ec);
    }
  }

  mutable std::mutex mutex_;
  const std::size_t capacity_;
  const std::size_t byte_limit_;
  const Weight weight_;
  std::deque<T> items_;
  std::deque<std::size_t> weights_;
  std::size_t bytes_ = 0;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
  std::list<std::shared_ptr<Signal>> recv_waiters_;
  std::list<std::shared_ptr<Signal>> send_waiters_;
};

// Shared by every copy of a sender; the last copy going closes the channel for the receiver.
template <class T>
struct SenderToken {
  explicit SenderToken(std::shared_ptr<ChannelState<T>> s) : state(std::move(s)) {}
  SenderToken(const SenderToken&) = delete;
  SenderToken& operator=(const SenderToken&) = delete;
  ~SenderToken() { state->close_senders(); }
  std::shared_ptr<ChannelState<T>> state;
};

}  // namespace detail

// A sending end. Copies share the channel; the channel ends for the receiver when the last copy
// is dropped.
template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;

  // Waits for room; fails with Closed when the receiver is gone (the item is dropped then).
  asio::awaitable<std::expected<void, TrySendError>> send(T item) {
    std::expected<void, TrySendError> out;
    if (token_) {
      auto state = token_->state;
      const bool sent = co_await state->push(std::move(item));
      if (!sent) out = std::unexpected(TrySendError::Closed);
    } else {
      out = std::unexpected(TrySendError::Closed);
    }
    co_return out;
  }
  // Never waits; the item is moved from only on success.
  std::expected<void, TrySendError> try_send(T& item) {
    if (!token_) return std::unexpected(TrySendError::Closed);
    return token_->state->try_push(item);
  }
  std::expected<void, TrySendError> try_send(T&& item) { return try_send(item); }
  // True once the receiver is gone.
  bool is_closed() const { return !token_ || token_->state->receiver_gone(); }
  explicit operator bool() const { return token_ != nullptr; }

 protected:
  template <class U>
  friend struct ChannelPair;
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> s)
      : token_(std::make_shared<detail::SenderToken<T>>(std::move(s))) {}
  std::shared_ptr<detail::SenderToken<T>> token_;
};

// The one receiving end. Dropping it drops what is buffered and makes every send fail.
template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // The next item, or nullopt once every sender is gone and nothing is left. Cancelling a
  // waiting receive (for example the losing side of `||`) takes no item.
  asio::awaitable<std::optional<T>> receive() {
    if (!state_) co_return std::nullopt;
    auto state = state_;
    auto item = co_await state->pop();
    co_return item;
  }
  std::optional<T> try_receive() { return state_ ? state_->try_pop() : std::nullopt; }
  // Returns once `try_receive` has an item or the senders are gone; takes nothing.
  asio::awaitable<void> ready() {
    if (!state_) co_return;
    auto state = state_;
    co_await state->ready();
  }
  bool ready_now() const { return !state_ || state_->ready_now(); }
  // True once every sender is gone and nothing is left.
  bool is_finished() const { return !state_ || (state_->senders_gone() && state_->size() == 0); }
  std::size_t size() const { return state_ ? state_->size() : 0; }
  std::size_t bytes() const { return state_ ? state_->bytes() : 0; }
  void close() {
    if (state_) state_->close_receiver();
    state_.reset();
  }
  explicit operator bool() const { return state_ != nullptr; }

 protected:
  template <class U>
  friend struct ChannelPair;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct ChannelPair {
  // `byte_limit` 0: bounded in entries only; else `weight` gives each item's bytes.
  static std::pair<ChannelSender<T>, ChannelReceiver<T>> make(
      std::size_t capacity, std::size_t byte_limit = 0,
      std::function<std::size_t(const T&)> weight = {}) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity, byte_limit, std::move(weight));
    return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
  }
};

// A bounded channel: its sending end and its receiving end.
template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity, std::size_t byte_limit = 0,
                                                              std::function<std::size_t(const T&)> weight = {}) {
  return ChannelPair<T>::make(capacity, byte_limit, std::move(weight));
}

}  // namespace zolv_runtime
