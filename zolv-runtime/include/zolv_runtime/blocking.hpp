#pragma once
// Work that blocks a thread (key derivations, opening the database, child processes) runs on a
// pool of its own, so the runtime's I/O threads keep serving every other task meanwhile.
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <system_error>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zolv_runtime/signal.hpp"

namespace zolv_runtime {

// The process-wide pool for blocking work.
asio::thread_pool& blocking_pool();

namespace detail {

// Runs `fn` away from the waiting task, keeping its result or its exception for that task.
template <typename F, typename Slot>
void run_and_keep(F& fn, Slot& result, std::exception_ptr& error) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      fn();
    } else {
      result.emplace(fn());
    }
  } catch (...) {
    error = std::current_exception();
  }
}

// Suspends the calling task while `start` runs `fn` elsewhere, then resumes it on its own
// executor with fn's result. The work guard travels with the handler, so it is dropped on the
// runtime's side. An exception from fn is rethrown here.
template <typename F, typename Start>
asio::awaitable<std::invoke_result_t<F&>> run_handed_off(F& fn, Start start) {
  using R = std::invoke_result_t<F&>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Slot result{};
  std::exception_ptr error;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        start([&, handler = std::move(handler), work = std::move(work)]() mutable {
          run_and_keep(fn, result, error);
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, [h = std::move(handler), w = std::move(work)]() mutable { std::move(h)(); });
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace detail

// Runs `fn` on the blocking pool; the calling task is suspended meanwhile (its locks stay held).
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  co_return co_await detail::run_handed_off(fn, [](auto job) { asio::post(blocking_pool(), std::move(job)); });
}

// As run_blocking, on a thread started for this call alone: for waits with no bound (a user at a
// system prompt) that must not hold one of the pool's threads. The thread keeps nothing of the
// runtime once it has handed the result over.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_on_own_thread(F fn) {
  co_return co_await detail::run_handed_off(fn, [](auto job) { std::thread(std::move(job)).detach(); });
}

// Blocking work started by start_blocking: the task goes on meanwhile and takes the result later.
template <typename T>
class Pending {
 public:
  struct State {
    explicit State(asio::any_io_executor ex) : signal(std::move(ex)) {}
    std::mutex mutex;
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    Signal signal;
  };
  explicit Pending(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }
  // The result (or the work's exception); taken once.
  asio::awaitable<T> get() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->done) {
          if (state_->error) std::rethrow_exception(state_->error);
          co_return std::move(*state_->value);
        }
      }
      if (auto ec = co_await state_->signal.wait()) throw std::system_error(ec);
    }
  }

 private:
  std::shared_ptr<State> state_;
};

// Starts `fn` on the blocking pool and gives a handle to await its result later. `fn` runs to its
// end also when nobody waits for it any more, so it must own what it uses.
template <typename F>
asio::awaitable<Pending<std::invoke_result_t<F&>>> start_blocking(F fn) {
  using P = Pending<std::invoke_result_t<F&>>;
  auto state = std::make_shared<typename P::State>(co_await asio::this_coro::executor);
  asio::post(blocking_pool(), [state, fn = std::move(fn)]() mutable {
    std::optional<std::invoke_result_t<F&>> value;
    std::exception_ptr error;
    detail::run_and_keep(fn, value, error);
    {
      std::lock_guard lock(state->mutex);
      state->value = std::move(value);
      state->error = error;
      state->done = true;
    }
    state->signal.notify();
  });
  co_return P(std::move(state));
}

}  // namespace zolv_runtime
