#include "zolv_desktop_lib/persistence.hpp"

#include <array>
#include <initializer_list>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlcipher/sqlite3.h>
#include <sodium.h>
#include <zolv_crypto/clock.hpp>
#include <zolv_crypto/random.hpp>
#include <zolv_platform/app_dirs.hpp>
#include <zolv_platform/files.hpp>
#include <zolv_runtime/text_time.hpp>

#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/keystore.hpp"

namespace zolv_desktop_lib {
namespace {

auto log() { return logging::logger(logging::kDesktopPersistence); }

constexpr int64_t kMinFileSize = 2097152;
constexpr int64_t kPadPage = 4096;
constexpr int kPadRowBytes = 3800;

std::string db_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// Runs a batch of statements; the error is the database's text.
std::expected<void, std::string> exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string text = err ? err : db_error(db);
    sqlite3_free(err);
    return std::unexpected(text);
  }
  return {};
}

class Stmt {
 public:
  Stmt() = default;
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool prepare(sqlite3* db, std::string_view sql) {
    return sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s_, nullptr) == SQLITE_OK;
  }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

bool bind_text(sqlite3_stmt* s, int i, std::string_view v) {
  return sqlite3_bind_text64(s, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
}
bool bind_opt_text(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
  return v ? bind_text(s, i, *v) : sqlite3_bind_null(s, i) == SQLITE_OK;
}
bool bind_int(sqlite3_stmt* s, int i, int64_t v) { return sqlite3_bind_int64(s, i, v) == SQLITE_OK; }
bool bind_u64(sqlite3_stmt* s, int i, uint64_t v) { return bind_int(s, i, static_cast<int64_t>(v)); }
bool bind_blob(sqlite3_stmt* s, int i, std::span<const uint8_t> v) {
  // A zero-length blob must stay a BLOB, not become NULL.
  if (v.empty()) return sqlite3_bind_zeroblob(s, i, 0) == SQLITE_OK;
  return sqlite3_bind_blob64(s, i, v.data(), v.size(), SQLITE_TRANSIENT) == SQLITE_OK;
}

// Column readers: a value of another storage class is a column error (nullopt).
std::optional<std::string> col_text(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) != SQLITE_TEXT) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}
// Outer nullopt: column error; inner nullopt: NULL.
std::optional<std::optional<std::string>> col_opt_text(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::optional<std::string>{};
  auto t = col_text(s, i);
  if (!t) return std::nullopt;
  return std::optional<std::string>(std::move(*t));
}
std::optional<int64_t> col_int(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(s, i);
}

std::optional<Contact> row_contact(sqlite3_stmt* s) {
  auto id = col_text(s, 0), name = col_text(s, 1), key = col_text(s, 2), conv = col_text(s, 3);
  if (!id || !name || !key || !conv) return std::nullopt;
  return Contact{std::move(*id), std::move(*name), std::move(*key), std::move(*conv)};
}

