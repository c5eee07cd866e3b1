// Blocking work runs off the runtime's threads and the task resumes on its own executor.
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>
#include <thread>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "state_fixture.hpp"
#include "zolv_desktop_lib/blocking.hpp"

namespace zolv_desktop_lib {
namespace {

asio::awaitable<std::pair<bool, bool>> hop() {
  const auto caller = std::this_thread::get_id();
  const auto worker = co_await run_blocking([] { return std::this_thread::get_id(); });
  co_return std::pair<bool, bool>(worker != caller, std::this_thread::get_id() == caller);
}

asio::awaitable<std::string> failing() {
  try {
    co_await run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
  co_return "no exception";
}

// Work started now and taken later: the task goes on meanwhile, and gets the result (or the
// exception) whether the work ended before or after it asked.
asio::awaitable<std::vector<std::string>> started_then_taken() {
  std::vector<std::string> out;
  std::atomic<bool> release{false};
  auto slow = [&release] {
    while (!release) std::this_thread::yield();
    return std::string("slow");
  };
  auto fast = [] { return std::string("fast"); };
  auto failing = []() -> std::string { throw std::runtime_error("disk gone"); };
  auto a = co_await start_blocking(slow);
  auto b = co_await start_blocking(fast);
  auto c = co_await start_blocking(failing);
  out.push_back(a.ready() ? "a ready early" : "a running");  // the task was not held up
  while (!b.ready()) co_await run_blocking([] { std::this_thread::yield(); });
  out.push_back(co_await b.get());
  release = true;
  out.push_back(co_await a.get());
  try {
    (void)co_await c.get();
  } catch (const std::runtime_error& e) {
    out.push_back(e.what());
  }
  co_return out;
}

TEST(Blocking, StartedWorkIsTakenLater) {
  EXPECT_EQ(test::run(started_then_taken(), 1), (std::vector<std::string>{"a running", "fast", "slow", "disk gone"}));
}

TEST(Blocking, RunsElsewhereAndResumesOnTheCallersThread) {
  const auto [elsewhere, back] = test::run(hop(), 1);
  EXPECT_TRUE(elsewhere);
  EXPECT_TRUE(back);
  EXPECT_EQ(test::run(failing(), 1), "disk gone");
}

}  // namespace
}  // namespace zolv_desktop_lib
