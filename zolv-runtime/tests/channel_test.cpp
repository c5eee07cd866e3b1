// The bounded channel, and the wake-up signal its waiters sleep on.
#include "zolv_runtime/channel.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "zolv_runtime/signal.hpp"
#include <zolv_test/run.hpp>

namespace zolv_runtime {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

using zolv_test::run;
using zolv_test::sleep_for;

// With room for two, a third try_send fails at once while send(3) sleeps until a receive frees a
// slot. The waiting item then comes out behind the buffered ones.
TEST(Channel, KeepsOrderAndWaitsForRoom) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(2);
  run(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(tx.try_send(1).has_value());
    EXPECT_TRUE(tx.try_send(2).has_value());
    EXPECT_EQ(tx.try_send(3).error(), TrySendError::Full);
    bool third_in = false;
    // The sender copy is a parameter, so it lives in the coroutine's own frame.
    auto sender = [&](ChannelSender<int> copy) -> asio::awaitable<void> {
      auto r = co_await copy.send(3);
      EXPECT_TRUE(r.has_value());
      third_in = true;
    };
    asio::co_spawn(co_await asio::this_coro::executor, sender(tx), asio::detached);
    // Gives the spawned sender time to reach its wait, so that false below means blocked and not
    // merely unstarted.
    co_await sleep_for(20ms);
    EXPECT_FALSE(third_in);
    EXPECT_EQ(co_await rx.receive(), 1);
    co_await sleep_for(20ms);
    EXPECT_TRUE(third_in);
    EXPECT_EQ(co_await rx.receive(), 2);
    EXPECT_EQ(co_await rx.receive(), 3);
  });
}

// The channel ends with its last sender, not its first: after tx is dropped, copy still sends, and
// once copy is gone 7 and 8 come out before nullopt.
TEST(Channel, LastSenderGoneEndsAfterTheBufferedItems) {
  asio::io_context io;
  auto channel = make_channel<int>(4);
  auto& rx = channel.second;
  run(io, [&]() -> asio::awaitable<void> {
    // Moved out, not copied, so that tx and copy are the only live senders and clearing both ends
    // the channel.
    auto tx = std::move(channel.first);
    auto copy = tx;
    EXPECT_TRUE(tx.try_send(7).has_value());
    tx = {};
    EXPECT_TRUE(copy.try_send(8).has_value());
    EXPECT_FALSE(rx.is_finished());
    copy = {};
    EXPECT_EQ(co_await rx.receive(), 7);
    EXPECT_EQ(co_await rx.receive(), 8);
    EXPECT_EQ(co_await rx.receive(), std::nullopt);
    EXPECT_TRUE(rx.is_finished());
  });
}

// Closing the receiver must complete a send that is already asleep on a full channel, not just
// refuse new ones.
TEST(Channel, ReceiverGoneFailsSendsAndFreesWaitingSenders) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(1);
  run(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(tx.try_send(1).has_value());
    // Empty while the send is still waiting, filled once it returns; the spawned coroutine writes
    // to it by reference.
    std::optional<std::expected<void, TrySendError>> waiting;
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      waiting = co_await tx.send(2);
    }, asio::detached);
    co_await sleep_for(10ms);
    EXPECT_FALSE(waiting.has_value());
    rx.close();
    co_await sleep_for(10ms);
    EXPECT_TRUE(waiting.has_value());
    // EXPECT_TRUE does not stop the test, so the value is checked again before it is read.
    if (waiting) {
      EXPECT_EQ(waiting->error(), TrySendError::Closed);
    }
    EXPECT_EQ(tx.try_send(3).error(), TrySendError::Closed);
    EXPECT_TRUE(tx.is_closed());
  });
}

// Ten items or 100 bytes, whichever is reached first: 60 + 41 = 101 is refused, 60 + 40 = 100 fits
// exactly.
TEST(Channel, ByteBudgetHoldsSendsBeyondIt) {
  asio::io_context io;
  auto [tx, rx] = make_channel<std::vector<uint8_t>>(
      10, 100, [](const std::vector<uint8_t>& v) { return v.size(); });
  run(io, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(tx.try_send(std::vector<uint8_t>(60)).has_value());
    EXPECT_EQ(tx.try_send(std::vector<uint8_t>(41)).error(), TrySendError::Full);
    EXPECT_TRUE(tx.try_send(std::vector<uint8_t>(40)).has_value());
    EXPECT_EQ(rx.bytes(), 100u);
    (void)co_await rx.receive();
    (void)co_await rx.receive();
    // Larger than the whole budget: passes once nothing is held.
    EXPECT_TRUE(tx.try_send(std::vector<uint8_t>(500)).has_value());
    // While the 500 bytes are held even one more byte is refused, but an empty vector adds nothing
    // and passes.
    EXPECT_EQ(tx.try_send(std::vector<uint8_t>(1)).error(), TrySendError::Full);
    EXPECT_TRUE(tx.try_send(std::vector<uint8_t>{}).has_value());
  });
}

