#pragma once
// A child process that writes JSON lines (zolv-headless, the js peer): started with its own
// arguments, environment, folder and network namespace; a thread reads its lines, kept in order
// with their arrival times and found by answer id and event name, and another keeps its standard
// error whole. Nothing here fails a test: the drivers built on it decide what a fault is.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace zolv_test {

struct ChildOptions {
  std::vector<std::string> argv;           // argv[0]: the program's path
  std::map<std::string, std::string> env;  // set over the inherited environment
  std::filesystem::path cwd;               // empty: this process's
  std::string netns;                       // a namespace made with `ip netns add`; empty: ours
  bool keep_stderr = true;                 // false: standard error goes to /dev/null
  bool with_stdin = true;                  // false: standard input is /dev/null
};

template <class Json>
class JsonLinesChild {
 public:
  using Clock = std::chrono::steady_clock;
  struct Line {
    Json value;  // a line that is not JSON: {"raw": text}
    Clock::time_point at;
  };

  explicit JsonLinesChild(ChildOptions options) {
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      if (!options.env.contains(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : options.env) envs.push_back(k + "=" + v);
    int in[2] = {-1, -1}, out[2], err[2] = {-1, -1};
    if ((options.with_stdin && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(out, O_CLOEXEC) != 0 ||
        (options.keep_stderr && ::pipe2(err, O_CLOEXEC) != 0)) {
      start_error_ = "pipe";
      return;
    }
    int ns_fd = -1;
    if (!options.netns.empty()) {
      ns_fd = ::open(("/run/netns/" + options.netns).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns_fd < 0) start_error_ = "no namespace " + options.netns;
    }
    // The child only makes system calls until it runs the program: another thread may have held
    // an allocator's lock when this one forked (the address sanitizer's allocator takes no care
    // of fork), and an allocation in the child would then wait for it forever.
    std::vector<char*> argv, envp;
    for (auto& a : options.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (ns_fd >= 0 && ::setns(ns_fd, CLONE_NEWNET) != 0) ::_exit(126);
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(options.with_stdin ? in[0] : devnull, 0);
      ::dup2(out[1], 1);
      ::dup2(options.keep_stderr ? err[1] : devnull, 2);
      if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (ns_fd >= 0) ::close(ns_fd);
    if (options.with_stdin) {
      ::close(in[0]);
      in_ = in[1];
    }
    ::close(out[1]);
    out_reader_ = std::thread([this, fd = out[0]] { read_out(fd); });
    if (options.keep_stderr) {
      ::close(err[1]);
      err_reader_ = std::thread([this, fd = err[0]] { read_err(fd); });
    }
  }
  virtual ~JsonLinesChild() { kill_hard(); }
  JsonLinesChild(const JsonLinesChild&) = delete;
  JsonLinesChild& operator=(const JsonLinesChild&) = delete;

  // Empty when the child started as asked.
  const std::string& start_error() const { return start_error_; }
  pid_t pid() const { return pid_; }

  // Writes `line` and a newline to the child's input; false when that failed.
  bool write_line(std::string_view line) {
    std::lock_guard lk(write_mutex_);
    std::string l(line);
    l += '\n';
    const char* p = l.data();
    std::size_t left = l.size();
    while (left > 0) {
      const ssize_t n = in_ >= 0 ? ::write(in_, p, left) : -1;
      if (n <= 0) return false;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }

  // Closes standard input, waits for the exit and for the readers; gives the exit status (128 +
  // the signal when one ended it).
  int finish() {
    {
      std::lock_guard lk(write_mutex_);
      if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
      }
    }
    if (pid_ > 0 && !exited_) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      exited_ = true;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    return status_;
  }
  // Kills the process outright (SIGKILL); the status as finish() gives it.
  int kill_hard() {
    if (pid_ > 0 && !exited_) ::kill(pid_, SIGKILL);
    return finish();
  }
  // Asks the process to end (SIGTERM), kills it after `grace`; the status as finish() gives it.
  int stop(std::chrono::milliseconds grace) {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      const auto until = Clock::now() + grace;
      int status = 0;
      pid_t got = 0;
      while ((got = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (got == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      exited_ = true;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return finish();
  }
  // The exit code after finish(); -1 when a signal ended the process.
  int exit_code() const { return exit_code_; }

  std::string stderr_text() const {
    std::lock_guard lk(mutex_);
    return stderr_;
  }
  std::string stdout_text() const {
    std::lock_guard lk(mutex_);
    return stdout_;
  }

 protected:
  // Waits until `ready()` (called with the lock held) holds or `timeout` passed; gives ready().
  // With `until_closed`, also stops waiting once the child's output ended.
  template <class P>
  bool wait(std::unique_lock<std::mutex>& lk, P ready, std::chrono::milliseconds timeout, bool until_closed = false) {
    cv_.wait_for(lk, timeout, [&] { return ready() || (until_closed && closed_); });
    return ready();
  }
  std::string stderr_tail_locked() const {
    return stderr_.size() > 4000 ? stderr_.substr(stderr_.size() - 4000) : stderr_;
  }

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Line> lines_;
  std::map<long long, std::size_t> answers_;                // line index by "id"
  std::map<std::string, std::vector<std::size_t>> events_;  // line indexes by "event"
  std::string stdout_, stderr_;
  bool closed_ = false;

 private:
  void read_out(int fd) {
    std::string buffer;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      const auto now = Clock::now();
      buffer.append(buf, static_cast<std::size_t>(n));
      std::size_t nl;
      while ((nl = buffer.find('\n')) != std::string::npos) {
        std::string text = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        Json j = Json::parse(text, nullptr, false);
        if (j.is_discarded()) j = Json{{"raw", text}};
        std::lock_guard lk(mutex_);
        stdout_ += text + "\n";
        const std::size_t index = lines_.size();
        if (j.is_object() && j.contains("event") && j["event"].is_string()) {
          events_[j["event"].template get<std::string>()].push_back(index);
        } else if (j.is_object() && j.contains("id") && j["id"].is_number_integer()) {
          answers_[j["id"].template get<long long>()] = index;
        }
        lines_.push_back(Line{std::move(j), now});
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

  std::string start_error_;
  pid_t pid_ = -1;
  int in_ = -1;
  bool exited_ = false;
  int status_ = -1;
  int exit_code_ = -1;
  std::mutex write_mutex_;
  std::thread out_reader_, err_reader_;
};

}  // namespace zolv_test