bool path_present(const std::filesystem::path& p) {
  struct stat st{};
  // Anything but a clear "does not exist" counts as present: never risk a fresh key beside data.
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

// The user's words as an FTS5 query: each blank-separated word becomes a quoted string (inner
// quotes doubled), so operators and punctuation are searched for instead of parsed.
std::string words_query(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (i == start) break;
    if (!out.empty()) out += ' ';
    out += '"';
    for (char c : text.substr(start, i - start)) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

}  // namespace

std::expected<std::filesystem::path, std::string> db_path() {
  auto base = zolv_platform::app_data_dir();
  if (!base) return std::unexpected(std::string("cannot determine data directory"));
  return *base / "zolv.db";
}

std::expected<Persistence, std::string> Persistence::open() {
  auto path = db_path();
  if (!path) return std::unexpected(path.error());
  if (auto d = zolv_platform::create_private_dirs(path->parent_path()); !d) {
    return std::unexpected("create data dir: " + d.error());
  }

  const bool entry_was_missing = keystore::entry_missing(kDbKeyEntry);
  auto key = keystore::retrieve_key(kDbKeyEntry);
  if (key) {
    // Another process's first start may still be making the file its key is for: it holds the
    // creation lock until the file is made.
    auto guard = keystore::CreationLock::take();
    if (!guard) return std::unexpected(guard.error());
    return open_file(*path, &*key);
  }
  // Only a first start (no entry and no database) makes a key. An entry that exists but cannot
  // be read, or a database without its entry, is an error: a fresh key would orphan the data.
  const auto first_start = [&] {
    return keystore::entry_missing(kDbKeyEntry) && !path_present(*path) && !path_present(path->string() + "-wal");
  };
  if (!first_start()) {
    if (!entry_was_missing || keystore::entry_missing(kDbKeyEntry)) return std::unexpected(key.error());
    // The entry was missing a moment ago and now is there: another process's first start, which
    // holds the creation lock until its database is made too.
    auto guard = keystore::CreationLock::take();
    if (!guard) return std::unexpected(guard.error());
    key = keystore::retrieve_key(kDbKeyEntry);
    if (key) return open_file(*path, &*key);
    return std::unexpected(key.error());
  }
  // The master key first (it takes its own locks), then the creation lock around the database
  // key and file: a second process starting now waits and then finds both.
  if (auto m = keystore::get_master_key(); !m) return std::unexpected(m.error());
  auto guard = keystore::CreationLock::take();
  if (!guard) return std::unexpected(guard.error());
  key = keystore::retrieve_key(kDbKeyEntry);
  if (key) return open_file(*path, &*key);
  if (!first_start()) return std::unexpected(key.error());
  zolv_crypto::SecretBytes fresh(32);
  zolv_crypto::random_bytes(fresh.span());
  if (auto s = keystore::store_key(kDbKeyEntry, fresh.span()); !s) return std::unexpected(s.error());
  log()->info("[ZOLV] Generated new database encryption key");
  return open_file(*path, &fresh);
}

namespace {

std::expected<void, std::string> drop_stale_index_rows(sqlite3* db) {
  // A file written before the index followed every delete may hold full-text rows of messages
  // that are gone; they go once, and the file's version marks it done.
  Stmt v;
  if (!v.prepare(db, "PRAGMA user_version") || sqlite3_step(v.get()) != SQLITE_ROW) {
    return std::unexpected("read db version: " + db_error(db));
  }
  if (sqlite3_column_int64(v.get(), 0) >= 1) return {};
  if (auto r = exec(db,
                    "BEGIN IMMEDIATE;"
                    "DELETE FROM messages_fts WHERE NOT EXISTS (SELECT 1 FROM messages m "
                    "WHERE m.rowid = messages_fts.rowid AND m.id = messages_fts.message_id);"
                    "PRAGMA user_version = 1;"
                    "COMMIT;");
      !r) {
    (void)exec(db, "ROLLBACK;");
    return std::unexpected("drop stale index rows: " + r.error());
  }
  return {};
}

}  // namespace

std::expected<Persistence, std::string> Persistence::open_file(const std::filesystem::path& path,
                                                               const zolv_crypto::SecretBytes* key) {
  // Create a new file owner-only before the library does (it would use 0644); the write-ahead
  // log and shared-memory files take their mode from it.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);

  sqlite3* raw = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &raw, flags, nullptr) != SQLITE_OK) {
    std::string text = db_error(raw);
    sqlite3_close_v2(raw);
    return std::unexpected("open db: " + text);
  }
  Persistence p(raw);
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, 5000);

  if (key) {
    // PRAGMA key = '<lower-case hex>': a passphrase, from which the library derives the page key.
    static constexpr std::string_view prefix = "PRAGMA key = '", suffix = "';";
    zolv_crypto::SecretBytes sql(prefix.size() + key->size() * 2 + suffix.size() + 1);
    auto* out = reinterpret_cast<char*>(sql.data());
    std::memcpy(out, prefix.data(), prefix.size());
    sodium_bin2hex(out + prefix.size(), key->size() * 2 + 1, key->data(), key->size());
    std::memcpy(out + prefix.size() + key->size() * 2, suffix.data(), suffix.size());
    out[sql.size() - 1] = '\0';
    if (auto r = exec(raw, out); !r) return std::unexpected("set db key: " + r.error());
  }
  if (auto r = exec(raw, "PRAGMA journal_mode = WAL;"); !r) return std::unexpected("set WAL: " + r.error());
  // Recursive triggers make the delete trigger of the full-text rows fire for INSERT OR REPLACE too.
  if (auto r = exec(raw, "PRAGMA foreign_keys = ON; PRAGMA recursive_triggers = ON;"); !r) {
    return std::unexpected("set FK: " + r.error());
  }
  if (auto r = create_tables(raw); !r) return std::unexpected(r.error());
  if (auto r = drop_stale_index_rows(raw); !r) return std::unexpected(r.error());
  if (auto r = ensure_minimum_file_size(raw, path); !r) return std::unexpected(r.error());
  return p;
}

