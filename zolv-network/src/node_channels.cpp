/*
 * Builds the bounded command and event channels of a node; events are also charged against a byte
 * budget, with event_payload_bytes as the measure.
 */
#include "zolv_network/node.hpp"

namespace zolv_network {

// Events other than received messages weigh nothing against the budget.
std::size_t event_payload_bytes(const NodeEvent& event) {
  if (const auto* m = event.get_if<NodeEvent::MessageReceived>()) return m->data.size();
  return 0;
}

asio::awaitable<std::expected<void, NetworkError>> NodeCommandSender::send(NodeCommand command) {
  auto sent = co_await ChannelSender<NodeCommand>::send(std::move(command));
  // Any failure of the channel send is reported as ChannelClosed; the underlying error is dropped.
  if (!sent) co_return std::unexpected(NetworkError::ChannelClosed());
  co_return std::expected<void, NetworkError>{};
}

std::pair<NodeCommandSender, NodeCommandReceiver> make_command_channel() {
  auto [tx, rx] = make_channel<NodeCommand>(kNodeChannelCapacity);
  return {NodeCommandSender(std::move(tx)), std::move(rx)};
}

std::pair<NodeEventSender, NodeEventReceiver> make_event_channel() {
  auto [tx, rx] = make_channel<NodeEvent>(kNodeChannelCapacity, kEventPayloadBudget, event_payload_bytes);
  return {std::move(tx), NodeEventReceiver(std::move(rx))};
}

}  // namespace zolv_network
