// Starting the node in-process (inside a network namespace of the test's own): concurrent starts
// answer one id, and a node that ends leaves the network stopped so a later start runs a new one.
#include <future>

#include "../state/state_fixture.hpp"
#include "instance.hpp"
#include "zolv_desktop_lib/network.hpp"

namespace zolv_desktop_lib {
namespace {

using test::DataFolderTest;
using namespace std::chrono_literals;

// Two worker threads drive io_ while the test body stays on gtest's own thread and blocks in
// sync(). Coroutines therefore progress while the test waits for them.
class StartNetwork : public DataFolderTest {
 protected:
  void SetUp() override {
    ZOLV_REQUIRE_PRIVATE_NETWORK();
    DataFolderTest::SetUp();
    // The guard comes before the threads: without outstanding work run() would return at once and
    // later tasks would find no thread.
    work_.emplace(asio::make_work_guard(io_));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp returned early, hence the checks on state_ and
    // threads_. Stopping the node needs running workers, so it precedes io_.stop(); state_ is
    // released only after the joins, when no handler can still be using it.
    if (state_) sync(network::stop_network(*state_, 3s));
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
    state_.reset();
    if (!threads_.empty()) DataFolderTest::TearDown();
  }

  template <typename T>
  T sync(asio::awaitable<T> task) {
    // The callback refers to this stack promise, so f.get() must block until it has run. A task's
    // exception is rethrown here in the caller.
    std::promise<T> done;
    auto f = done.get_future();
    spawn_task(io_.get_executor(), std::move(task), [&done](std::exception_ptr e, T v) {
      if (e) done.set_exception(e); else done.set_value(std::move(v));
    });
    return f.get();
  }
  void sync(asio::awaitable<void> task) {
    std::promise<void> done;
    auto f = done.get_future();
    spawn_task(io_.get_executor(), std::move(task), [&done](std::exception_ptr e) {
      if (e) done.set_exception(e); else done.set_value();
    });
    f.get();
  }
  NetworkStatus status() { return sync(state_->get_network_status()); }

  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<ZolvState> state_;
};

TEST_F(StartNetwork, ConcurrentStartsShareOneNodeAndAnEndedNodeCanBeReplaced) {
  state_ = ZolvState::create();
  const AppHandle app(io_.get_executor(), [](const std::string&, const ordered_json&) {});
  // A thread for each call, since sync() blocks: run one after the other, the starts would never
  // overlap.
  auto first = std::async(std::launch::async, [&] { return sync(state_->start_network(app)); });
  auto second = std::async(std::launch::async, [&] { return sync(state_->start_network(app)); });
  const auto a = first.get(), b = second.get();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_FALSE(a->empty());
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(status().running);

  // The node ends (here: asked to); the running state goes with it.
  sync(network::stop_network(*state_, 5s));
  const NetworkStatus stopped = status();
  EXPECT_FALSE(stopped.running);
  EXPECT_FALSE(stopped.local_peer_id.has_value());
  EXPECT_TRUE(stopped.listen_addresses.empty());
  // The state is a parameter, so the coroutine frame holds its own shared_ptr instead of reaching
  // into the lambda's captures.
  auto poll = sync([](std::shared_ptr<ZolvState> s) -> asio::awaitable<bool> {
    auto nc = co_await s->node_commands.lock();
    co_return static_cast<bool>(*nc);
  }(state_));
  EXPECT_FALSE(poll);

  const auto again = sync(state_->start_network(app));
  ASSERT_TRUE(again) << again.error();
  // The earlier id must not come back: that would mean the ended node was still being answered
  // for.
  EXPECT_NE(*again, *a);
  EXPECT_TRUE(status().running);
}

}  // namespace
}  // namespace zolv_desktop_lib
