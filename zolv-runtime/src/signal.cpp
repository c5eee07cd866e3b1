/*
 * Gives each waiting task its own one-slot channel. notify() takes the whole list under the mutex
 * and sends outside it, or sets pending_ when the list is empty, which the next wait() uses up.
 */
#include "zolv_runtime/signal.hpp"

#include <asio/experimental/as_tuple.hpp>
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
  for (auto& w : woken) w->try_send(asio::error_code{}, true);
}

asio::awaitable<asio::error_code> Signal::wait() {
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (pending_) {
      pending_ = false;
      co_return asio::error_code{};
    }
    // The slot keeps a notify that lands before async_receive starts.
    waiter = std::make_shared<Waiter>(executor_, 1);
    waiters_.push_back(waiter);
  }
  auto [ec, woken] = co_await waiter->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  (void)woken;
  if (ec) {
    // A cancelled waiter left in the list would swallow a later notify that should have set
    // pending_.
    std::lock_guard lock(mutex_);
    waiters_.remove(waiter);
  }
  co_return ec;
}

}  // namespace zolv_runtime
