#pragma once
// Network namespaces for tests, in the three shapes the tests need: the calling thread moves into
// a fresh one for a while (ScopedNetns), a thread of its own lives in one and runs an io_context
// (Netns), or the whole process leaves the machine's network for good (enter_private_network).
// Each has only loopback up; VethPair and link_pair join two of them. Needs root; tests skip
// otherwise.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

namespace zolv_test {

// The calling thread (and every thread or child process it starts afterwards) moves into a fresh
// namespace, and back when the guard goes.
class ScopedNetns {
 public:
  static std::expected<std::unique_ptr<ScopedNetns>, std::string> enter() {
    if (geteuid() != 0) return std::unexpected(std::string("needs root to create a network namespace (unshare -n)"));
    const int saved = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved < 0) return std::unexpected(std::string("cannot open the current network namespace: ") + std::strerror(errno));
    if (::unshare(CLONE_NEWNET) != 0) {
      std::string why = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
      ::close(saved);
      return std::unexpected(why);
    }
    auto ns = std::unique_ptr<ScopedNetns>(new ScopedNetns(saved));
    if (auto r = set_up("lo"); !r) return std::unexpected(r.error());
    return ns;
  }

  ~ScopedNetns() {
    if (saved_ >= 0) {
      (void)::setns(saved_, CLONE_NEWNET);
      ::close(saved_);
    }
  }
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;

  // Runs `ip <args>` inside the namespace; true on success.
  static bool ip(const std::string& args) {
    const std::string cmd = "ip " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  static std::expected<void, std::string> set_up(const char* name) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    ifreq req{};
    std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (ok) {
      req.ifr_flags |= IFF_UP;
      ok = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    std::string why = ok ? std::string() : std::string("cannot bring ") + name + " up: " + std::strerror(errno);
    ::close(fd);
    if (!ok) return std::unexpected(why);
    return {};
  }

 private:
  explicit ScopedNetns(int saved) : saved_(saved) {}
  int saved_;
};

// A thread of its own in a fresh namespace, running an io_context, so every socket its tasks make
// lives in that namespace. The namespace, its links and addresses go away with the thread.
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

// Moves this process (and the children it starts from now on) into a network namespace of its
// own with only loopback up, once. Gives false (with the reason) when that is not possible.
inline bool enter_private_network(std::string& why) {
  static std::once_flag once;
  static bool ok = false;
  static std::string reason;
  std::call_once(once, [] {
    if (::geteuid() != 0) {
      reason = "needs root for a network namespace of its own";
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      reason = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    if (std::system("ip link set lo up") != 0) {
      reason = "ip link set lo up failed";
      return;
    }
    ok = true;
  });
  why = reason;
  return ok;
}

// Two network namespaces joined by a veth pair (10.77.N.1 and 10.77.N.2, multicast on), made
// with `ip netns` and removed again when this goes. `failed()` names the step that did not work.
class VethPair {
 public:
  VethPair() {
    const std::string tag = std::to_string(::getpid() % 100000);
    a_ = "zolv-a-" + tag;
    b_ = "zolv-b-" + tag;
    const std::string net = "10.77." + std::to_string(::getpid() % 250) + ".";
    const std::string va = "zva" + tag, vb = "zvb" + tag;
    const std::vector<std::string> steps = {
        "ip netns add " + a_,
        "ip netns add " + b_,
        "ip link add " + va + " type veth peer name " + vb,
        "ip link set " + va + " netns " + a_,
        "ip link set " + vb + " netns " + b_,
        "ip -n " + a_ + " addr add " + net + "1/24 dev " + va,
        "ip -n " + b_ + " addr add " + net + "2/24 dev " + vb,
        "ip -n " + a_ + " link set " + va + " up",
        "ip -n " + b_ + " link set " + vb + " up",
        "ip -n " + a_ + " link set lo up",
        "ip -n " + b_ + " link set lo up",
    };
    for (const auto& step : steps) {
      if (std::system((step + " 2>&1").c_str()) != 0) {
        failed_ = step;
        return;
      }
    }
    ok_ = true;
  }
  ~VethPair() {
    (void)std::system(("ip netns del " + a_ + " 2>/dev/null").c_str());
    (void)std::system(("ip netns del " + b_ + " 2>/dev/null").c_str());
  }
  VethPair(const VethPair&) = delete;
  VethPair& operator=(const VethPair&) = delete;
  bool ok() const { return ok_; }
  const std::string& failed() const { return failed_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string a_, b_, failed_;
  bool ok_ = false;
};

}  // namespace zolv_test

// Enters a fresh network namespace for the rest of the test, or skips the test with the reason.
#define ZOLV_ENTER_NETNS(var)                                                  \
  auto var##_entered = ::zolv_test::ScopedNetns::enter();                     \
  if (!var##_entered) GTEST_SKIP() << "network namespace: " << var##_entered.error(); \
  auto var = std::move(*var##_entered)

// Moves the whole test process into a namespace of its own (once), or skips the test.
#define ZOLV_REQUIRE_PRIVATE_NETWORK()                                    \
  do {                                                                    \
    std::string why_;                                                     \
    if (!::zolv_test::enter_private_network(why_)) {                      \
      GTEST_SKIP() << "skipped: " << why_;                                \
    }                                                                     \
  } while (0)
