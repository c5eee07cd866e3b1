// Starting the node: a fresh network key, the node task and the network loop.
#include <zolv_p2p/peer_id.hpp>

#include "network/loop_util.hpp"
#include "network/mdns_field.hpp"
#include "zolv_desktop_lib/async_mutex.hpp"
#include "zolv_desktop_lib/media_cache.hpp"
#include "zolv_desktop_lib/network.hpp"

namespace zolv_desktop_lib::network {
namespace {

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

asio::awaitable<std::expected<std::string, std::string>> start_network(const AppHandle& app, ZolvState& state) {
  auto keypair = zolv_p2p::Keypair::generate();
  auto parts = zolv_network::NetworkNode::create(app.executor(), std::move(keypair), node_config(), mdns_factory());
  if (!parts) co_return std::unexpected("Failed to create network node: " + parts.error().to_string());
  const std::string peer_id = parts->node->local_peer_id().to_string();
  // What the loop would not keep is refused at once, so its sender does not count it as delivered.
  parts->node->set_inbound_filter(
      [intake = state.peer_intake](const zolv_p2p::PeerId&, std::span<const uint8_t> data) {
        return intake_accepts(intake->mode.load(), data);
      });
  log()->info("[ZOLV] Network node starting. Local PeerId: {}", peer_id);

  // Stored before the node task starts, so a node that ends at once finds its own fields to clear.
  auto commands = std::make_shared<NodeCommandSender>(parts->commands);
  co_await state.node_commands.assign(commands);
  co_await state.local_peer_id.assign(peer_id);
  RunningState running{state.network_started, state.local_peer_id, state.node_commands, state.listen_addresses};
  spawn_task(app.executor(), node_task(std::move(parts->node), std::move(running), commands),
             [](std::exception_ptr) {});

  // Received files are written whole by the loop; leftovers of a write cut short by a crash go.
  media_cache::remove_partial_files();
  LoopInputs inputs = LoopInputs::from_state(state, std::move(parts->events), parts->commands, app, peer_id);
  inputs.start_discovery = discovery_starter();
  inputs.kept_peers = parts->kept_peers;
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

}  // namespace zolv_desktop_lib::network

namespace zolv_desktop_lib {

asio::awaitable<std::expected<std::string, std::string>> ZolvState::start_network(const AppHandle& app) {
  // One start at a time: a call that arrives while another builds the node waits for it and
  // then answers the same peer id.
  auto serial = co_await start_mutex_.lock();
  {
    auto started = co_await network_started.lock();
    if (*started) {
      auto id = co_await local_peer_id.lock();
      co_return id->value_or(std::string());
    }
    *started = true;
  }
  auto result = co_await network::start_network(app, *this);
  if (!result) {
    auto started = co_await network_started.lock();
    *started = false;
  }
  co_return result;
}

}  // namespace zolv_desktop_lib
