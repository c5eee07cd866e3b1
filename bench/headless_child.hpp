#pragma once
// A zolv-headless child driven over its standard input and output (answers by id, events with
// their arrival times), for the benchmarks that run two instances.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace zolv_bench {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

inline std::string headless_path() {
  if (const char* p = std::getenv("ZOLV_HEADLESS")) return p;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "zolv-headless")
      .string();
}

class Child {
 public:
  Child(const std::filesystem::path& data, std::vector<std::string> flags) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> envs = {"XDG_DATA_HOME=" + data.string(), "ZOLV_LOG=warn"};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      if (!kv.starts_with("XDG_DATA_HOME=") && !kv.starts_with("ZOLV_LOG=")) envs.push_back(kv);
    }
    const std::string path = headless_path();
    std::vector<std::string> args = {path, "--memory-keychain"};
    for (auto& f : flags) args.push_back(f);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(path.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read(fd); });
  }
  ~Child() {
    if (in_ >= 0) ::close(in_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reader_.join();
  }

  int send(const std::string& cmd, const json& args = json::object()) {
    std::lock_guard lk(write_);
    const int id = next_++;
    const std::string line = json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    return id;
  }
  json answer(int id) {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return answers_.contains(id); });
    return answers_[id];
  }
  json call(const std::string& cmd, const json& args = json::object()) { return answer(send(cmd, args)); }
  // Arrival times of the events of `name`, waiting for at least `n`.
  std::vector<Clock::time_point> wait_events(const std::string& name, std::size_t n) {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return times_[name].size() >= n; });
    return times_[name];
  }
  std::vector<json> events(const std::string& name) {
    std::lock_guard lk(m_);
    return events_[name];
  }

 private:
  void read(int fd) {
    std::string buffer;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      const auto now = Clock::now();
      buffer.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        json j = json::parse(buffer.substr(0, nl), nullptr, false);
        buffer.erase(0, nl + 1);
        std::lock_guard lk(m_);
        if (j.contains("event")) {
          const std::string name = j["event"];
          times_[name].push_back(now);
          events_[name].push_back(j["payload"]);
        } else if (j.contains("id")) {
          answers_[j["id"].get<int>()] = j;
        }
        cv_.notify_all();
      }
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int next_ = 1;
  std::mutex write_, m_;
  std::condition_variable cv_;
  std::map<int, json> answers_;
  std::map<std::string, std::vector<Clock::time_point>> times_;
  std::map<std::string, std::vector<json>> events_;
  std::thread reader_;
};

// Starts both nodes and has `b` dial `a` over loopback; gives A's conversation with B once both
// sides have their session.
inline std::string meet(Child& a, Child& b) {
  const std::string a_id = a.call("start_network")["ok"];
  b.call("start_network");
  std::string a_addr;
  while (a_addr.empty()) {
    for (const auto& e : a.events("network-listening")) {
      const std::string addr = e["address"];
      if (addr.starts_with("/ip4/127.0.0.1/")) a_addr = addr + "/p2p/" + a_id;
    }
    if (a_addr.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  b.call("connect_to_peer", {{"addr", a_addr}});
  a.wait_events("session-established", 1);
  b.wait_events("session-established", 1);
  return a.events("session-established")[0]["conversation_id"];
}

}  // namespace zolv_bench
