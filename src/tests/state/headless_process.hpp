#pragma once
// Drives a zolv-headless child process through its JSON lines, with its own data folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace zolv_desktop_lib::test {

inline std::string headless_path() {
  if (const char* p = std::getenv("ZOLV_HEADLESS"); p != nullptr) return p;
  return std::string(ZOLV_BINARY_DIR) + "/tools/zolv-headless";
}

class HeadlessProcess {
 public:
  // `env` entries override the inherited environment; `extra_args` follow the keychain option.
  HeadlessProcess(bool memory_keychain, const std::map<std::string, std::string>& env,
                  const std::vector<std::string>& extra_args = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const auto name = kv.substr(0, kv.find('='));
      if (!env.contains(name)) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    const std::string path = headless_path();
    std::vector<std::string> args = {path};
    if (memory_keychain) args.push_back("--memory-keychain");
    args.insert(args.end(), extra_args.begin(), extra_args.end());

    pid_ = ::fork();
    if (pid_ == 0) {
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
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    err_reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(err_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lk(err_mutex_);
        stderr_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }

  ~HeadlessProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      finish();
    }
  }

  void send_raw(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  void send(int id, const std::string& cmd, const nlohmann::ordered_json& args = nlohmann::ordered_json::object()) {
    send_raw(nlohmann::ordered_json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  }

  // The next output line, or nullopt after `timeout`.
  std::optional<nlohmann::ordered_json> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        const std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        lines_.push_back(line);
        return nlohmann::ordered_json::parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Answers by id, for `count` answers.
  std::map<int, nlohmann::ordered_json> answers(std::size_t count) {
    std::map<int, nlohmann::ordered_json> got;
    while (got.size() < count) {
      auto line = read_line();
      if (!line) {
        ADD_FAILURE() << "no answer; stderr:\n" << stderr_text();
        break;
      }
      if (line->contains("id") && (*line)["id"].is_number_integer()) got[(*line)["id"].get<int>()] = *line;
    }
    return got;
  }

  nlohmann::ordered_json call(int id, const std::string& cmd, const nlohmann::ordered_json& args = nlohmann::ordered_json::object()) {
    send(id, cmd, args);
    auto got = answers(1);
    return got.contains(id) ? got[id] : nlohmann::ordered_json();
  }

  // Closes standard input and waits for the exit; gives the exit status.
  int finish() {
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
    int status = 0;
    if (pid_ > 0 && !exited_) {
      ::waitpid(pid_, &status, 0);
      exited_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (err_reader_.joinable()) err_reader_.join();
    if (out_ >= 0) {
      ::close(out_);
      out_ = -1;
    }
    if (err_ >= 0) {
      ::close(err_);
      err_ = -1;
    }
    return status_;
  }

  // What was written to standard error so far (all of it after finish()).
  std::string stderr_text() const {
    std::lock_guard lk(err_mutex_);
    return stderr_;
  }
  const std::vector<std::string>& stdout_lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
  mutable std::mutex err_mutex_;
  std::string stderr_;
  std::thread err_reader_;
};

inline int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// A private session bus with a keyring daemon unlocked by a throw-away password, whose keyring
// lives in the given home. This process talks to it too (its environment points there), so a
// test can seed the data through the storage layer and the real keychain.
class KeyringSession {
 public:
  explicit KeyringSession(const std::filesystem::path& root) {
    home_ = root / "home";
    std::filesystem::create_directories(home_ / ".local/share");
    std::filesystem::create_directories(root / "runtime");
    ::chmod((root / "runtime").c_str(), 0700);
    env_ = {{"HOME", home_.string()},
            {"XDG_DATA_HOME", (home_ / ".local/share").string()},
            {"XDG_CONFIG_HOME", (home_ / ".config").string()},
            {"XDG_RUNTIME_DIR", (root / "runtime").string()}};
    for (const auto& [k, v] : env_) ::setenv(k.c_str(), v.c_str(), 1);
    FILE* p = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (p == nullptr) {
      ADD_FAILURE() << "dbus-daemon";
      return;
    }
    char line[1024];
    std::string address, pid;
    if (std::fgets(line, sizeof line, p) != nullptr) address = line;
    if (std::fgets(line, sizeof line, p) != nullptr) pid = line;
    ::pclose(p);
    while (!address.empty() && address.back() == '\n') address.pop_back();
    if (address.empty() || pid.empty()) {
      ADD_FAILURE() << "dbus-daemon did not start (is it installed?)";
      return;
    }
    bus_pid_ = static_cast<pid_t>(std::stol(pid));
    env_["DBUS_SESSION_BUS_ADDRESS"] = address;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    const int rc = std::system(
        "printf %s throwaway-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null");
    if (rc != 0) ADD_FAILURE() << "gnome-keyring-daemon did not start";
  }
  ~KeyringSession() {
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);  // the keyring daemon leaves with its bus
  }

  // The environment for a child that uses this keyring.
  const std::map<std::string, std::string>& env() const { return env_; }
  std::filesystem::path data_home() const { return home_ / ".local/share"; }

 private:
  std::filesystem::path home_;
  std::map<std::string, std::string> env_;
  pid_t bus_pid_ = -1;
};

}  // namespace zolv_desktop_lib::test
