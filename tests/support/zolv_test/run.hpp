#pragma once
// Running a test body as a coroutine on a one-thread context, and waiting inside one for what a
// test expects rather than for a fixed time, which a busy machine overruns.
#include <chrono>
#include <exception>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace zolv_test {

// Runs `body` until it finishes; fails the test when it has not after `limit` (a guard against
// hangs, generous for sanitizer builds).
template <typename F>
void run(asio::io_context& io, F body, std::chrono::seconds limit = std::chrono::seconds(300)) {
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await body();
    done = true;
  }, [&](std::exception_ptr e) {
    io.stop();
    if (e) std::rethrow_exception(e);
  });
  io.run_for(limit);
  io.restart();
  EXPECT_TRUE(done) << "timed out";
}

inline asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Waits until `cond` holds, looking every 5 ms; false when `limit` passed first.
template <typename C>
asio::awaitable<bool> eventually(C cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await sleep_for(std::chrono::milliseconds(5));
  }
  co_return true;
}

}  // namespace zolv_test