std::expected<void, std::string> Persistence::create_tables(sqlite3* db) {
  static constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS contacts (
  id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  public_key_hex TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  peer_id TEXT
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  text TEXT NOT NULL,
  timestamp INTEGER NOT NULL,
  is_mine INTEGER NOT NULL,
  status TEXT NOT NULL,
  encrypted_size INTEGER DEFAULT 0,
  attachment_path TEXT,
  attachment_name TEXT,
  attachment_mime TEXT
);
CREATE INDEX IF NOT EXISTS idx_messages_conv ON messages(conversation_id, timestamp);
CREATE TABLE IF NOT EXISTS identity (
  key TEXT PRIMARY KEY,
  value BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS reactions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  message_id TEXT NOT NULL,
  emoji TEXT NOT NULL,
  sender_key TEXT NOT NULL,
  timestamp INTEGER NOT NULL,
  UNIQUE(message_id, emoji, sender_key)
);
CREATE TABLE IF NOT EXISTS peer_conversations (
  peer_id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(
  text,
  conversation_id UNINDEXED,
  message_id UNINDEXED
);
CREATE TABLE IF NOT EXISTS ratchet_state (
  conversation_id TEXT NOT NULL,
  direction TEXT NOT NULL,
  state_bytes BLOB NOT NULL,
  PRIMARY KEY (conversation_id, direction)
);
CREATE TRIGGER IF NOT EXISTS messages_fts_delete AFTER DELETE ON messages BEGIN
  DELETE FROM messages_fts WHERE rowid = old.rowid;
END;
)sql";
  if (auto r = exec(db, kSchema); !r) return std::unexpected("create tables: " + r.error());
  return {};
}

std::expected<void, std::string> Persistence::ensure_minimum_file_size(sqlite3* db,
                                                                       const std::filesystem::path& path) {
  int64_t size = 0;
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) size = st.st_size;
  if (size >= kMinFileSize) return {};
  if (auto r = exec(db, "CREATE TABLE IF NOT EXISTS _pad (id INTEGER PRIMARY KEY, data BLOB);PRAGMA secure_delete = ON;");
      !r) {
    return std::unexpected("create padding table: " + r.error());
  }
  if (size <= kMinFileSize - kPadPage) {
    const int64_t rows = (kMinFileSize - size) / kPadPage;
    // Each row stays its own commit (kept when a later one fails), but none needs its own flush to
    // the disk: a row a crash loses is made again at the next open. Hundreds of flushes would
    // otherwise hold the first start's disk for seconds.
    int synchronous = -1;
    if (Stmt q; q.prepare(db, "PRAGMA synchronous") && sqlite3_step(q.get()) == SQLITE_ROW) {
      synchronous = sqlite3_column_int(q.get(), 0);
    }
    if (synchronous > 1) (void)exec(db, "PRAGMA synchronous = NORMAL;");
    struct Restore {
      sqlite3* db;
      int level;
      ~Restore() {
        if (level > 1) (void)exec(db, level == 2 ? "PRAGMA synchronous = FULL;" : "PRAGMA synchronous = EXTRA;");
      }
    } restore{db, synchronous};
    Stmt s;
    if (!s.prepare(db, "INSERT INTO _pad (data) VALUES (?1)")) return std::unexpected("insert padding: " + db_error(db));
    for (int64_t i = 0; i < rows; ++i) {
      sqlite3_reset(s.get());
      if (sqlite3_bind_zeroblob(s.get(), 1, kPadRowBytes) != SQLITE_OK || sqlite3_step(s.get()) != SQLITE_DONE) {
        return std::unexpected("insert padding: " + db_error(db));
      }
    }
  }
  log()->info("[ZOLV] Database padded to minimum size");
  return {};
}

