// Blocking work runs off the runtime's threads and the task resumes on its own executor.
#include <stdexcept>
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

TEST(Blocking, RunsElsewhereAndResumesOnTheCallersThread) {
  const auto [elsewhere, back] = test::run(hop(), 1);
  EXPECT_TRUE(elsewhere);
  EXPECT_TRUE(back);
  EXPECT_EQ(test::run(failing(), 1), "disk gone");
}

}  // namespace
}  // namespace zolv_desktop_lib
