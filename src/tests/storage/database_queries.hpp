#pragma once
// One value read straight from a connection, beside the code under test.
#include <cstdint>
#include <string>

#include <sqlcipher/sqlite3.h>

namespace storage_test {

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

}  // namespace storage_test
