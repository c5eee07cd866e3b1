#pragma once
// Tests that open sockets of the node run in a network namespace of their own: the calling
// thread (and every thread or child process it starts afterwards) moves into a fresh namespace
// with only loopback up, and back when the guard goes. Needs root; tests skip otherwise.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace zolv_test {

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

}  // namespace zolv_test

// Enters a fresh network namespace for the rest of the test, or skips the test with the reason.
#define ZOLV_ENTER_NETNS(var)                                                  \
  auto var##_entered = ::zolv_test::ScopedNetns::enter();                     \
  if (!var##_entered) GTEST_SKIP() << "network namespace: " << var##_entered.error(); \
  auto var = std::move(*var##_entered)
