#pragma once
// The steps many commands share: the open database held for a command's whole database work,
// key-value lists read and written whole under that one lock, and the one-byte-kind payloads
// sent to a conversation's peer without session encryption. A failed list read is an error, never
// an empty list: the next write would otherwise replace the stored list.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/persistence.hpp"
#include "zolv_desktop_lib/protocol.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib::commands {

inline constexpr std::string_view kDatabaseNotInitialized = "Database not initialized";

// The `persistence` lock of a command that found a database open. Released when dropped or by
// unlock(); no other use after that.
class DatabaseLock {
 public:
  explicit DatabaseLock(AsyncField<std::optional<Persistence>>::Locked locked) : locked_(std::move(locked)) {}
  Persistence& operator*() const { return **locked_; }
  Persistence* operator->() const { return &**locked_; }
  void unlock() { locked_.unlock(); }

 private:
  AsyncField<std::optional<Persistence>>::Locked locked_;
};

// Locks `persistence`; "Database not initialized" (lock released) when no database is open.
asio::awaitable<std::expected<DatabaseLock, std::string>> require_database(ZolvState& state);

namespace detail {
std::string list_bytes_text(const std::vector<uint8_t>& bytes);
void warn_unreadable_list(std::string_view key);
}  // namespace detail

// The list stored under `key`, read through `parse` (stored text -> list, nullopt when it does not
// read as one). Absent: empty. Unparsable: empty, with a warning. A failed read: its error
// ("load kv: {}", "prepare: {}"), so the caller answers it and writes nothing.
template <typename T, typename Parse>
std::expected<std::vector<T>, std::string> load_kv_list(Persistence& db, std::string_view key, Parse&& parse) {
  auto stored = db.load_kv(key);
  if (!stored) return std::unexpected(stored.error());
  if (!stored->has_value()) return std::vector<T>{};
  std::optional<std::vector<T>> list = parse(detail::list_bytes_text(**stored));
  if (!list) {
    detail::warn_unreadable_list(key);
    return std::vector<T>{};
  }
  return std::move(*list);
}

// The same with the JSON reader: the whole value must be one JSON array (whitespace around it
// allowed) whose elements convert to T (nlohmann from_json; std::string works as it is).
template <typename T>
std::expected<std::vector<T>, std::string> load_kv_list(Persistence& db, std::string_view key) {
  return load_kv_list<T>(db, key, [](const std::string& text) -> std::optional<std::vector<T>> {
    try {
      const auto j = nlohmann::json::parse(text);
      if (!j.is_array()) return std::nullopt;
      return j.get<std::vector<T>>();
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
  });
}

// Writes the whole list as compact JSON (T converts to nlohmann::ordered_json: records keep their
// field order). Errors: "serialize: {}", or the text of Persistence::save_kv ("save kv: {}").
template <typename T>
std::expected<void, std::string> save_kv_list(Persistence& db, std::string_view key, const std::vector<T>& list) {
  std::string text;
  try {
    const nlohmann::ordered_json j = list;
    text = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("serialize: ") + e.what());
  }
  return db.save_kv(key, std::string_view(text));
}

// The first peer (in the map's order) whose conversation is `conversation_id`, or none.
asio::awaitable<std::optional<std::string>> find_conversation_peer(ZolvState& state, std::string conversation_id);

// Makes the payload body (empty for none).
using BodyMaker = std::function<std::string()>;

// Sends kind byte + body to the conversation's peer through the node command channel, waiting for
// room while holding `node_commands`. Never fails: no peer, a peer id that does not parse, no
// running node and a closed channel each send nothing and are logged with their reason.
// GCC 12 destroys temporaries in a co_await'ed call's arguments twice: pass named values (a
// lambda too: name the BodyMaker first).
asio::awaitable<void> send_to_conversation_peer(ZolvState& state, std::string conversation_id,
                                                protocol::WireKind kind, BodyMaker make_body);
// The kind byte alone.
asio::awaitable<void> send_to_conversation_peer(ZolvState& state, std::string conversation_id,
                                                protocol::WireKind kind);

}  // namespace zolv_desktop_lib::commands
