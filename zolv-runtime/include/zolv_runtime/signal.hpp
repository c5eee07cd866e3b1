#pragma once
// The one wake-up signal of the runtime: a task waits on it, any thread notifies it. Waiters
// re-check their condition after waking, so a wake-up may be early but is never lost: a notify
// while nobody waits is kept for the next wait.
#include <list>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/error_code.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace zolv_runtime {

class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : executor_(std::move(ex)) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Wakes every task waiting now; with none waiting, the next wait returns at once.
  void notify();
  // Completes after a notify (at once when one is pending). A cancelled wait completes with
  // operation_aborted; the error is the caller's to act on.
  asio::awaitable<asio::error_code> wait();

 private:
  // (A signature of a lone error_code is ambiguous to Asio 1.22's channel traits.)
  using Waiter = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

  asio::any_io_executor executor_;
  std::mutex mutex_;
  std::list<std::shared_ptr<Waiter>> waiters_;
  bool pending_ = false;
};

}  // namespace zolv_runtime
