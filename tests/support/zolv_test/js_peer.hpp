#pragma once
// The independent js-libp2p peer (shared/interop-js): its folder, a child process whose JSON
// lines are collected, and the rule that CI must have it while a developer machine may skip.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zolv_test/child.hpp"

namespace zolv_test {

// ZOLV_INTEROP_JS_DIR, else the copy under the build folder, when its node_modules are installed.
inline std::optional<std::filesystem::path> installed_js_dir() {
  namespace fs = std::filesystem;
  const fs::path dir = std::getenv("ZOLV_INTEROP_JS_DIR") ? fs::path(std::getenv("ZOLV_INTEROP_JS_DIR"))
                                                          : fs::path(ZOLV_BINARY_DIR) / "interop-js";
  if (!fs::exists(dir / "node_modules" / ".bin" / "node")) return std::nullopt;
  return dir;
}

// The js peer's folder with node_modules installed: ZOLV_INTEROP_JS_DIR, else a copy of
// shared/interop-js set up once under the build folder.
inline std::optional<std::filesystem::path> js_dir() {
  namespace fs = std::filesystem;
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

inline constexpr const char* kJsPeerUnavailable = "js peer unavailable (shared/interop-js missing or npm ci failed)";

class JsPeer : public JsonLinesChild<nlohmann::json> {
 public:
  using json = nlohmann::json;

  // Runs `script` (in the js peer's folder, js_dir() unless `dir` names one) with `args`.
  explicit JsPeer(const std::vector<std::string>& args, const std::string& script = "peer.mjs",
                  const std::optional<std::filesystem::path>& dir = std::nullopt)
      : JsonLinesChild(options(args, script, dir ? *dir : *js_dir())) {}
  ~JsPeer() override { stop(std::chrono::seconds(5)); }

  // First line (seen so far or arriving within `limit`) that `pred` accepts; none once the peer's
  // output ended. The limit outlasts the peer's own 30 s limits, so that its error line is seen.
  std::optional<json> wait_for(const std::function<bool(const json&)>& pred,
                               std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    wait(lock, [&] {
      for (auto& l : lines_)
        if (pred(l.value)) {
          found = l.value;
          return true;
        }
      return false;
    }, limit, true);
    return found;
  }
  std::optional<json> wait_event(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(60)) {
    return wait_for([&](const json& j) { return j.value("event", "") == name; }, limit);
  }
  // The first address a listening js peer announces, as text.
  std::optional<std::string> listening_text() {
    auto listening = wait_event("listening");
    if (!listening) return std::nullopt;
    return (*listening)["multiaddrs"][0].get<std::string>();
  }
  // The lines of the events of `name` so far.
  std::vector<json> events(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    if (auto it = events_.find(name); it != events_.end()) {
      for (const auto i : it->second) out.push_back(lines_[i].value);
    }
    return out;
  }
  // Waits for the exit; the exit code, -1 when a signal ended it.
  int wait_exit() {
    finish();
    return exit_code();
  }

 private:
  static ChildOptions options(const std::vector<std::string>& args, const std::string& script,
                              const std::filesystem::path& dir) {
    ChildOptions o;
    o.argv = {(dir / "node_modules" / ".bin" / "node").string(), script};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.cwd = dir;
    o.keep_stderr = false;
    o.with_stdin = false;
    return o;
  }
};

}  // namespace zolv_test

// CI must prove interoperability; a developer machine without the js peer may skip.
#define ZOLV_REQUIRE_JS_PEER()                                                          \
  do {                                                                                  \
    if (!::zolv_test::js_dir()) {                                                       \
      if (std::getenv("CI") != nullptr) FAIL() << ::zolv_test::kJsPeerUnavailable;      \
      GTEST_SKIP() << ::zolv_test::kJsPeerUnavailable;                                  \
    }                                                                                   \
  } while (0)