namespace {

// A statement kept for the connection's lifetime; finalized before the connection closes.
struct StmtSlot {
  sqlite3_stmt* s = nullptr;
  StmtSlot() = default;
  StmtSlot(const StmtSlot&) = delete;
  StmtSlot& operator=(const StmtSlot&) = delete;
  ~StmtSlot() { sqlite3_finalize(s); }
};

}  // namespace

struct Persistence::Statements {
  StmtSlot begin, commit, rollback_to, release, save_message, index_row, index_message;
  StmtSlot begin_write, commit_write, rollback_write, message_exists, delete_message;
};

namespace {

// The statement in `slot`, prepared on its first use and reset (bindings cleared) for this one.
sqlite3_stmt* cached(sqlite3* db, StmtSlot& slot, std::string_view sql) {
  if (slot.s == nullptr &&
      sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &slot.s, nullptr) !=
          SQLITE_OK) {
    slot.s = nullptr;
    return nullptr;
  }
  sqlite3_reset(slot.s);
  sqlite3_clear_bindings(slot.s);
  return slot.s;
}

// Steps a statement that returns no rows and resets it, so it holds no read lock afterwards.
bool step_done(sqlite3_stmt* s) {
  const bool ok = s != nullptr && sqlite3_step(s) == SQLITE_DONE;
  if (s != nullptr) sqlite3_reset(s);
  return ok;
}

}  // namespace

Persistence::Persistence(sqlite3* db) : db_(db), statements_(std::make_unique<Statements>()) {}

Persistence::Persistence(Persistence&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), statements_(std::move(other.statements_)) {}

Persistence& Persistence::operator=(Persistence&& other) noexcept {
  if (this != &other) {
    statements_.reset();
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    statements_ = std::move(other.statements_);
  }
  return *this;
}

Persistence::~Persistence() {
  statements_.reset();
  sqlite3_close_v2(db_);
}

std::expected<void, std::string> Persistence::save_contact(const Contact& c, const std::optional<std::string>& peer_id) {
  Stmt s;
  if (!s.prepare(db_,
                 "INSERT OR REPLACE INTO contacts (id, display_name, public_key_hex, conversation_id, peer_id) "
                 "VALUES (?1, ?2, ?3, ?4, ?5)") ||
      !bind_text(s.get(), 1, c.id) || !bind_text(s.get(), 2, c.display_name) ||
      !bind_text(s.get(), 3, c.public_key_hex) || !bind_text(s.get(), 4, c.conversation_id) ||
      !bind_opt_text(s.get(), 5, peer_id) || sqlite3_step(s.get()) != SQLITE_DONE) {
    return std::unexpected("save contact: " + db_error(db_));
  }
  return {};
}

std::expected<std::vector<Contact>, std::string> Persistence::load_contacts() {
  Stmt s;
  if (!s.prepare(db_, "SELECT id, display_name, public_key_hex, conversation_id FROM contacts")) {
    return std::unexpected("prepare: " + db_error(db_));
  }
  std::vector<Contact> out;
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    if (auto c = row_contact(s.get())) out.push_back(std::move(*c));
  }
  return out;
}

std::expected<std::vector<std::pair<Contact, std::optional<std::string>>>, std::string>
Persistence::load_contacts_with_peers() {
  Stmt s;
  if (!s.prepare(db_, "SELECT id, display_name, public_key_hex, conversation_id, peer_id FROM contacts")) {
    return std::unexpected("prepare: " + db_error(db_));
  }
  std::vector<std::pair<Contact, std::optional<std::string>>> out;
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    auto c = row_contact(s.get());
    auto peer = col_opt_text(s.get(), 4);
    if (c && peer) out.emplace_back(std::move(*c), std::move(*peer));
  }
  return out;
}