// A receive that loses a race (the other side of ||) must leave its item in the channel, also
// when the item arrives in the same turn as the winner.
TEST(Channel, CancelledReceiveLosesNoItem) {
  asio::io_context io;
  // The 300 rounds send 200 items, so a capacity of 1000 means try_send cannot fail for lack of
  // room.
  auto [tx, rx] = make_channel<int>(1000);
  run(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    int sent = 0;
    std::vector<int> got;
    for (int round = 0; round < 300; ++round) {
      // Every seventh timer expires at once, the others after 50 microseconds. Against the cycle
      // of three below, each way of sending meets both kinds of timer.
      asio::steady_timer timer(ex, std::chrono::microseconds(round % 7 == 0 ? 0 : 50));
      // Items arrive now, in a moment, or in the same turn as the timer fires.
      if (round % 3 == 0) {
        EXPECT_TRUE(tx.try_send(sent++).has_value());
      }
      if (round % 3 == 1) {
        // The number is taken when the item is posted, not when the handler runs, so numbering
        // follows the order of the rounds.
        asio::post(ex, [&, n = sent++] { EXPECT_TRUE(tx.try_send(int(n)).has_value()); });
      }
      auto r = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
      // Index 1 means the timer won; an item that arrived meanwhile must then turn up in a later
      // receive or in the final drain.
      if (r.index() == 0) {
        if (auto v = std::get<0>(r)) got.push_back(*v);
      }
    }
    while (auto v = rx.try_receive()) got.push_back(*v);
    std::vector<int> want;
    for (int i = 0; i < sent; ++i) want.push_back(i);
    EXPECT_EQ(got, want);
  });
}

// The select a long-running task uses on a pool of threads: on a strand, wait without taking
// beside a short timer, then take. Items sent from another thread while timers keep firing are
// all seen, once and in order.
TEST(Channel, ReadyBesideATimerOnAPoolLosesNothing) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(64);
  constexpr int kItems = 20000;
  std::vector<int> got;
  std::atomic<bool> finished{false};
  // The strand keeps the coroutine's steps from running at the same time on the three pool
  // threads.
  asio::co_spawn(asio::make_strand(io), [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int round = 0;; ++round) {
      // Takes whatever is there before waiting, so the wait is entered only after the channel was
      // seen empty.
      if (auto v = rx.try_receive()) {
        got.push_back(*v);
        continue;
      }
      // The only way out of the loop; without it the timers would keep io.run() from returning.
      if (rx.is_finished()) break;
      // Delays cycle from 0 to 4 microseconds, so expiries keep landing close to arrivals.
      timer.expires_after(std::chrono::microseconds(round % 5));
      (void)co_await (rx.ready() || timer.async_wait(asio::use_awaitable));
    }
    finished = true;
  }, asio::detached);
  std::vector<std::thread> pool;
  for (int i = 0; i < 3; ++i) pool.emplace_back([&] { io.run(); });
  // The thread owns the last sender, and its end closes the channel, which lets the receiving loop
  // finish.
  std::thread sender([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kItems; ++i) {
      int item = i;
      while (!tx.try_send(item).has_value()) std::this_thread::yield();
      // A pause after every 64 items gives the receiver a chance to run dry and really wait.
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  // The pool threads can be joined only after the sender is done, because the receiving loop runs
  // until then.
  sender.join();
  for (auto& t : pool) t.join();
  ASSERT_TRUE(finished);
  // Asserted first so that the loop below cannot index past the end of got.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
}

// On an empty channel ready() loses to the 5 ms timer. With an item buffered it returns twice in a
// row and the 5 is still there to take.
TEST(Channel, ReadyTakesNothing) {
  asio::io_context io;
  auto [tx, rx] = make_channel<int>(4);
  run(io, [&]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    auto r = co_await (rx.ready() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_TRUE(tx.try_send(5).has_value());
    co_await rx.ready();
    co_await rx.ready();
    EXPECT_EQ(rx.try_receive(), 5);
  });
}

// Two notifies with no waiter collapse into one flag: the first wait returns at once and the
// second loses to the 50 ms sleep.
TEST(Signal, NotifyWithNobodyWaitingIsKeptForTheNextWaitOnly) {
  asio::io_context io;
  Signal signal(io.get_executor());
  run(io, [&]() -> asio::awaitable<void> {
    signal.notify();
    signal.notify();  // kept once, not twice
    // A false error_code means the wait ended by a notify and not by cancellation.
    EXPECT_FALSE(co_await signal.wait());
    auto second = co_await (signal.wait() || sleep_for(50ms));
    EXPECT_EQ(second.index(), 1u);
  });
}

TEST(Signal, WakesEveryWaiter) {
  asio::io_context io;
  Signal signal(io.get_executor());
  int woken = 0;
  run(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        if (!co_await signal.wait()) ++woken;
      }, asio::detached);
    }
    // Lets all three tasks register first; a single notify sent earlier would miss those not yet
    // waiting.
    co_await sleep_for(20ms);
    signal.notify();
    while (woken < 3) co_await sleep_for(5ms);
    EXPECT_EQ(woken, 3);
  });
}

// The notify may run before or after the wait begins, and the test must pass either way: pending_
// covers the first case, the waiter's channel the second.
TEST(Signal, ANotifyFromAnotherThreadWakesTheWaiter) {
  asio::io_context io;
  Signal signal(io.get_executor());
  run(io, [&]() -> asio::awaitable<void> {
    std::thread t([&] { signal.notify(); });
    EXPECT_FALSE(co_await signal.wait());
    t.join();
  });
}

// Had the cancelled wait stayed registered, the notify below would go to it instead of being kept,
// and the last wait would never return.
TEST(Signal, ACancelledWaitReportsItAndLeavesLaterNotifiesToOthers) {
  asio::io_context io;
  Signal signal(io.get_executor());
  run(io, [&]() -> asio::awaitable<void> {
    auto lost = co_await (signal.wait() || sleep_for(10ms));
    EXPECT_EQ(lost.index(), 1u);
    signal.notify();  // nobody waits now: kept
    EXPECT_FALSE(co_await signal.wait());
  });
}

}  // namespace
}  // namespace zolv_runtime
