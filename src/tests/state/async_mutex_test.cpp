// The asynchronous mutex: exclusion, hand-over to waiters, shared handles and the lock-order check.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "lock_order_reports.hpp"
#include "zolv_desktop_lib/async_mutex.hpp"

namespace zolv_desktop_lib {
namespace {

// The timer runs on the executor of the calling coroutine. Awaiting it suspends the caller for
// about 50 microseconds, which gives other coroutines a chance to run.
asio::awaitable<void> yield_once() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(50));
  co_await t.async_wait(asio::use_awaitable);
}

// Coroutines take what they use as parameters: a lambda's captures would dangle.
asio::awaitable<void> increment(AsyncField<int> counter, std::atomic<int>& inside, std::atomic<bool>& overlap) {
  for (int round = 0; round < 5; ++round) {
    // The lock is released at the end of each round, so the five rounds compete for it separately.
    auto v = co_await counter.lock();
    // `fetch_add` returns the count before the addition, so anything but 0 means another coroutine
    // is between its lock and its release.
    if (inside.fetch_add(1) != 0) overlap = true;
    // The read and the write sit on either side of the suspension. Without exclusion two tasks
    // could both read 3 and both write 4, and the final sum would come up short.
    const int before = *v;
    co_await yield_once();  // suspended while holding the lock
    *v = before + 1;
    // This must come before `v` is destroyed. If the lock went first, the next holder could still
    // see 1 and report an overlap that did not happen.
    inside.fetch_sub(1);
  }
}

// Both locks are held together until the coroutine ends, which is what makes the order of the two
// matter to the check.
asio::awaitable<void> lock_two(AsyncField<int> first, AsyncField<int> second) {
  auto a = co_await first.lock();
  auto b = co_await second.lock();
}

asio::awaitable<void> lock_release_lock(AsyncField<int> first, AsyncField<int> second) {
  {
    // The inner block releases this lock before the second is requested, so the coroutine also
    // finishes when both parameters are the same field.
    auto a = co_await first.lock();
  }
  auto b = co_await second.lock();
}

// Takes `f` twice while holding it; something outside releases the first hold.
asio::awaitable<void> relock_held(AsyncField<int> f, asio::io_context& io) {
  auto a = co_await f.lock();
  // The release is queued before the second request suspends the coroutine. The handler may refer
  // to `a` because the suspended frame keeps it alive.
  asio::post(io, [&a] { a.unlock(); });
  auto b = co_await f.lock();
}

TEST(AsyncMutex, ExcludesConcurrentTasksAcrossThreads) {
  asio::thread_pool pool(4);
  AsyncField<int> counter(1, "counter", 0);
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> finished{0};
  constexpr int kTasks = 64;
  for (int i = 0; i < kTasks; ++i) {
    spawn_task(pool.get_executor(), increment(counter, inside, overlap),
               [&](std::exception_ptr) { finished.fetch_add(1); });
  }
  // Waits for all spawned tasks, which use the locals above by reference. After it the counters
  // and the field no longer change.
  pool.join();
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_FALSE(overlap.load());
  auto v = counter.try_lock();
  ASSERT_TRUE(v.has_value());
  // The first star unwraps the optional and the second reaches the locked value: 64 tasks with 5
  // rounds each give 320.
  EXPECT_EQ(**v, kTasks * 5);
}

// A coroutine not started through spawn_task (on a strand, or on the bare pool, also nested in a
// task) locks like any other, with no bookkeeping.
TEST(AsyncMutex, CoroutinesOnOtherExecutorsLockToo) {
  test::LockOrderReports check;
  asio::thread_pool pool(4);
  AsyncField<int> counter(1, "counter", 0);
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> finished{0};
  auto done = [&](std::exception_ptr e) {
    EXPECT_FALSE(e);
    finished.fetch_add(1);
  };
  // Each pass starts three coroutines: one on a strand, one on the bare pool and one nested in a
  // task. Eight passes give 24 coroutines and 120 increments.
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(asio::make_strand(pool), increment(counter, inside, overlap), done);
    asio::co_spawn(pool.get_executor(), increment(counter, inside, overlap), done);
    spawn_task(pool.get_executor(),
               [](AsyncField<int> c, std::atomic<int>& in, std::atomic<bool>& o) -> asio::awaitable<void> {
                 auto strand = asio::make_strand(co_await asio::this_coro::executor);
                 // The outer task waits for the inner coroutine, so `done` runs once for the pair
                 // and also receives an exception thrown inside.
                 co_await asio::co_spawn(strand, increment(c, in, o), asio::use_awaitable);
               }(counter, inside, overlap),
               done);
  }
  pool.join();
  EXPECT_EQ(finished.load(), 24);
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(**counter.try_lock(), 24 * 5);
  EXPECT_TRUE(check.reports().empty());
}

