#pragma once
// Drives a zolv-headless child through its JSON lines: commands by id (given or counted),
// answers by id, events by name with their arrival times, the output line by line in order, and
// its standard error. A missing answer fails the calling test.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zolv_test/child.hpp"

namespace zolv_test {

// ZOLV_HEADLESS, else the program the build made.
inline std::string headless_path() {
  if (const char* p = std::getenv("ZOLV_HEADLESS"); p != nullptr) return p;
  return std::string(ZOLV_BINARY_DIR) + "/tools/zolv-headless";
}

class Headless : public JsonLinesChild<nlohmann::ordered_json> {
 public:
  using json = nlohmann::ordered_json;

  // `args` follow the program's path; `env` entries override the inherited environment; `netns`
  // names a namespace made with `ip netns add` to start in.
  Headless(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
           const std::string& netns = "", bool keep_stderr = true)
      : JsonLinesChild(options(args, env, netns, keep_stderr)) {
    if (!start_error().empty()) ADD_FAILURE() << start_error();
  }

  // How long answer() waits unless told otherwise.
  void set_answer_timeout(std::chrono::milliseconds t) { answer_timeout_ = t; }

  // Sends a command under the next counted id; gives the id.
  int send(const std::string& cmd, const json& args = json::object()) {
    const int id = next_id_++;
    send(id, cmd, args);
    return id;
  }
  void send(int id, const std::string& cmd, const json& args = json::object()) {
    send_raw(json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump());
  }
  void send_raw(const std::string& line) {
    if (!write_line(line)) ADD_FAILURE() << "write to zolv-headless";
  }

  // The answer line of `id` ({"id":…,"ok":…} or {"id":…,"err":…}); null after the timeout.
  json answer(int id, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    std::unique_lock lk(mutex_);
    if (!wait(lk, [&] { return answers_.contains(id); }, timeout.value_or(answer_timeout_), true)) {
      ADD_FAILURE() << "no answer to " << id << "; stderr tail:\n" << stderr_tail_locked();
      return json();
    }
    // Reading line by line goes on after it, as if it had been read so.
    const std::size_t at = answers_.at(id);
    cursor_ = std::max(cursor_, at + 1);
    return lines_[at].value;
  }
  json call(const std::string& cmd, const json& args = json::object()) { return answer(send(cmd, args)); }
  json call(int id, const std::string& cmd, const json& args = json::object()) {
    send(id, cmd, args);
    return answer(id);
  }
  // The `ok` value of a call that must succeed.
  json ok(const std::string& cmd, const json& args = json::object()) {
    json a = call(cmd, args);
    EXPECT_TRUE(a.contains("ok")) << cmd << " answered " << a.dump();
    return a.contains("ok") ? a["ok"] : json();
  }

  // The next output line not yet read (this way or as an answer), or nullopt after `timeout`.
  std::optional<json> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::unique_lock lk(mutex_);
    if (!wait(lk, [&] { return cursor_ < lines_.size(); }, timeout, true)) return std::nullopt;
    return lines_[cursor_++].value;
  }
  // Reads lines on until `count` answers came; the answers by id.
  std::map<int, json> answers(std::size_t count) {
    std::map<int, json> got;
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

  // The payloads of the events of `name` so far.
  std::vector<json> events(const std::string& name) {
    std::lock_guard lk(mutex_);
    std::vector<json> out;
    if (auto it = events_.find(name); it != events_.end()) {
      for (const auto i : it->second) out.push_back(lines_[i].value["payload"]);
    }
    return out;
  }
  // Waits until at least `n` events of `name` arrived.
  bool wait_events(const std::string& name, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lk(mutex_);
    return wait(lk, [&] { return count_locked(name) >= n; }, timeout);
  }
  // Waits for at least `n` events of `name`; the arrival times of all of them.
  std::vector<Clock::time_point> event_times(const std::string& name, std::size_t n,
                                             std::chrono::milliseconds timeout = std::chrono::minutes(10)) {
    std::unique_lock lk(mutex_);
    wait(lk, [&] { return count_locked(name) >= n; }, timeout);
    std::vector<Clock::time_point> out;
    if (auto it = events_.find(name); it != events_.end()) {
      for (const auto i : it->second) out.push_back(lines_[i].at);
    }
    return out;
  }
  bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + timeout;
    while (!pred()) {
      if (Clock::now() >= deadline) return false;
      std::unique_lock lk(mutex_);
      cv_.wait_for(lk, std::chrono::milliseconds(50));
    }
    return true;
  }
  // Waits for a standard-error line containing `text`.
  bool wait_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lk(mutex_);
    return wait(lk, [&] { return stderr_.find(text) != std::string::npos; }, timeout);
  }

  // start_network, then the first listen address on 127.0.0.1 with "/p2p/" and the id.
  std::string start_and_address() {
    peer_id_ = ok("start_network").get<std::string>();
    const auto address = [&]() -> std::string {
      for (const auto& e : events("network-listening")) {
        const auto a = e["address"].get<std::string>();
        if (a.starts_with("/ip4/127.0.0.1/udp/")) return a + "/p2p/" + peer_id_;
      }
      return {};
    };
    EXPECT_TRUE(wait_until([&] { return !address().empty(); })) << stderr_tail();
    return address();
  }
  const std::string& peer_id() const { return peer_id_; }

  std::string stderr_tail() const {
    std::lock_guard lk(mutex_);
    return stderr_tail_locked();
  }

 private:
  static ChildOptions options(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                              const std::string& netns, bool keep_stderr) {
    ChildOptions o;
    o.argv.push_back(headless_path());
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = env;
    o.netns = netns;
    o.keep_stderr = keep_stderr;
    return o;
  }
  std::size_t count_locked(const std::string& name) const {
    auto it = events_.find(name);
    return it == events_.end() ? 0 : it->second.size();
  }

  std::atomic<int> next_id_{1};
  std::size_t cursor_ = 0;
  std::chrono::milliseconds answer_timeout_ = std::chrono::seconds(60);
  std::string peer_id_;
};

}  // namespace zolv_test
