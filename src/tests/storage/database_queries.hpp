#pragma once
// The test-only door to the database: raw statements that set up or inspect a file beside the
// named operations under test (the application itself has no way to run a statement of its own).
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <sqlcipher/sqlite3.h>

#include "zolv_desktop_lib/persistence.hpp"

namespace zolv_desktop_lib {

struct PersistenceTestAccess {
  static sqlite3* connection(Persistence& p) { return p.db_; }
  static std::expected<void, std::string> ensure_minimum_file_size(sqlite3* db, const std::filesystem::path& path) {
    return Persistence::ensure_minimum_file_size(db, path);
  }
};

}  // namespace zolv_desktop_lib

namespace storage_test {

inline sqlite3* connection(zolv_desktop_lib::Persistence& p) {
  return zolv_desktop_lib::PersistenceTestAccess::connection(p);
}

// One statement with text parameters ?1, ?2, ...; the rows changed, or the database's error text.
inline std::expected<int64_t, std::string> execute(zolv_desktop_lib::Persistence& p, const std::string& sql,
                                                   const std::vector<std::string>& params = {}) {
  sqlite3* db = connection(p);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return std::unexpected(sqlite3_errmsg(db));
  for (std::size_t i = 0; i < params.size(); ++i) {
    sqlite3_bind_text(s, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
  }
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
  }
  std::string error = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE) return std::unexpected(std::move(error));
  return sqlite3_changes64(db);
}

// The first column of the first row as a number; -1 when the query fails or gives no row.
inline int64_t scalar(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  int64_t v = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    v = sqlite3_column_int64(s, 0);
  }
  sqlite3_finalize(s);
  return v;
}

// The first column of the first row as text; empty when the query fails, gives no row or NULL.
inline std::string text_scalar(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  std::string v;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    if (auto t = sqlite3_column_text(s, 0)) v = reinterpret_cast<const char*>(t);
  }
  sqlite3_finalize(s);
  return v;
}

// Statements separated by semicolons (tables, triggers a test adds); true when all ran.
inline bool run_script(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The first column of every row as text, in order.
inline std::vector<std::string> text_column(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(s, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
  }
  sqlite3_finalize(s);
  return out;
}

// Every statement step on the connection is interrupted until `interrupt_steps(db, false)`.
inline void interrupt_steps(sqlite3* db, bool on) {
  if (on) {
    sqlite3_progress_handler(db, 1, [](void*) { return 1; }, nullptr);
  } else {
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
  }
}

// Interrupts the next statement step on the connection, once.
inline void interrupt_next_step(sqlite3* db) {
  static std::atomic<bool> armed{false};
  armed = true;
  sqlite3_progress_handler(
      db, 1, [](void*) -> int { return armed.exchange(false) ? 1 : 0; }, nullptr);
}

}  // namespace storage_test
