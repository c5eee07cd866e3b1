/*
 * Implements the steps other commands build on: getting the open database under its lock, finding
 * a conversation's peer and sending it a small payload. A send goes from the conversation to the
 * peer, from the peer's text to a parsed id, and then into the node's channel, and each stage that
 * fails is logged and ends it. Nothing is returned to the caller, so commands finish their local
 * work whether or not the peer is reached.
 */
#include "commands/shared.hpp"

#include <zolv_network/node.hpp>
#include <zolv_p2p/peer_id.hpp>

namespace zolv_desktop_lib::commands {
namespace {

auto log() { return logging::logger(logging::kDesktopCommands); }

// Log text of an identifier: its first `n` characters.
std::string_view shortened(std::string_view id, std::size_t n) { return id.substr(0, std::min(n, id.size())); }

}  // namespace

namespace detail {

// Takes the bytes over unchanged; whether they form a valid list is for the parser to decide.
std::string list_bytes_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

void warn_unreadable_list(std::string_view key) {
  log()->warn("[ZOLV] Stored list '{}' is not readable; treating it as empty", key);
}

}  // namespace detail

asio::awaitable<std::expected<DatabaseLock, std::string>> require_database(ZolvState& state) {
  auto db = co_await state.persistence.lock();
  // On this path the local lock is destroyed on return, so a command that finds no database does
  // not block others.
  if (!db->has_value()) co_return std::unexpected(std::string(kDatabaseNotInitialized));
  // The lock moves into the result, so it stays held without a gap between this check and the
  // caller's work.
  co_return DatabaseLock(std::move(db));
}

asio::awaitable<std::optional<std::string>> find_conversation_peer(ZolvState& state, std::string conversation_id) {
  auto map = co_await state.peer_conversations.lock();
  // The map is keyed by peer, so finding a conversation means walking through it. The peer is
  // returned as a copy that outlives the lock.
  for (const auto& [peer, conversation] : *map) {
    if (conversation == conversation_id) co_return peer;
  }
  co_return std::nullopt;
}

asio::awaitable<void> send_to_conversation_peer(ZolvState& state, std::string conversation_id,
                                                protocol::WireKind kind, BodyMaker make_body) {
  const unsigned kind_number = protocol::to_byte(kind);
  auto peer = co_await find_conversation_peer(state, conversation_id);
  if (!peer) {
    log()->debug("[ZOLV] Payload kind {} not sent: conversation {} has no peer", kind_number,
                 shortened(conversation_id, 8));
    co_return;
  }
  std::string body;
  // An empty std::function throws when called, so a missing maker is tested for here and simply
  // gives an empty body.
  if (make_body) {
    try {
      body = make_body();
    } catch (...) {
      body.clear();  // a body that cannot be written leaves the kind byte alone
    }
  }
  auto payload = protocol::build_payload(kind, std::string_view(body));
  auto parsed = zolv_p2p::PeerId::from_string(*peer);
  if (!parsed) {
    log()->warn("[ZOLV] Payload kind {} not sent: peer id {} does not parse", kind_number, shortened(*peer, 16));
    co_return;
  }
  auto sender = co_await state.node_commands.lock();
  // An empty sender means the network is not running. The payload is dropped and not queued for a
  // later start.
  if (!*sender) {
    log()->info("[ZOLV] Payload kind {} not sent to {}: network not started", kind_number, shortened(*peer, 16));
    co_return;
  }
  // The lock stays held while the send waits for room in the channel.
  zolv_network::NodeCommand command(zolv_network::NodeCommand::SendMessage{std::move(*parsed), std::move(payload)});
  auto sent = co_await (*sender)->send(std::move(command));
  if (!sent) {
    log()->warn("[ZOLV] Payload kind {} not sent to {}: the network node has stopped", kind_number,
                shortened(*peer, 16));
  }
}

asio::awaitable<void> send_to_conversation_peer(ZolvState& state, std::string conversation_id,
                                                protocol::WireKind kind) {
  // An empty maker selects the path without a body; naming it keeps to the GCC 12 rule for awaited
  // calls.
  const BodyMaker none;
  co_await send_to_conversation_peer(state, std::move(conversation_id), kind, none);
}

}  // namespace zolv_desktop_lib::commands
