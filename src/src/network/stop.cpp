// Stopping the node before the process exits, so its peers see the connections close.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zolv_desktop_lib/network.hpp"

namespace zolv_desktop_lib::network {

asio::awaitable<void> stop_network(ZolvState& state, std::chrono::milliseconds wait) {
  std::shared_ptr<NodeCommandSender> commands;
  commands = co_await state.node_commands.read();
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
