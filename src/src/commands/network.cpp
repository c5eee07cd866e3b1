/*
 * Lets the page start the network, connect to a peer, read status and diagnostics, and set a
 * polling interval. Starting, connecting and the status go through the shared state, whose errors
 * are passed on as command errors. The interval setter writes to the key-value store and changes
 * nothing in the running network. The polling configuration and the mesh status are answered from
 * default-constructed values.
 */
#include <cstring>

#include "commands/groups.hpp"
#include "zolv_desktop_lib/diagnostics.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/network.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib::commands {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger(logging::kDesktopCommands); }

// The lowest polling interval a user may set, in seconds.
constexpr uint32_t kMinPollingSeconds = 60;

asio::awaitable<CommandResult> start_network(const Args&, ZolvState& state, const AppHandle& app) {
  auto started = co_await state.start_network(app);
  CO_RETURN_IF_ERROR(started);
  co_return ordered_json(*started);
}

asio::awaitable<CommandResult> connect_to_peer(const Args& args, ZolvState& state, const AppHandle&) {
  auto addr = args.required<std::string>("addr");
  CO_RETURN_IF_ERROR(addr);
  // The address is moved out of the argument, so it must not be used after this call.
  auto r = co_await state.connect_to_peer(std::move(*addr));
  CO_RETURN_IF_ERROR(r);
  co_return ordered_json(nullptr);
}

asio::awaitable<CommandResult> get_network_status(const Args&, ZolvState& state, const AppHandle&) {
  co_return ordered_json(co_await state.get_network_status());
}

// Called directly and not through the blocking pool, so the command keeps its thread until the
// diagnostics return.
asio::awaitable<CommandResult> get_network_diagnostics(const Args&, ZolvState&, const AppHandle&) {
  co_return ordered_json(network::run_diagnostics());
}

// Fetches nothing itself: it answers 0 while the network is marked as started and an error
// otherwise.
asio::awaitable<CommandResult> poll_messages_now(const Args&, ZolvState& state, const AppHandle&) {
  bool running = false;
  running = co_await state.network_started.read();
  if (!running) co_return std::unexpected(std::string("Network not started"));
  co_return ordered_json(0);
}

// Reports the defaults of PollingConfig without looking in the key-value store.
asio::awaitable<CommandResult> get_polling_config(const Args&, ZolvState&, const AppHandle&) {
  co_return ordered_json(PollingConfig{});
}

asio::awaitable<CommandResult> set_polling_interval(const Args& args, ZolvState& state, const AppHandle&) {
  auto seconds = args.required<uint32_t>("intervalSeconds");
  CO_RETURN_IF_ERROR(seconds);
  // The limit itself is allowed: 59 is refused and 60 accepted. The message below spells the
  // number out, so it has to change together with kMinPollingSeconds.
  if (*seconds < kMinPollingSeconds) {
    co_return std::unexpected(std::string("Polling interval must be at least 60 seconds"));
  }
  {
    auto db = co_await state.persistence.lock();
    if (db->has_value()) {
      // Stored as four raw bytes, lowest first, not as decimal text like the periods in the
      // lifetime commands; a reader has to decode it the same way. Shifting makes the stored form
      // independent of the byte order of the machine: 300 becomes 2C 01 00 00.
      const uint32_t v = *seconds;
      const std::array<uint8_t, 4> le = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                         static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
      (void)(*db)->save_kv("polling_interval", std::span<const uint8_t>(le));  // failure dropped
    }
  }
  log()->info("[ZOLV] Polling interval set to {}s (persisted)", *seconds);
  co_return ordered_json(nullptr);
}

asio::awaitable<CommandResult> get_mesh_status(const Args&, ZolvState&, const AppHandle&) {
  co_return ordered_json(MeshStatus{});
}

// The value reaches only the log line; no state is changed and nothing is stored.
asio::awaitable<CommandResult> toggle_mesh(const Args& args, ZolvState&, const AppHandle&) {
  auto enabled = args.required<bool>("enabled");
  CO_RETURN_IF_ERROR(enabled);
  log()->info("[ZOLV] Mesh/LAN discovery {}", *enabled ? "enabled" : "disabled");
  co_return ordered_json(nullptr);
}

}  // namespace

void register_network_commands(CommandTable& table) {
  table.add("start_network", start_network);
  table.add("connect_to_peer", connect_to_peer);
  table.add("get_network_status", get_network_status);
  table.add("get_network_diagnostics", get_network_diagnostics);
  table.add("poll_messages_now", poll_messages_now);
  table.add("get_polling_config", get_polling_config);
  table.add("set_polling_interval", set_polling_interval);
  table.add("get_mesh_status", get_mesh_status);
  table.add("toggle_mesh", toggle_mesh);
}

}  // namespace zolv_desktop_lib::commands
