// The core without a window. Standard input: one JSON object a line,
//   {"id":…,"cmd":"…","args":{…}}
// Standard output: one line per answer, {"id":…,"ok":…} or {"id":…,"err":"…"}, and one line per
// front-end event, {"event":"…","payload":…}. Commands run concurrently on the shared runtime, as
// in the application; log lines go to standard error. The data folder follows XDG_DATA_HOME.
// --memory-keychain keeps the master key in memory instead of the Secret Service (tests only).
// --lookup-base-url URL and --lookup-ca-file PEM point the identity lookup service at a test
// server trusted through that CA alone (tests only).
// --test-kdf derives PIN keys at a tiny Argon2id cost (tests only: such verifiers are worthless).
// --manual-clock <unix ms> runs the application's time on a clock that only the driver moves, with
// lines {"id":…,"clock_ms":N} answered {"id":…,"ok":null} (tests only). The transport's certificate
// checks keep the system clock, so instances at different set times still connect.
// --test-batching sends every payload at once (batch size 1, no delay), so tests of two
// instances are not paced by the batching stage (tests and benchmarks only).
// --test-claim-identity <64 hex digits> presents that identity key in handshakes without holding
// its secret, as a peer that claims someone else's key (tests only).
// At the end of input a running node is shut down, so its peers see the connections close.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <zolv_crypto/clock.hpp>
#include <zolv_crypto/hex.hpp>
#include <zolv_platform/keychain.hpp>
#include <zolv_platform/notifications.hpp>

#include "zolv_desktop_lib/commands.hpp"
#include "zolv_desktop_lib/driver_clock.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/lookup_client.hpp"
#include "zolv_desktop_lib/network.hpp"
#include "zolv_desktop_lib/runtime.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace {

using zolv_desktop_lib::DriverClock;
using zolv_desktop_lib::ordered_json;
using zolv_desktop_lib::parse_millis;

class LineWriter {
 public:
  void write(const ordered_json& line) { write_text(line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)); }
  // One line already written as JSON text.
  void write_text(const std::string& text) {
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
  std::fputs("usage: zolv-headless [--memory-keychain] [--test-kdf] [--manual-clock <unix ms>] [--test-batching] [--test-claim-identity HEX] [--lookup-base-url URL --lookup-ca-file PEM]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool memory_keychain = false;
  std::optional<zolv_desktop_lib::lookup::ServiceConfig> lookup_service;
  bool test_kdf = false;
  std::optional<int64_t> manual_clock_start;
  std::optional<std::array<uint8_t, 32>> claimed_identity;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--memory-keychain") {
      memory_keychain = true;
    } else if ((arg == "--lookup-base-url" || arg == "--lookup-ca-file") && i + 1 < argc) {
      if (!lookup_service) lookup_service.emplace();
      (arg == "--lookup-base-url" ? lookup_service->base_url : lookup_service->ca_file) = argv[++i];
    } else if (arg == "--test-kdf") {
      test_kdf = true;
    } else if (arg == "--manual-clock" && i + 1 < argc && parse_millis(argv[i + 1])) {
      manual_clock_start = parse_millis(argv[++i]);
    } else if (arg == "--test-claim-identity" && i + 1 < argc) {
      const auto key = zolv_crypto::hex_decode(argv[++i]);
      if (!key || key->size() != 32) return usage();
      claimed_identity.emplace();
      std::copy(key->begin(), key->end(), claimed_identity->begin());
    } else if (arg == "--test-batching") {
      zolv_desktop_lib::network::set_test_batching(true);
    } else {
      return usage();
    }
  }
  if (lookup_service) zolv_desktop_lib::lookup::configure(*lookup_service);
  std::optional<DriverClock> clock;
  std::optional<zolv_crypto::ScopedClock> clock_scope;
  if (manual_clock_start) {
    clock.emplace(*manual_clock_start);
    clock_scope.emplace(*clock);
  }

  if (auto r = zolv_desktop_lib::logging::init(zolv_desktop_lib::logging::Output::Stderr); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  zolv_desktop_lib::logging::logger(zolv_desktop_lib::logging::kDesktop)->info("[ZOLV] Desktop app starting...");

  std::optional<zolv_platform::InMemoryKeychain> memory;
  std::optional<zolv_platform::ScopedKeychain> keychain;
  if (memory_keychain) {
    memory.emplace();
    keychain.emplace(*memory);
  }

  if (test_kdf) zolv_desktop_lib::pin_auth::set_kdf_params(zolv_desktop_lib::pin_auth::kTestKdf);
  // Plug-ins: desktop notifications; no clipboard without a window.
  const auto notifications = zolv_platform::desktop_notifier();

  auto state = claimed_identity
                   ? zolv_desktop_lib::ZolvState::create(zolv_desktop_lib::LocalIdentity::claiming(*claimed_identity))
                   : zolv_desktop_lib::ZolvState::create();
  const auto table = zolv_desktop_lib::build_command_table();

  zolv_desktop_lib::Runtime runtime(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));

  LineWriter out;
  Outstanding outstanding;
  const zolv_desktop_lib::AppHandle app(runtime.executor(), [&out](const std::string& event, const ordered_json& payload) {
    ordered_json line = ordered_json::object();
    line["event"] = event;
    line["payload"] = payload;
    out.write(line);
  }, nullptr, notifications);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const auto request = nlohmann::json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      out.write(ordered_json{{"id", nullptr}, {"err", "Invalid request: not a JSON object"}});
      continue;
    }
    const ordered_json id = request.contains("id") ? to_ordered(request["id"]) : ordered_json(nullptr);
    if (const auto set = request.find("clock_ms"); set != request.end()) {
      // Handled here, before any later line is dispatched; never reaches the command table.
      if (!clock) {
        out.write(ordered_json{{"id", id}, {"err", "Invalid request: clock_ms needs --manual-clock"}});
      } else if (!set->is_number_integer() ||
                 (set->is_number_unsigned() && set->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
        out.write(ordered_json{{"id", id}, {"err", "Invalid request: clock_ms must be an integer"}});
      } else {
        clock->set(set->get<int64_t>());
        out.write(ordered_json{{"id", id}, {"ok", nullptr}});
      }
      continue;
    }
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
    // A written answer goes out as it is, never turned back into a tree.
    auto resolve_written = [&out, &outstanding, id, resolve](zolv_desktop_lib::WrittenResult result) {
      if (!result) return resolve(std::unexpected(std::move(result.error())));
      out.write_text("{\"id\":" + id.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                     ",\"ok\":" + result->json + "}");
      outstanding.done();
    };
    zolv_desktop_lib::Invocation invocation{cmd->get<std::string>(), std::move(args), resolve, resolve_written};
    if (!table.dispatch(invocation, state, app)) {
      resolve(std::unexpected(zolv_desktop_lib::command_not_found(invocation.name)));
    }
  }

  // End of input: let every call answer, close the node's connections, then stop.
  outstanding.wait_idle();
  runtime.shutdown(*state, std::chrono::seconds(3));
  return 0;
}
