#pragma once
// Work that blocks a thread (key derivations, opening the database, child processes) runs on a
// pool of its own, so the runtime's I/O threads keep serving every other task meanwhile.
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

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

}  // namespace zolv_runtime