std::expected<void, std::string> Persistence::save_message(const Message& m) {
  // One transaction for the row and its full-text row: one commit (one WAL sync) instead of two,
  // and no crash can leave the index out of step. A savepoint also nests inside a caller's own
  // transaction.
  Statements& st = *statements_;
  auto fail = [&](bool began) -> std::expected<void, std::string> {
    std::string text = "save message: " + db_error(db_);
    if (began) {
      // Undo both rows; after an automatic rollback by the library there is nothing left to undo.
      (void)step_done(cached(db_, st.rollback_to, "ROLLBACK TO save_message"));
      (void)step_done(cached(db_, st.release, "RELEASE save_message"));
    }
    return std::unexpected(std::move(text));
  };
  if (!step_done(cached(db_, st.begin, "SAVEPOINT save_message"))) return fail(false);

  sqlite3_stmt* s = cached(db_, st.save_message,
                           "INSERT OR REPLACE INTO messages "
                           "(id, conversation_id, text, timestamp, is_mine, status, encrypted_size, "
                           "attachment_path, attachment_name, attachment_mime) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (s == nullptr || !bind_text(s, 1, m.id) || !bind_text(s, 2, m.conversation_id) || !bind_text(s, 3, m.text) ||
      !bind_u64(s, 4, m.timestamp) || !bind_int(s, 5, m.is_mine ? 1 : 0) || !bind_text(s, 6, m.status) ||
      !bind_u64(s, 7, m.encrypted_size) || !bind_opt_text(s, 8, m.attachment_path) ||
      !bind_opt_text(s, 9, m.attachment_name) || !bind_opt_text(s, 10, m.attachment_mime) || !step_done(s)) {
    return fail(true);
  }
  // The full-text row shares the message row's rowid, so the delete trigger removes exactly it and
  // a second save replaces the row instead of adding another.
  const int64_t rowid = sqlite3_last_insert_rowid(db_);
  sqlite3_stmt* x = cached(db_, st.index_row,
                           "INSERT OR REPLACE INTO messages_fts(rowid, text, conversation_id, message_id) "
                           "VALUES (?4, ?1, ?2, ?3)");
  if (x == nullptr || !bind_text(x, 1, m.text) || !bind_text(x, 2, m.conversation_id) || !bind_text(x, 3, m.id) ||
      !bind_int(x, 4, rowid) || !step_done(x)) {
    return fail(true);
  }
  if (!step_done(cached(db_, st.commit, "RELEASE save_message"))) return fail(true);
  return {};
}

std::expected<void, std::string> Persistence::index_message(const Message& m) {
  sqlite3_stmt* s = cached(db_, statements_->index_message,
                           "INSERT OR REPLACE INTO messages_fts(rowid, text, conversation_id, message_id) "
                           "SELECT rowid, ?1, ?2, ?3 FROM messages WHERE id = ?3");
  if (s == nullptr || !bind_text(s, 1, m.text) || !bind_text(s, 2, m.conversation_id) || !bind_text(s, 3, m.id) ||
      !step_done(s)) {
    return std::unexpected("index message: " + db_error(db_));
  }
  return {};
}

std::expected<std::vector<Message>, std::string> Persistence::load_messages(std::string_view conversation_id) {
  Stmt s;
  if (!s.prepare(db_,
                 "SELECT id, conversation_id, text, timestamp, is_mine, status, "
                 "encrypted_size, attachment_path, attachment_name, attachment_mime "
                 "FROM messages WHERE conversation_id = ?1 "
                 "ORDER BY timestamp ASC, rowid ASC")) {
    return std::unexpected("prepare: " + db_error(db_));
  }
  if (!bind_text(s.get(), 1, conversation_id)) return std::unexpected("query: " + db_error(db_));
  std::vector<Message> out;
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    sqlite3_stmt* r = s.get();
    auto id = col_text(r, 0), conv = col_text(r, 1), text = col_text(r, 2), status = col_text(r, 5);
    auto ts = col_int(r, 3), mine = col_int(r, 4);
    auto path = col_opt_text(r, 7), name = col_opt_text(r, 8), mime = col_opt_text(r, 9);
    if (!id || !conv || !text || !status || !ts || !mine || !path || !name || !mime) continue;
    Message m;
    m.id = std::move(*id);
    m.conversation_id = std::move(*conv);
    m.text = std::move(*text);
    m.timestamp = static_cast<uint64_t>(*ts);
    m.is_mine = *mine != 0;
    m.status = std::move(*status);
    // Only the loopback road ever stored a plain "read" on the user's own text (a peer's receipt
    // reads "read:<time>" and is never stored): it was checked here, not read by anyone.
    if (m.is_mine && m.status == "read") m.status = std::string(kLoopbackStatus);
    m.encrypted_size = static_cast<uint64_t>(col_int(r, 6).value_or(0));
    m.attachment_path = std::move(*path);
    m.attachment_name = std::move(*name);
    m.attachment_mime = std::move(*mime);
    out.push_back(std::move(m));
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> Persistence::load_conversation_ids() {
  Stmt s;
  if (!s.prepare(db_, "SELECT DISTINCT conversation_id FROM messages")) return std::unexpected("prepare: " + db_error(db_));
  std::vector<std::string> out;
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    if (auto t = col_text(s.get(), 0)) out.push_back(std::move(*t));
  }
  return out;
}

