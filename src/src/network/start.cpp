// Starting the node: a fresh network key, the node task and the network loop.
#include <atomic>
#include <mutex>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <zolv_p2p/peer_id.hpp>

#include "network/loop_util.hpp"
#include "zolv_desktop_lib/async_mutex.hpp"
#include "zolv_desktop_lib/network.hpp"

namespace zolv_desktop_lib::network {
namespace {

std::atomic<bool> g_test_batching{false};

std::mutex g_discovery_mutex;
DiscoveryStarter g_discovery_starter;

// The fields the node task clears when the node ends, so `start_network` can start again.
struct RunningState {
  AsyncField<bool> network_started;
  AsyncField<std::optional<std::string>> local_peer_id;
  AsyncField<std::shared_ptr<NodeCommandSender>> node_commands;
  AsyncField<std::vector<std::string>> listen_addresses;
};

asio::awaitable<void> node_task(std::unique_ptr<zolv_network::NetworkNode> node, RunningState state,
                                std::weak_ptr<NodeCommandSender> ours) {
  co_await zolv_network::run_node_task(std::move(node));
  // Cleared only while it still describes this node (a later start may have replaced it).
  {
    auto started = co_await state.network_started.lock();
    auto id = co_await state.local_peer_id.lock();
    auto commands = co_await state.node_commands.lock();
    if (!*commands || *commands != ours.lock()) co_return;
    commands->reset();
    id->reset();
    *started = false;
  }
  auto listen = co_await state.listen_addresses.lock();
  listen->clear();
}

}  // namespace

void set_test_batching(bool on) { g_test_batching = on; }
bool test_batching() { return g_test_batching; }

zolv_network::NetworkConfig node_config() {
  auto config = zolv_network::start_network_config();
  if (test_batching()) {
    config.mixnet_batch_size = 1;
    config.mixnet_max_delay_ms = 0;
  }
  return config;
}

void set_discovery_starter(DiscoveryStarter starter) {
  std::lock_guard lk(g_discovery_mutex);
  g_discovery_starter = std::move(starter);
}

asio::awaitable<std::expected<std::string, std::string>> start_network(const AppHandle& app, ZolvState& state) {
  auto keypair = zolv_p2p::Keypair::generate();
  auto parts = zolv_network::NetworkNode::create(app.executor(), std::move(keypair), node_config());
  if (!parts) co_return std::unexpected("Failed to create network node: " + parts.error().to_string());
  const std::string peer_id = parts->node->local_peer_id().to_string();
  log()->info("[ZOLV] Network node starting. Local PeerId: {}", peer_id);

  // Stored before the node task starts, so a node that ends at once finds its own fields to clear.
  auto commands = std::make_shared<NodeCommandSender>(parts->commands);
  {
    auto nc = co_await state.node_commands.lock();
    *nc = commands;
  }
  {
    auto id = co_await state.local_peer_id.lock();
    *id = peer_id;
  }
  RunningState running{state.network_started, state.local_peer_id, state.node_commands, state.listen_addresses};
  spawn_task(app.executor(), node_task(std::move(parts->node), std::move(running), commands),
             [](std::exception_ptr) {});

  LoopInputs inputs = LoopInputs::from_state(state, std::move(parts->events), parts->commands, app, peer_id);
  {
    std::lock_guard lk(g_discovery_mutex);
    inputs.start_discovery = g_discovery_starter;
  }
  auto loop = std::make_shared<NetworkLoop>(std::move(inputs));
  spawn_task(app.executor(), NetworkLoop::run(std::move(loop)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log()->error("[ZOLV] Network loop ended: {}", ex.what());
    } catch (...) {
      log()->error("[ZOLV] Network loop ended");
    }
  });
  co_return peer_id;
}

asio::awaitable<void> stop_network(ZolvState& state, std::chrono::milliseconds wait) {
  std::shared_ptr<NodeCommandSender> commands;
  {
    auto nc = co_await state.node_commands.lock();
    commands = *nc;
  }
  if (!commands) co_return;
  zolv_network::NodeCommand shutdown(zolv_network::NodeCommand::Shutdown{});
  (void)co_await commands->send(std::move(shutdown));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    {
      auto nc = co_await state.node_commands.lock();
      if (*nc != commands) co_return;  // the node task has ended and cleared it
    }
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace zolv_desktop_lib::network
