/*
 * Runs an asio io_context on a thread pool and takes it down in order. shutdown first has a
 * coroutine stop the network and reset the database while the loop still runs, then stops and
 * joins the threads. Releasing `io_` marks the end, so later calls return at once.
 */
#include "zolv_desktop_lib/runtime.hpp"

#include <future>

#include "zolv_desktop_lib/async_mutex.hpp"
#include "zolv_desktop_lib/network.hpp"

namespace zolv_desktop_lib {

Runtime::Runtime(unsigned threads)
    : io_(std::make_unique<asio::io_context>()), work_(asio::make_work_guard(*io_)) {
  for (unsigned i = 0; i < threads; ++i) pool_.emplace_back([io = io_.get()] { io->run(); });
}

Runtime::~Runtime() { stop_threads(); }

void Runtime::shutdown(ZolvState& state, std::chrono::milliseconds node_wait) {
  if (!io_) return;
  std::promise<void> done;
  auto close = [](ZolvState& s, std::chrono::milliseconds wait) -> asio::awaitable<void> {
    co_await network::stop_network(s, wait);
    auto db = co_await s.persistence.lock();
    db->reset();
  };
  // The handler fires even when close throws, so the wait ends. Do not call this from a pool
  // thread, which would end up waiting for itself.
  spawn_task(io_->get_executor(), close(state, node_wait), [&done](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
  stop_threads();
}

void Runtime::stop_threads() {
  if (!io_) return;
  work_.reset();
  io_->stop();
  for (auto& t : pool_) {
    if (t.joinable()) t.join();
  }
  // Kept reachable, never destroyed: see the header.
  static auto* const left_to_exit = new std::vector<asio::io_context*>();
  left_to_exit->push_back(io_.release());
}

}  // namespace zolv_desktop_lib