std::expected<std::vector<SearchResult>, std::string> Persistence::search_messages(
    std::string_view query, const std::optional<std::string>& conversation_id, uint64_t limit) {
  const std::string match = words_query(query);
  // A limit beyond the signed range means "no limit" in effect; clamp instead of wrapping negative.
  const int64_t lim = limit > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                          ? std::numeric_limits<int64_t>::max()
                          : static_cast<int64_t>(limit);
  // Every full-text row belongs to a stored message (the delete trigger, the index writes and the
  // purge at open keep it so), so the match alone gives the hits.
  std::string sql =
      "SELECT message_id, conversation_id, snippet(messages_fts, 0, '**', '**', '...', 32) "
      "FROM messages_fts WHERE messages_fts MATCH ?1 ";
  if (conversation_id) sql += "AND conversation_id = ?2 ";
  sql += "ORDER BY rank ";
  sql += conversation_id ? "LIMIT ?3" : "LIMIT ?2";
  Stmt s;
  if (!s.prepare(db_, sql)) return std::unexpected("prepare search: " + db_error(db_));
  std::vector<SearchResult> out;
  if (match.empty()) return out;  // nothing to look for
  bool bound = bind_text(s.get(), 1, match);
  if (conversation_id) bound = bound && bind_text(s.get(), 2, *conversation_id);
  bound = bound && bind_int(s.get(), conversation_id ? 3 : 2, lim);
  if (!bound) return std::unexpected("search: " + db_error(db_));
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    auto id = col_text(s.get(), 0), conv = col_text(s.get(), 1), snip = col_text(s.get(), 2);
    if (id && conv && snip) out.push_back({std::move(*id), std::move(*conv), std::move(*snip)});
  }
  // A step that failed part way is an error, never the rows read so far.
  if (rc != SQLITE_DONE) return std::unexpected("search: " + db_error(db_));
  return out;
}

int64_t retention_cutoff(uint32_t days) {
  const int64_t now = std::max<int64_t>(0, zolv_crypto::now_unix_millis());
  return now - static_cast<int64_t>(days) * 86400000;
}

std::expected<uint32_t, std::string> Persistence::cleanup_old_messages(std::string_view conversation_id,
                                                                        uint32_t days, int64_t cutoff) {
  Stmt s;
  if (!s.prepare(db_, "DELETE FROM messages WHERE conversation_id = ?1 AND timestamp < ?2") ||
      !bind_text(s.get(), 1, conversation_id) || !bind_int(s.get(), 2, cutoff) || sqlite3_step(s.get()) != SQLITE_DONE) {
    return std::unexpected("cleanup: " + db_error(db_));
  }
  const auto removed = static_cast<uint32_t>(sqlite3_changes64(db_));
  if (removed > 0) {
    log()->info("[ZOLV] Scheduled deletion: removed {} messages older than {} days from {}", removed, days,
                zolv_runtime::utf8_prefix_bytes(conversation_id, 8));
  }
  return removed;
}

