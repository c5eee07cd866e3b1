#pragma once
// Two-instance tests: zolv-headless children (the shared driver) inside a network namespace of the
// test's own, and a small UDP relay that loses and reorders datagrams between them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <zolv_test/netns.hpp>

#include "../state/headless_process.hpp"

namespace zolv_desktop_lib::test {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

class Instance;

// Tests that start zolv-headless processes inside a network namespace of their own, each under a
// fresh folder `root_` (with a shared keyring there when a test makes one) that goes at the end.
class InstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZOLV_REQUIRE_PRIVATE_NETWORK();
    char tmpl[] = "/tmp/zolv-net-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    keyring_.reset();
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

  // An instance started with `flags` whose database key is kept in the test's keyring (made on
  // first use), so it can be started again; its persistence is open.
  std::unique_ptr<Instance> stored(const std::string& name, const std::vector<std::string>& flags = {"--test-batching"});

  std::filesystem::path root_;
  std::optional<KeyringSession> keyring_;
};

// zolv-headless with its data under `data_home` and debug logging unless `env` says otherwise.
// `netns`: the name of a namespace made with `ip netns add` to start the child in.
class Instance : public zolv_test::Headless {
 public:
  Instance(const std::filesystem::path& data_home, std::vector<std::string> flags,
           std::map<std::string, std::string> env = {}, const std::string& netns = "")
      : Headless(flags, environment(data_home, std::move(env)), netns) {}

 private:
  static std::map<std::string, std::string> environment(const std::filesystem::path& data_home,
                                                        std::map<std::string, std::string> env) {
    env["XDG_DATA_HOME"] = data_home.string();
    if (!env.contains("ZOLV_LOG")) env["ZOLV_LOG"] = "debug";
    return env;
  }
};

inline std::unique_ptr<Instance> InstancesTest::stored(const std::string& name, const std::vector<std::string>& flags) {
  if (!keyring_) keyring_.emplace(root_ / "keyring");
  auto i = std::make_unique<Instance>(root_ / name, flags, keyring_->env());
  i->ok("init_persistence");
  return i;
}

// A UDP relay on 127.0.0.1: datagrams from the one client go to `upstream`, answers go back to
// the client. Each direction drops `loss` of them and holds back `reorder` of them until the next
// datagram has passed. Seeded, so a failure repeats.
class LossyRelay {
 public:
  LossyRelay(uint16_t upstream_port, double loss, double reorder, uint32_t seed)
      : loss_(loss), reorder_(reorder), rng_(seed) {
    front_ = socket_on(0);
    back_ = socket_on(0);
    sockaddr_in up{};
    up.sin_family = AF_INET;
    up.sin_port = htons(upstream_port);
    up.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    upstream_ = up;
    thread_ = std::thread([this] { run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(front_);
    ::close(back_);
  }
  uint16_t port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  uint64_t dropped() const { return dropped_; }
  uint64_t passed() const { return passed_; }

 private:
  struct Held {
    std::vector<char> data;
    bool to_upstream;
  };

  static int socket_on(uint16_t port) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return s;
  }

  void emit(bool to_upstream, const std::vector<char>& data) {
    if (to_upstream) {
      ::sendto(back_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&upstream_), sizeof upstream_);
    } else if (client_) {
      ::sendto(front_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&*client_), sizeof *client_);
    }
    ++passed_;
  }

  void forward(bool to_upstream, std::vector<char> data) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    if (u(rng_) < loss_) {
      ++dropped_;
      return;
    }
    auto& held = to_upstream ? held_up_ : held_down_;
    if (!held && u(rng_) < reorder_) {
      held = Held{std::move(data), to_upstream};
      return;
    }
    emit(to_upstream, data);
    if (held) {
      emit(held->to_upstream, held->data);
      held.reset();
    }
  }

  void run() {
    std::vector<char> buf(65536);
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, 50) <= 0) {
        // A held datagram does not wait forever for a successor.
        for (auto* h : {&held_up_, &held_down_}) {
          if (*h) {
            emit((*h)->to_upstream, (*h)->data);
            h->reset();
          }
        }
        continue;
      }
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          client_ = from;
          forward(true, std::vector<char>(buf.begin(), buf.begin() + n));
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::recv(back_, buf.data(), buf.size(), 0);
        if (n > 0) forward(false, std::vector<char>(buf.begin(), buf.begin() + n));
      }
    }
  }

  double loss_, reorder_;
  std::mt19937 rng_;
  int front_ = -1, back_ = -1;
  sockaddr_in upstream_{};
  std::optional<sockaddr_in> client_;
  std::optional<Held> held_up_, held_down_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> dropped_{0}, passed_{0};
  std::thread thread_;
};

using zolv_test::VethPair;

// The UDP port of a multiaddress text ("/ip4/…/udp/PORT/…").
inline uint16_t udp_port(const std::string& address) {
  const auto at = address.find("/udp/");
  return static_cast<uint16_t>(std::stoi(address.substr(at + 5)));
}

}  // namespace zolv_desktop_lib::test
