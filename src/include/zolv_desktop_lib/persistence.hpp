#pragma once
// The encrypted database: one SQLCipher connection and one operation per kind of stored data.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zolv_crypto/secret.hpp>

#include "zolv_desktop_lib/models.hpp"

struct sqlite3;

namespace zolv_desktop_lib {

// <data folder>/zolv.db, or "cannot determine data directory".
std::expected<std::filesystem::path, std::string> db_path();

// Now (0 before the epoch) minus `days` days, in Unix milliseconds; may be negative.
int64_t retention_cutoff(uint32_t days);

// Key-store entry holding the database key.
inline constexpr std::string_view kDbKeyEntry = "zolv_db_key";

// Which stored messages a deletion by identifier may remove.
struct MessageScope {
  // Any conversation when absent: message identifiers are database-wide keys.
  std::optional<std::string> conversation_id;
  // Only copies received from the peer (a peer deletes only what it sent).
  bool received_only = false;
};

struct RatchetStateRow {
  std::string conversation_id;
  std::string direction;  // "send" or "recv" (other values are returned as stored)
  zolv_crypto::SecretBytes state_bytes;
};

class Persistence {
 public:
  // Opens (creating when needed) the database at db_path() with the key from the key store.
  static std::expected<Persistence, std::string> open();

  // Opens the file at `path` keyed with the hex passphrase of `key`, or unkeyed (plain SQLite)
  // when `key` is null, then sets up the schema and padding as open() does. open() is this with
  // the stored key; tools and benchmarks use it directly.
  static std::expected<Persistence, std::string> open_file(const std::filesystem::path& path,
                                                           const zolv_crypto::SecretBytes* key);

  Persistence(Persistence&& other) noexcept;
  Persistence& operator=(Persistence&& other) noexcept;
  Persistence(const Persistence&) = delete;
  Persistence& operator=(const Persistence&) = delete;
  ~Persistence();

  // Contacts.
  std::expected<void, std::string> save_contact(const Contact& contact, const std::optional<std::string>& peer_id);
  std::expected<std::vector<Contact>, std::string> load_contacts();
  // Renames every contact of the conversation.
  std::expected<void, std::string> rename_contact(std::string_view conversation_id, std::string_view display_name);
  std::expected<std::vector<std::pair<Contact, std::optional<std::string>>>, std::string> load_contacts_with_peers();

  // Messages and their full-text rows (one per stored message). A message and its row are
  // written in one transaction: both or neither.
  std::expected<void, std::string> save_message(const Message& message);
  std::expected<void, std::string> index_message(const Message& message);
  std::expected<std::vector<Message>, std::string> load_messages(std::string_view conversation_id);
  std::expected<std::vector<std::string>, std::string> load_conversation_ids();
  // `query` is the user's words (not a query expression); at most `limit` hits, best first.
  std::expected<std::vector<SearchResult>, std::string> search_messages(
      std::string_view query, const std::optional<std::string>& conversation_id, uint64_t limit);
  // Deletes the conversation's messages stamped before `cutoff` (see retention_cutoff); `days` is
  // what the log line reports. The caller keeps the cutoff so memory is pruned by the same line.
  std::expected<uint32_t, std::string> cleanup_old_messages(std::string_view conversation_id, uint32_t days,
                                                            int64_t cutoff);
  // Whether a message with this identifier is stored in any conversation.
  std::expected<bool, std::string> message_exists(std::string_view id);
  // The listed messages within `scope`, several in one transaction; gives the rows removed, or the
  // first failure (the other identifiers are still tried).
  std::expected<int64_t, std::string> delete_messages(std::span<const std::string> ids, const MessageScope& scope);
  // Every message of the conversation; gives the rows removed.
  std::expected<int64_t, std::string> delete_conversation_messages(std::string_view conversation_id);
  // The conversation and everything stored under it that dies with it: messages, contacts, ratchet
  // states and peer links (the states and links would otherwise come back at the next start, with
  // keys that outlive the conversation). Every part is tried; gives the error of each that failed.
  std::vector<std::string> delete_conversation(std::string_view conversation_id);

  // Ratchet states.
  std::expected<void, std::string> save_ratchet_state(std::string_view conversation_id, std::string_view direction,
                                                      std::span<const uint8_t> state_bytes);
  std::expected<std::vector<RatchetStateRow>, std::string> load_all_ratchet_states();

  // Peer to conversation map.
  std::expected<void, std::string> save_peer_conversation(std::string_view peer_id, std::string_view conversation_id);
  std::expected<std::map<std::string, std::string>, std::string> load_peer_conversations();
  std::expected<void, std::string> remove_peer_conversation(std::string_view peer_id);

  // Key-value store (table `identity`). Absent only when there is no row (or the value is not a
  // BLOB); a failed read is "load kv: {}".
  std::expected<std::optional<std::vector<uint8_t>>, std::string> load_kv(std::string_view key);
  std::expected<void, std::string> save_kv(std::string_view key, std::span<const uint8_t> value);
  std::expected<void, std::string> save_kv(std::string_view key, std::string_view value);

 private:
  static std::expected<void, std::string> create_tables(sqlite3* db);
  static std::expected<void, std::string> ensure_minimum_file_size(sqlite3* db, const std::filesystem::path& path);

  friend class WriteTransaction;
  // Tests read the file's state straight from the connection (src/tests/storage/database_queries.hpp).
  friend struct PersistenceTestAccess;
  // Statements of the frequent writes, prepared once per connection on first use.
  struct Statements;
  explicit Persistence(sqlite3* db);
  sqlite3* db_ = nullptr;
  std::unique_ptr<Statements> statements_;
};

// One write transaction on an open database: the writes of one step reach the disk together
// (one sync instead of one per statement). Rolled back unless committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(Persistence& db);
  ~WriteTransaction();
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  // The database's error text when the commit fails (the writes are then rolled back).
  std::expected<void, std::string> commit();

 private:
  Persistence& db_;
  bool open_;
};

}  // namespace zolv_desktop_lib