std::expected<void, std::string> Persistence::save_ratchet_state(std::string_view conversation_id,
                                                                 std::string_view direction,
                                                                 std::span<const uint8_t> state_bytes) {
  Stmt s;
  if (!s.prepare(db_,
                 "INSERT OR REPLACE INTO ratchet_state (conversation_id, direction, state_bytes) "
                 "VALUES (?1, ?2, ?3)") ||
      !bind_text(s.get(), 1, conversation_id) || !bind_text(s.get(), 2, direction) ||
      !bind_blob(s.get(), 3, state_bytes) || sqlite3_step(s.get()) != SQLITE_DONE) {
    return std::unexpected("save ratchet state: " + db_error(db_));
  }
  return {};
}

std::expected<std::vector<RatchetStateRow>, std::string> Persistence::load_all_ratchet_states() {
  Stmt s;
  if (!s.prepare(db_, "SELECT conversation_id, direction, state_bytes FROM ratchet_state")) {
    return std::unexpected("prepare: " + db_error(db_));
  }
  std::vector<RatchetStateRow> out;
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    auto conv = col_text(s.get(), 0), dir = col_text(s.get(), 1);
    if (!conv || !dir || sqlite3_column_type(s.get(), 2) != SQLITE_BLOB) continue;
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s.get(), 2));
    const auto n = static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 2));
    zolv_crypto::SecretBytes bytes(p ? std::span<const uint8_t>(p, n) : std::span<const uint8_t>{});
    out.push_back({std::move(*conv), std::move(*dir), std::move(bytes)});
  }
  return out;
}

std::expected<void, std::string> Persistence::save_peer_conversation(std::string_view peer_id,
                                                                     std::string_view conversation_id) {
  Stmt s;
  if (!s.prepare(db_, "INSERT OR REPLACE INTO peer_conversations (peer_id, conversation_id) VALUES (?1, ?2)") ||
      !bind_text(s.get(), 1, peer_id) || !bind_text(s.get(), 2, conversation_id) ||
      sqlite3_step(s.get()) != SQLITE_DONE) {
    return std::unexpected("save peer conv: " + db_error(db_));
  }
  return {};
}

std::expected<std::map<std::string, std::string>, std::string> Persistence::load_peer_conversations() {
  Stmt s;
  if (!s.prepare(db_, "SELECT peer_id, conversation_id FROM peer_conversations")) {
    return std::unexpected("prepare: " + db_error(db_));
  }
  std::map<std::string, std::string> out;
  while (sqlite3_step(s.get()) == SQLITE_ROW) {
    auto peer = col_text(s.get(), 0), conv = col_text(s.get(), 1);
    if (peer && conv) out[std::move(*peer)] = std::move(*conv);
  }
  return out;
}

std::expected<std::optional<std::vector<uint8_t>>, std::string> Persistence::load_kv(std::string_view key) {
  Stmt s;
  if (!s.prepare(db_, "SELECT value FROM identity WHERE key = ?1")) return std::unexpected("prepare: " + db_error(db_));
  // Only "no row" is absent: a read that failed must never look like an empty list to a caller
  // that is about to write the list back.
  if (!bind_text(s.get(), 1, key)) return std::unexpected("load kv: " + db_error(db_));
  const int rc = sqlite3_step(s.get());
  if (rc == SQLITE_DONE) return std::optional<std::vector<uint8_t>>{};
  if (rc != SQLITE_ROW) return std::unexpected("load kv: " + db_error(db_));
  if (sqlite3_column_type(s.get(), 0) != SQLITE_BLOB) return std::optional<std::vector<uint8_t>>{};  // written by another tool
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s.get(), 0));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(s.get(), 0));
  if (p == nullptr && n > 0) return std::unexpected("load kv: " + db_error(db_));  // out of memory
  return std::optional<std::vector<uint8_t>>(p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>{});
}

std::expected<void, std::string> Persistence::save_kv(std::string_view key, std::span<const uint8_t> value) {
  Stmt s;
  if (!s.prepare(db_, "INSERT OR REPLACE INTO identity (key, value) VALUES (?1, ?2)") || !bind_text(s.get(), 1, key) ||
      !bind_blob(s.get(), 2, value) || sqlite3_step(s.get()) != SQLITE_DONE) {
    return std::unexpected("save kv: " + db_error(db_));
  }
  return {};
}

std::expected<void, std::string> Persistence::save_kv(std::string_view key, std::string_view value) {
  return save_kv(key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size()));
}

