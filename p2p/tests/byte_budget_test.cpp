/*
 * Checks how ByteBudget hands out leases on a limited number of bytes, both at once through
 * try_acquire and by waiting in acquire. The waiting tests run coroutines on a local io_context
 * and step it by hand, so that they can look at the state while a waiter is still suspended. Each
 * test ends by checking what its leases have left charged.
 */
#include "zolv_p2p/byte_budget.hpp"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

namespace zolv_p2p {
namespace {

TEST(ByteBudget, TryAcquireWithinTheLimit) {
  ByteBudget budget(100);
  auto a = budget.try_acquire(60);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(budget.in_use(), 60u);
  // 60 and 41 make 101, one over the limit, while the 40 tried next fits exactly.
  EXPECT_FALSE(budget.try_acquire(41).has_value());
  auto b = budget.try_acquire(40);
  ASSERT_TRUE(b.has_value());
  a->reset();
  EXPECT_EQ(budget.in_use(), 40u);
  { auto moved = std::move(*b); }
  // The lease was moved into the inner scope and released at its end; the moved-from `b` must not
  // give the 40 bytes back a second time.
  EXPECT_EQ(budget.in_use(), 0u);
  // More than the whole budget is granted when nothing else is held.
  auto big = budget.try_acquire(500);
  ASSERT_TRUE(big.has_value());
  // The 500-byte lease exceeds the limit of 100, so not even one more byte fits beside it.
  EXPECT_FALSE(budget.try_acquire(1).has_value());
}

TEST(ByteBudget, WaitersAreServedInOrderAsRoomFrees) {
  asio::io_context io;
  ByteBudget budget(100);
  std::vector<std::string> log;
  // Leaves 10 bytes free, too few for the waiter of 50 but enough for the one of 5, so only
  // queueing can hold the second back.
  std::optional<ByteBudget::Lease> first = budget.try_acquire(90);

  auto waiter = [&](std::string name, std::size_t n) -> asio::awaitable<void> {
    auto lease = co_await budget.acquire(n);
    log.push_back(name);
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  };
  asio::co_spawn(io, waiter("big", 50), asio::detached);
  asio::co_spawn(io, waiter("small", 5), asio::detached);  // fits now, but must queue behind "big"
  // Runs both coroutines up to their wait, which puts them in the queue in spawn order.
  io.poll();
  EXPECT_TRUE(log.empty());
  // Released from inside the loop, so both waiters are resumed by the run below. Together they
  // need 55 bytes, and the log shows the order of the grants.
  asio::post(io, [&] { first.reset(); });
  io.run();
  EXPECT_EQ(log, (std::vector<std::string>{"big", "small"}));
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(ByteBudget, ACancelledWaiterLeavesTheQueue) {
  asio::io_context io;
  ByteBudget budget(10);
  auto held = budget.try_acquire(10);
  bool cancelled = false;
  bool second = false;
  asio::cancellation_signal signal;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          auto lease = co_await budget.acquire(10);
        } catch (const asio::system_error&) {
          cancelled = true;
        }
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  // Queued behind the waiter that is about to be cancelled. If that one stayed at the head asking
  // for 10 bytes, it would stand before this request for 3.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto lease = co_await budget.acquire(3);
        second = true;
      },
      asio::detached);
  io.poll();
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(cancelled);
  // Cancelling frees no bytes: all 10 are still held, so the second waiter must go on waiting
  // until the reset below.
  EXPECT_FALSE(second);
  held.reset();
  io.run();
  EXPECT_TRUE(second);
  EXPECT_EQ(budget.in_use(), 0u);
}

// A connection's budget inside the budget of all connections: a lease holds both, and one
// connection cannot take more of the shared one than its own allows.
TEST(ByteBudget, InnerBudgetAlsoChargesTheSharedOne) {
  asio::io_context io;
  ByteBudget shared(150);
  ByteBudget one(100, shared), two(100, shared);
  auto a = one.try_acquire(100);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(shared.in_use(), 100u);
  EXPECT_FALSE(one.try_acquire(1).has_value());
  // 100 already charged and 60 more make 160, over the shared 150.
  EXPECT_FALSE(two.try_acquire(60).has_value());  // fits its own, not the shared one
  EXPECT_EQ(two.in_use(), 0u);                    // nothing kept of a refused try
  auto b = two.try_acquire(50);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(shared.in_use(), 150u);
  bool granted = false;
  // Declared outside the coroutine so that the lease outlives it and still counts in the checks
  // below.
  std::optional<ByteBudget::Lease> waited;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // 50 and 40 fit the inner limit of 100, but the shared budget is full at 150, so the wait is
    // for the other connection's lease.
    waited = co_await two.acquire(40);
    granted = true;
  }, asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(granted);
  a->reset();
  // The first run may have left the context stopped for lack of work, and without a restart the
  // next one would return at once.
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(granted);
  // The 100 bytes of `a` are gone, leaving the 50 of `b` and the 40 just granted.
  EXPECT_EQ(shared.in_use(), 90u);
  waited.reset();
  b->reset();
  EXPECT_EQ(shared.in_use(), 0u);
  EXPECT_EQ(two.in_use(), 0u);
}

}  // namespace
}  // namespace zolv_p2p
