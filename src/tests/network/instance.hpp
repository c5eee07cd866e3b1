#pragma once
// Two-instance tests: zolv-headless children inside a network namespace of the test's own, read
// by a thread each (answers by id, events in order, standard error kept whole), and a small UDP
// relay that loses and reorders datagrams between them.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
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
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../state/headless_process.hpp"

extern char** environ;

namespace zolv_desktop_lib::test {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Moves this process (and the children it starts from now on) into a network namespace of its
// own with only loopback up. Gives false (with the reason) when that is not possible.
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

#define ZOLV_REQUIRE_PRIVATE_NETWORK()                                    \
  do {                                                                    \
    std::string why_;                                                     \
    if (!::zolv_desktop_lib::test::enter_private_network(why_)) {         \
      GTEST_SKIP() << "skipped: " << why_;                                \
    }                                                                     \
  } while (0)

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

  std::filesystem::path root_;
  std::optional<KeyringSession> keyring_;
};

class Instance {
 public:
  // `netns`: the name of a namespace made with `ip netns add` to start the child in.
  Instance(const std::filesystem::path& data_home, std::vector<std::string> flags,
           std::map<std::string, std::string> env = {}, const std::string& netns = "") {
    env["XDG_DATA_HOME"] = data_home.string();
    if (!env.contains("ZOLV_LOG")) env["ZOLV_LOG"] = "debug";
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      if (!env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    const std::string path = headless_path();
    std::vector<std::string> args = {path};
    for (auto& f : flags) args.push_back(f);
    int ns_fd = -1;
    if (!netns.empty()) {
      ns_fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns_fd < 0) ADD_FAILURE() << "no namespace " << netns;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      if (ns_fd >= 0 && ::setns(ns_fd, CLONE_NEWNET) != 0) ::_exit(126);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(path.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    if (ns_fd >= 0) ::close(ns_fd);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_reader_ = std::thread([this, fd = out[0]] { read_out(fd); });
    err_reader_ = std::thread([this, fd = err[0]] { read_err(fd); });
  }
  ~Instance() {
    if (pid_ > 0 && !exited_) ::kill(pid_, SIGKILL);
    finish();
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Sends a command; gives its id.
  int send(const std::string& cmd, const json& args = json::object()) {
    std::lock_guard lk(write_mutex_);
    const int id = next_id_++;
    const std::string line = json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(in_, p, left);
      if (n <= 0) {
        ADD_FAILURE() << "write to instance";
        break;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return id;
  }
  // The answer line of `id` ({"id":…,"ok":…} or {"id":…,"err":…}); null after the timeout.
  json answer(int id, std::chrono::milliseconds timeout = 60s) {
    std::unique_lock lk(mutex_);
    if (!cv_.wait_for(lk, timeout, [&] { return answers_.contains(id) || closed_; }) || !answers_.contains(id)) {
      ADD_FAILURE() << "no answer to " << id << "; stderr tail:\n" << tail();
      return json();
    }
    return answers_[id];
  }
  json call(const std::string& cmd, const json& args = json::object()) { return answer(send(cmd, args)); }
  // The `ok` value of a call that must succeed.
  json ok(const std::string& cmd, const json& args = json::object()) {
    json a = call(cmd, args);
    EXPECT_TRUE(a.contains("ok")) << cmd << " answered " << a.dump();
    return a.contains("ok") ? a["ok"] : json();
  }

  std::vector<json> events(const std::string& name) {
    std::lock_guard lk(mutex_);
    std::vector<json> out;
    for (const auto& e : events_) {
      if (e["event"] == name) out.push_back(e["payload"]);
    }
    return out;
  }
  // Waits until at least `n` events of `name` arrived.
  bool wait_events(const std::string& name, std::size_t n, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lk(mutex_);
    return cv_.wait_for(lk, timeout, [&] { return count_locked(name) >= n; });
  }
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock lk(mutex_);
      cv_.wait_for(lk, 50ms);
    }
    return true;
  }
  // Waits for a standard-error line containing `text`.
  bool wait_log(const std::string& text, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lk(mutex_);
    return cv_.wait_for(lk, timeout, [&] { return stderr_.find(text) != std::string::npos; });
  }

  // start_network, then the first listen address on 127.0.0.1 with "/p2p/" and the id.
  std::string start_and_address() {
    peer_id_ = ok("start_network").get<std::string>();
    EXPECT_TRUE(wait_until([&] {
      for (const auto& e : events("network-listening")) {
        if (e["address"].get<std::string>().starts_with("/ip4/127.0.0.1/udp/")) return true;
      }
      return false;
    })) << tail();
    for (const auto& e : events("network-listening")) {
      const auto a = e["address"].get<std::string>();
      if (a.starts_with("/ip4/127.0.0.1/udp/")) return a + "/p2p/" + peer_id_;
    }
    return {};
  }
  const std::string& peer_id() const { return peer_id_; }

  // Kills the process outright (SIGKILL) and gives its status as finish() does.
  int kill_hard() {
    if (pid_ > 0 && !exited_) ::kill(pid_, SIGKILL);
    return finish();
  }

  // Closes standard input and waits for the exit status.
  int finish() {
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
    if (pid_ > 0 && !exited_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    return status_;
  }

  std::string stderr_text() {
    std::lock_guard lk(mutex_);
    return stderr_;
  }
  std::string stdout_text() {
    std::lock_guard lk(mutex_);
    return stdout_;
  }

 private:
  std::size_t count_locked(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& e : events_) n += e["event"] == name;
    return n;
  }
  std::string tail() const { return stderr_.size() > 4000 ? stderr_.substr(stderr_.size() - 4000) : stderr_; }

  void read_out(int fd) {
    std::string buffer;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      buffer.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        json j = json::parse(line, nullptr, false);
        std::lock_guard lk(mutex_);
        stdout_ += line + "\n";
        if (j.is_object() && j.contains("event")) {
          events_.push_back(std::move(j));
        } else if (j.is_object() && j.contains("id") && j["id"].is_number_integer()) {
          const int id = j["id"].get<int>();
          answers_[id] = std::move(j);
        }
        cv_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lk(mutex_);
    closed_ = true;
    cv_.notify_all();
  }
  void read_err(int fd) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lk(mutex_);
      stderr_.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  int in_ = -1;
  bool exited_ = false;
  int status_ = -1;
  int next_id_ = 1;
  std::mutex write_mutex_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<int, json> answers_;
  std::vector<json> events_;
  std::string stderr_, stdout_;
  bool closed_ = false;
  std::string peer_id_;
  std::thread out_reader_, err_reader_;
};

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

// Two network namespaces joined by a veth pair (10.77.N.1 and 10.77.N.2, multicast on), made
// with `ip netns` and removed again when this goes.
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
        ADD_FAILURE() << "failed: " << step;
        return;
      }
    }
    ok_ = true;
  }
  ~VethPair() {
    (void)std::system(("ip netns del " + a_ + " 2>/dev/null").c_str());
    (void)std::system(("ip netns del " + b_ + " 2>/dev/null").c_str());
  }
  bool ok() const { return ok_; }
  const std::string& a() const { return a_; }
  const std::string& b() const { return b_; }

 private:
  std::string a_, b_;
  bool ok_ = false;
};

// The UDP port of a multiaddress text ("/ip4/…/udp/PORT/…").
inline uint16_t udp_port(const std::string& address) {
  const auto at = address.find("/udp/");
  return static_cast<uint16_t>(std::stoi(address.substr(at + 5)));
}

}  // namespace zolv_desktop_lib::test