std::expected<bool, std::string> Persistence::message_exists(std::string_view id) {
  sqlite3_stmt* s = cached(db_, statements_->message_exists, "SELECT 1 FROM messages WHERE id = ?1");
  if (s == nullptr || !bind_text(s, 1, id)) return std::unexpected(db_error(db_));
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(db_error(db_));
}

std::expected<int64_t, std::string> Persistence::delete_messages(std::span<const std::string> ids,
                                                                 const MessageScope& scope) {
  std::optional<WriteTransaction> tx;
  if (ids.size() > 1) tx.emplace(*this);
  std::optional<std::string> failed;
  int64_t removed = 0;
  for (const auto& id : ids) {
    sqlite3_stmt* s = cached(db_, statements_->delete_message,
                             "DELETE FROM messages WHERE id = ?1 AND (?2 IS NULL OR conversation_id = ?2) "
                             "AND (?3 = 0 OR is_mine = 0)");
    if (s != nullptr && bind_text(s, 1, id) && bind_opt_text(s, 2, scope.conversation_id) &&
        bind_int(s, 3, scope.received_only ? 1 : 0) && step_done(s)) {
      removed += sqlite3_changes64(db_);
    } else if (!failed) {
      failed = db_error(db_);
    }
  }
  if (tx) {
    if (auto c = tx->commit(); !c && !failed) failed = c.error();
  }
  if (failed) return std::unexpected(std::move(*failed));
  return removed;
}

namespace {

// One statement with text parameters ?1, ?2, ...; the rows changed, or the database's error text.
std::expected<int64_t, std::string> run_with_texts(sqlite3* db, std::string_view sql,
                                                   std::initializer_list<std::string_view> texts) {
  Stmt s;
  bool ok = s.prepare(db, sql);
  int i = 1;
  for (auto text : texts) ok = ok && bind_text(s.get(), i++, text);
  if (!ok || sqlite3_step(s.get()) != SQLITE_DONE) return std::unexpected(db_error(db));
  return sqlite3_changes64(db);
}

}  // namespace

std::expected<int64_t, std::string> Persistence::delete_conversation_messages(std::string_view conversation_id) {
  return run_with_texts(db_, "DELETE FROM messages WHERE conversation_id = ?1", {conversation_id});
}

std::vector<std::string> Persistence::delete_conversation(std::string_view conversation_id) {
  static constexpr std::array<std::string_view, 4> kRows = {
      "DELETE FROM messages WHERE conversation_id = ?1",
      "DELETE FROM contacts WHERE conversation_id = ?1",
      "DELETE FROM ratchet_state WHERE conversation_id = ?1",
      "DELETE FROM peer_conversations WHERE conversation_id = ?1",
  };
  std::vector<std::string> errors;
  for (const auto sql : kRows) {
    if (auto r = run_with_texts(db_, sql, {conversation_id}); !r) errors.push_back(std::move(r.error()));
  }
  return errors;
}

std::expected<void, std::string> Persistence::rename_contact(std::string_view conversation_id,
                                                             std::string_view display_name) {
  auto r = run_with_texts(db_, "UPDATE contacts SET display_name = ?1 WHERE conversation_id = ?2",
                          {display_name, conversation_id});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<void, std::string> Persistence::remove_peer_conversation(std::string_view peer_id) {
  auto r = run_with_texts(db_, "DELETE FROM peer_conversations WHERE peer_id = ?1", {peer_id});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

WriteTransaction::WriteTransaction(Persistence& db)
    : db_(db), open_(step_done(cached(db.db_, db.statements_->begin_write, "BEGIN IMMEDIATE"))) {}

WriteTransaction::~WriteTransaction() {
  if (open_) (void)step_done(cached(db_.db_, db_.statements_->rollback_write, "ROLLBACK"));
}

std::expected<void, std::string> WriteTransaction::commit() {
  if (!open_) return std::unexpected(std::string("cannot begin a transaction"));
  if (!step_done(cached(db_.db_, db_.statements_->commit_write, "COMMIT"))) return std::unexpected(db_error(db_.db_));
  open_ = false;
  return {};
}

}  // namespace zolv_desktop_lib
