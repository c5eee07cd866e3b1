#pragma once
// The I/O threads of a process and their orderly end. Some coroutines never finish on their own
// (listeners, discovery, a node still draining a slow link), and destroying them inside the
// io_context's destructor runs their destructors after the services they use are gone. So at exit
// the node is stopped and the database closed while everything still works, and the io_context,
// with whatever is still suspended in it, is left to the process's exit.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib {

class Runtime {
 public:
  explicit Runtime(unsigned threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return *io_; }
  asio::any_io_executor executor() { return io_->get_executor(); }

  // Asks the node to close its connections (waiting at most `node_wait`), closes the database and
  // stops the threads. Call once, before the process ends; the destructor does it when not done.
  void shutdown(ZolvState& state, std::chrono::milliseconds node_wait);

 private:
  void stop_threads();

  std::unique_ptr<asio::io_context> io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> pool_;
};

}  // namespace zolv_desktop_lib
