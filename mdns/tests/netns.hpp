#pragma once
// Network namespaces for tests, one per thread: the thread leaves the machine's namespace
// (unshare), brings its loopback up and runs an io_context, so every socket its tasks make lives
// in that namespace. The namespace, its links and addresses go away with the thread.
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace zolv_test {

class Netns {
 public:
  Netns() {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] {
      if (::unshare(CLONE_NEWNET) != 0) {
        ready.set_value();
        return;
      }
      tid_ = static_cast<pid_t>(::syscall(SYS_gettid));
      ok_ = std::system("ip link set lo up") == 0;
      ready.set_value();
      if (ok_) io_.run();
    });
    started.wait();
  }
  ~Netns() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  bool ok() const { return ok_; }
  // The thread id, which `ip ... netns <id>` accepts.
  pid_t tid() const { return tid_; }
  asio::io_context& io() { return io_; }

  // Runs `f` on the namespace's thread and returns its result.
  template <typename F>
  auto call(F f) -> std::invoke_result_t<F&> {
    std::packaged_task<std::invoke_result_t<F&>()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }
  // A shell command run inside the namespace; its exit status.
  int sh(const std::string& command) {
    return call([&] { return std::system(command.c_str()); });
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  pid_t tid_ = 0;
  bool ok_ = false;
};

// Why namespace tests cannot run here, or nullopt when they can.
inline std::optional<std::string> netns_unavailable() {
  if (::geteuid() != 0) return "needs root to create network namespaces (CI runs as root)";
  if (std::system("command -v ip >/dev/null 2>&1") != 0) return "needs the ip command (iproute2)";
  Netns probe;
  if (!probe.ok()) return "cannot create a network namespace here (unshare or ip failed)";
  return std::nullopt;
}

// A veth pair from `a` (name_a, addr_a as "10.77.0.1/24") to `b`, both ends up.
inline bool link_pair(Netns& a, Netns& b, const std::string& name_a, const std::string& name_b,
                      const std::string& addr_a, const std::string& addr_b) {
  if (a.sh("ip link add " + name_a + " type veth peer name " + name_b + " netns " + std::to_string(b.tid())) != 0)
    return false;
  return a.sh("ip addr add " + addr_a + " dev " + name_a + " && ip link set " + name_a + " up") == 0 &&
         b.sh("ip addr add " + addr_b + " dev " + name_b + " && ip link set " + name_b + " up") == 0;
}

}  // namespace zolv_test
