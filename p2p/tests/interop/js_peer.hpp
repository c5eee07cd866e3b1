#pragma once
// Driving the independent js-libp2p peer (shared/interop-js) from the interop tests: its folder,
// a child process whose JSON lines are collected, and a fixture that fails in CI when it is missing.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <zolv_crypto/hex.hpp>
#include <zolv_p2p/multiaddr.hpp>

namespace interop_test {

using json = nlohmann::json;
namespace fs = std::filesystem;
using zolv_p2p::Multiaddr;

// The js peer's folder with node_modules installed: ZOLV_INTEROP_JS_DIR, else a copy of
// shared/interop-js set up once under the build folder.
inline std::optional<fs::path> js_dir() {
  static std::optional<fs::path> dir = []() -> std::optional<fs::path> {
    if (const char* given = std::getenv("ZOLV_INTEROP_JS_DIR")) return fs::path(given);
    fs::path source = fs::path(ZOLV_SOURCE_DIR) / ".." / "shared" / "interop-js";
    if (!fs::exists(source / "peer.mjs")) return std::nullopt;
    fs::path copy = fs::path(ZOLV_BINARY_DIR) / "interop-js";
    // ctest may run these tests in parallel: one process sets the copy up, the others wait.
    int lock = open((fs::path(ZOLV_BINARY_DIR) / "interop-js.lock").c_str(), O_CREAT | O_RDWR, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) return std::nullopt;
    struct Unlock {
      int fd;
      ~Unlock() { close(fd); }
    } unlock{lock};
    if (!fs::exists(copy / "node_modules" / ".bin" / "node")) {
      fs::remove_all(copy);
      fs::create_directories(copy);
      fs::copy(source, copy, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      for (auto& e : fs::recursive_directory_iterator(copy))
        fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add);
      fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
      std::string cmd = "cd '" + copy.string() + "' && npm ci --no-audit --no-fund >npm-ci.log 2>&1";
      if (std::system(cmd.c_str()) != 0) return std::nullopt;
    }
    if (!fs::exists(copy / "node_modules" / ".bin" / "node")) return std::nullopt;
    return copy;
  }();
  return dir;
}

class JsPeer {
 public:
  // Runs `script` (in the js peer's folder) with `args`.
  explicit JsPeer(const std::vector<std::string>& args, const std::string& script = "peer.mjs") {
    auto dir = *js_dir();
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      close(out[0]);
      if (chdir(dir.c_str()) != 0) _exit(127);
      std::vector<std::string> argv_s{(dir / "node_modules" / ".bin" / "node").string(), script};
      argv_s.insert(argv_s.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      std::string buf;
      char chunk[4096];
      for (;;) {
        auto n = read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
          auto line = buf.substr(0, nl);
          buf.erase(0, nl + 1);
          auto j = json::parse(line, nullptr, false);
          std::lock_guard lock(m_);
          lines_.push_back(j.is_discarded() ? json{{"raw", line}} : j);
          cv_.notify_all();
        }
      }
      close(fd);
      std::lock_guard lock(m_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  ~JsPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 50 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(100'000);
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (reader_.joinable()) reader_.join();
  }

  // First line (seen so far or arriving within `limit`) that `pred` accepts.
  std::optional<json> wait_for(const std::function<bool(const json&)>& pred,
                               std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(m_);
    std::optional<json> found;
    cv_.wait_for(lock, limit, [&] {
      for (auto& l : lines_)
        if (pred(l)) {
          found = l;
          return true;
        }
      return eof_;
    });
    return found;
  }
  std::optional<json> wait_event(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return wait_for([&](const json& j) { return j.value("event", "") == name; }, limit);
  }
  // The first address a listening js peer announces.
  std::optional<Multiaddr> listening_address() {
    auto listening = wait_event("listening");
    if (!listening) return std::nullopt;
    auto addr = Multiaddr::parse((*listening)["multiaddrs"][0].get<std::string>());
    if (!addr) return std::nullopt;
    return *addr;
  }
  std::vector<json> events(const std::string& name) {
    std::lock_guard lock(m_);
    std::vector<json> out;
    for (auto& l : lines_)
      if (l.value("event", "") == name) out.push_back(l);
    return out;
  }
  int wait_exit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<json> lines_;
  bool eof_ = false;
};

class JsInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (js_dir()) return;
    // CI must prove interoperability; a developer machine without the js peer may skip.
    if (std::getenv("CI") != nullptr) FAIL() << "js peer unavailable (shared/interop-js missing or npm ci failed)";
    GTEST_SKIP() << "js peer unavailable (shared/interop-js missing or npm ci failed)";
  }
};

inline std::string hex_of(const std::vector<uint8_t>& v) { return zolv_crypto::hex_encode(v); }

}  // namespace interop_test
