// The core without a window. Standard input: one JSON object a line,
//   {"id":…,"cmd":"…","args":{…}}
// Standard output: one line per answer, {"id":…,"ok":…} or {"id":…,"err":"…"}, and one line per
// front-end event, {"event":"…","payload":…}. Commands run concurrently on the shared runtime, as
// in the application; log lines go to standard error. The data folder follows XDG_DATA_HOME.
// --memory-keychain keeps the master key in memory instead of the Secret Service (tests only).
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <zolv_platform/clipboard.hpp>
#include <zolv_platform/keychain.hpp>
#include <zolv_platform/notifications.hpp>

#include "zolv_desktop_lib/commands.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace {

using zolv_desktop_lib::ordered_json;

class LineWriter {
 public:
  void write(const ordered_json& line) {
    const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard lk(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class Outstanding {
 public:
  void add() {
    std::lock_guard lk(m_);
    ++n_;
  }
  void done() {
    std::lock_guard lk(m_);
    if (--n_ == 0) cv_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [&] { return n_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  long n_ = 0;
};

ordered_json to_ordered(const nlohmann::json& v) { return ordered_json::parse(v.dump()); }

int usage() {
  std::fputs("usage: zolv-headless [--memory-keychain]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool memory_keychain = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--memory-keychain") {
      memory_keychain = true;
    } else {
      return usage();
    }
  }

  if (auto r = zolv_desktop_lib::logging::init(zolv_desktop_lib::logging::Output::Stderr); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  zolv_desktop_lib::logging::logger("zolv_desktop_lib")->info("[ZOLV] Desktop app starting...");

  std::optional<zolv_platform::InMemoryKeychain> memory;
  std::optional<zolv_platform::ScopedKeychain> keychain;
  if (memory_keychain) {
    memory.emplace();
    keychain.emplace(*memory);
  }

  // Plug-ins: desktop notifications; no clipboard without a window.
  zolv_desktop_lib::Plugins plugins{zolv_platform::desktop_notifier(), zolv_platform::unavailable_clipboard()};

  auto state = zolv_desktop_lib::ZolvState::create();
  const auto table = zolv_desktop_lib::build_command_table();

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });

  LineWriter out;
  Outstanding outstanding;
  const zolv_desktop_lib::AppHandle app(io.get_executor(), [&out](const std::string& event, const ordered_json& payload) {
    ordered_json line = ordered_json::object();
    line["event"] = event;
    line["payload"] = payload;
    out.write(line);
  }, plugins);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const auto request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      out.write(ordered_json{{"id", nullptr}, {"err", "Invalid request: not a JSON object"}});
      continue;
    }
    const ordered_json id = request.contains("id") ? to_ordered(request["id"]) : ordered_json(nullptr);
    const auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string()) {
      out.write(ordered_json{{"id", id}, {"err", "Invalid request: cmd must be a string"}});
      continue;
    }
    nlohmann::json args = nlohmann::json::object();
    if (const auto a = request.find("args"); a != request.end() && !a->is_null()) args = *a;

    outstanding.add();
    auto resolve = [&out, &outstanding, id](zolv_desktop_lib::CommandResult result) {
      ordered_json answer = ordered_json::object();
      answer["id"] = id;
      if (result) {
        answer["ok"] = std::move(*result);
      } else {
        answer["err"] = result.error();
      }
      out.write(answer);
      outstanding.done();
    };
    zolv_desktop_lib::Invocation invocation{cmd->get<std::string>(), std::move(args), resolve};
    if (!table.dispatch(invocation, state, app)) {
      resolve(std::unexpected(zolv_desktop_lib::command_not_found(invocation.name)));
    }
  }

  // End of input: let every call answer, then stop.
  outstanding.wait_idle();
  work.reset();
  io.stop();
  for (auto& t : pool) t.join();
  return 0;
}