TEST(AsyncMutex, CopiedHandleSharesMutexAndValue) {
  AsyncField<std::vector<int>> a(0, "list");
  AsyncField<std::vector<int>> b = a;
  EXPECT_TRUE(a.shares_with(b));
  {
    auto held = b.try_lock();
    ASSERT_TRUE(held.has_value());
    (*held)->push_back(7);
    EXPECT_FALSE(a.try_lock().has_value());  // one mutex, not two
  }
  auto seen = a.try_lock();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(**seen, std::vector<int>{7});
}

TEST(AsyncMutex, ALockOutlivesEveryHandleOfItsField) {
  std::optional<AsyncField<std::string>::Locked> held;
  {
    AsyncField<std::string> f(0, "short_lived", std::string(100, 'x'));
    // The lock moves into a variable of the outer scope, while `f`, the only handle, ends with
    // this block.
    held = f.try_lock();
    ASSERT_TRUE(held.has_value());
  }
  EXPECT_EQ((*held)->size(), 100u);  // the value lives while it is locked
  held.reset();
  std::optional<AsyncField<int>::Locked> a;
  {
    AsyncField<int> f1(0, "one", 1);
    AsyncField<int> f2(0, "two", 2);
    a = f1.try_lock();
    a = f2.try_lock();  // releases "one" before its cell goes
  }
  EXPECT_EQ(**a, 2);
}

// Takes `first` and then `second` inside one task and reports what the check said.
std::vector<std::string> take_in_order(const AsyncField<int>& first, const AsyncField<int>& second) {
  test::LockOrderReports check;
  asio::io_context io;
  spawn_task(io.get_executor(), lock_two(first, second), [](std::exception_ptr) {});
  // Returns when the task has finished, so the reports are complete before they are read.
  io.run();
  return check.reports();
}

TEST(AsyncMutex, LockOrderCheck) {
  // The first argument is the rank. Taking 14 while holding 13 is accepted, taking 13 while
  // holding 14 is reported. Rank 0 stays out of the comparison: it may follow 14 although it is
  // smaller.
  AsyncField<int> contacts(13, "contacts");
  AsyncField<int> messages(14, "messages");
  AsyncField<int> crypto_identity(11, "crypto_identity");
  AsyncField<int> unranked(0, "discovery_port");
  struct Case {
    const char* name;
    const AsyncField<int>* first;
    const AsyncField<int>* second;
    const char* report;  // nullptr: no violation
  } cases[] = {
      {"in order", &contacts, &messages, nullptr},
      {"identity before contacts", &crypto_identity, &contacts, nullptr},
      {"reverse order", &messages, &contacts, "lock order violation: `contacts` taken while holding `messages`"},
      {"contacts before identity", &contacts, &crypto_identity,
       "lock order violation: `crypto_identity` taken while holding `contacts`"},
      {"unranked after ranked", &messages, &unranked, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own report collector and io_context, so a violation in one row cannot
    // show up in the next.
    const auto reports = take_in_order(*c.first, *c.second);
    if (c.report == nullptr) {
      EXPECT_TRUE(reports.empty());
    } else {
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_EQ(reports[0], c.report);
    }
  }
}

TEST(AsyncMutex, LockOrderCheckCatchesSecondLockBySameTask) {
  test::LockOrderReports check;
  AsyncField<int> f(0, "listen_addresses");
  asio::io_context io;
  spawn_task(io.get_executor(), lock_release_lock(f, f), [](std::exception_ptr) {});  // released first: fine
  io.run();
  EXPECT_TRUE(check.reports().empty());

  // Taking it again while holding it would wait forever; the check names it first. The handler
  // returns, so release from outside to let the task finish.
  asio::io_context io2;
  // A second context is used because the first one is stopped once its `run` has returned for lack
  // of work.
  spawn_task(io2.get_executor(), relock_held(f, io2), [](std::exception_ptr) {});
  io2.run();
  const auto reports = check.reports();
  // The first half left the list empty, so this single report comes from the nested lock.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "lock order violation: `listen_addresses` taken again by the task that holds it");
}

TEST(AsyncMutex, ReleasedLocksLeaveNoTraceInTheTask) {
  test::LockOrderReports check;
  AsyncField<int> contacts(13, "contacts");
  AsyncField<int> crypto_identity(11, "crypto_identity");
  asio::io_context io;
  // Rank 13 followed by 11 is a violation when both are held, as the table above shows. Here the
  // first is released in between, so no report may appear.
  spawn_task(io.get_executor(), lock_release_lock(contacts, crypto_identity), [](std::exception_ptr) {});
  io.run();
  EXPECT_TRUE(check.reports().empty());
}

TEST(AsyncMutexDeathTest, DefaultHandlerAborts) {
  // The threadsafe style starts the test program afresh for the child, which avoids forking a
  // process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child process, so the changed handler and checking flag do not reach
  // the other tests.
  EXPECT_DEATH(
      {
        set_lock_order_checking(true);
        set_lock_order_handler(nullptr);
        AsyncField<int> a(13, "contacts");
        AsyncField<int> b(11, "crypto_identity");
        asio::io_context io;
        spawn_task(io.get_executor(), lock_two(a, b), [](std::exception_ptr) {});
        io.run();
      },
      "lock order violation");
}

}  // namespace
}  // namespace zolv_desktop_lib
