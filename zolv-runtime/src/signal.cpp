#include "zolv_runtime/signal.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/use_awaitable.hpp>

namespace zolv_runtime {

void Signal::notify() {
  std::list<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      pending_ = true;
      return;
    }
    woken.swap(waiters_);
  }
  // Closing, not sending, wakes the waiter: a waiter is used once, and a close stays safe after
  // the context's shutdown took the channel's pending receive away (a send would then complete
  // an operation that is gone).
  for (auto& w : woken) w->close();
}

asio::awaitable<asio::error_code> Signal::wait() {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (pending_) {
      pending_ = false;
      co_return asio::error_code{};
    }
    waiter = std::make_shared<Waiter>(executor_, 1);
    waiters_.push_back(waiter);
  }
  auto [ec, woken] = co_await waiter->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  (void)woken;
  if (ec == asio::experimental::error::channel_closed) co_return asio::error_code{};
  if (ec) {
    std::lock_guard lock(mutex_);
    waiters_.remove(waiter);
  }
  co_return ec;
}

}  // namespace zolv_runtime
