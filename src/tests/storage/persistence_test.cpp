#include <set>

#include <sqlcipher/sqlite3.h>
#include <zolv_crypto/clock.hpp>
#include <zolv_crypto/hex.hpp>

#include "database_queries.hpp"
#include "storage_fixture.hpp"
#include "zolv_desktop_lib/persistence.hpp"

namespace {

using namespace storage_test;
using zolv_desktop_lib::Contact;
using zolv_desktop_lib::Message;
using zolv_desktop_lib::Persistence;
using zolv_desktop_lib::SearchResult;
namespace ks = zolv_desktop_lib::keystore;

const std::set<std::string> kSchemaObjects = {"contacts", "messages", "idx_messages_conv", "identity", "reactions",
                                              "peer_conversations", "messages_fts", "ratchet_state"};


std::map<std::string, std::string> schema(Persistence& p) {
  std::map<std::string, std::string> out;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(connection(p), "SELECT name, COALESCE(sql, '') FROM sqlite_master", -1, &s, nullptr);
  while (sqlite3_step(s) == SQLITE_ROW) {
    out[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))] = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
  }
  sqlite3_finalize(s);
  return out;
}

class Database : public StorageTest {
 protected:
  fs::path db() const { return app_dir() / "zolv.db"; }
  Persistence open_ok() {
    auto p = Persistence::open();
    EXPECT_TRUE(p.has_value()) << p.error();
    if (!p) std::abort();
    return std::move(*p);
  }
};

TEST_F(Database, FirstOpenMakesKeySchemaWalAndPadding) {
  LogCapture log("zolv_desktop_lib::persistence");
  {
    auto p = open_ok();
    auto key = ks::retrieve_key("zolv_db_key");
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->size(), 32u);
    EXPECT_TRUE(log.contains("info [ZOLV] Generated new database encryption key"));
    EXPECT_TRUE(log.contains("info [ZOLV] Database padded to minimum size"));

    const auto objects = schema(p);
    for (const auto& name : kSchemaObjects) EXPECT_TRUE(objects.contains(name)) << name;
    EXPECT_TRUE(objects.contains("_pad"));
    EXPECT_EQ(text_scalar(connection(p), "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(scalar(connection(p), "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(scalar(connection(p), "PRAGMA secure_delete"), 1);
    // Padding skips the flushes of its own commits only: every later commit is flushed again.
    EXPECT_EQ(scalar(connection(p), "PRAGMA synchronous"), 2);
    // The new file held its first page (4096 bytes) when padding began: floor((2 MiB - 4096) / 4096)
    // rows of 3800 zero bytes.
    EXPECT_EQ(scalar(connection(p), "SELECT count(*) FROM _pad"), 511);
    EXPECT_EQ(scalar(connection(p), "SELECT count(*) FROM _pad WHERE length(data) = 3800 AND data = zeroblob(3800)"), 511);
  }
  EXPECT_EQ(mode_of(app_dir()), 0700u);
  EXPECT_EQ(mode_of(db()), 0600u);
  EXPECT_GE(fs::file_size(db()), 2097152u);  // checkpointed on close
}

TEST_F(Database, SecondOpenCreatesNothingNew) {
  std::map<std::string, std::string> first_schema;
  {
    auto p = open_ok();
    first_schema = schema(p);
    ASSERT_TRUE(p.save_contact({"c1", "Alice", "ab", "conv1"}, std::string("peer1")));
  }
  const auto key_file = read_bytes(app_dir() / "keystore" / "zolv_db_key");
  const int writes = keychain_.write_count();
  ks::testing::reset_master_key_cache();  // a new process
  LogCapture log("zolv_desktop_lib::persistence");
  auto p = open_ok();
  EXPECT_EQ(schema(p), first_schema);
  EXPECT_EQ(read_bytes(app_dir() / "keystore" / "zolv_db_key"), key_file);
  EXPECT_EQ(keychain_.write_count(), writes);
  EXPECT_FALSE(log.contains("info [ZOLV] Generated new database encryption key"));
  EXPECT_EQ(p.load_contacts()->size(), 1u);
  EXPECT_EQ(mode_of(fs::path(db().string() + "-wal")), 0600u);
  EXPECT_EQ(mode_of(fs::path(db().string() + "-shm")), 0600u);
}

// Only a first start may make a key: an unreadable entry or a database without its entry is an
// error, and neither the entry nor the database changes.
TEST_F(Database, NeverMakesAFreshKeyBesideExistingData) {
  { auto p = open_ok(); ASSERT_TRUE(p.save_kv("display_name", std::string_view("me"))); }
  const auto entry = app_dir() / "keystore" / "zolv_db_key";
  const auto good_entry = read_bytes(entry);
  const auto db_bytes = read_bytes(db());

  auto damaged = good_entry;
  damaged[20] ^= 0x40;
  write_bytes(entry, damaged);
  auto r = Persistence::open();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("AES decrypt: ")) << r.error();
  EXPECT_EQ(read_bytes(entry), damaged);

  fs::remove(entry);
  r = Persistence::open();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "key not found: zolv_db_key (No such file or directory)");
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(read_bytes(db()), db_bytes);

  // An entry that holds another key: the first read of the file fails and leaves it as it was.
  ASSERT_TRUE(ks::store_key("zolv_db_key", std::vector<uint8_t>(32, 0x11)));
  r = Persistence::open();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "set WAL: file is not a database");
  EXPECT_EQ(read_bytes(db()), db_bytes);

  write_bytes(entry, good_entry);
  auto p = open_ok();
  EXPECT_EQ(*p.load_kv("display_name"), (std::vector<uint8_t>{'m', 'e'}));
}

TEST_F(Database, OpenWithoutDataDirectory) {
  forget_data_dir();
  EXPECT_EQ(zolv_desktop_lib::db_path().error(), "cannot determine data directory");
  EXPECT_EQ(Persistence::open().error(), "cannot determine data directory");
}

// Black-box: the stock command-line programs see an encrypted file whose passphrase is the hex
// of the stored key.
TEST_F(Database, CommandLineToolsSeeAnEncryptedFile) {
  // A generated 32-byte key, and a 16-byte entry stored beforehand: the entry's bytes are the key
  // whatever their number, written as two lower-case hex digits each.
  for (const size_t preset : {size_t{0}, size_t{16}}) {
    const auto data_home = base_ / ("home-" + std::to_string(preset));
    ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    if (preset) {
      ASSERT_TRUE(ks::store_key("zolv_db_key", std::vector<uint8_t>(preset, 0xC3)));
    }
    { auto p = open_ok(); }
    auto key = ks::retrieve_key("zolv_db_key");
    ASSERT_TRUE(key.has_value());
    const std::string hex = zolv_crypto::hex_encode(key->span());
    EXPECT_EQ(hex.size(), preset ? 32u : 64u);
    const auto file = data_home / "org.zolv.desktop" / "zolv.db";

    const auto script = base_ / "cmds.sql";
    std::ofstream(script, std::ios::trunc) << "PRAGMA key = '" << hex << "';\n.tables\n";
    const std::string listed = run("sqlcipher " + file.string() + " < " + script.string());
    for (const char* table : {"contacts", "messages", "identity", "reactions", "peer_conversations", "messages_fts",
                              "ratchet_state", "_pad"}) {
      EXPECT_NE(listed.find(table), std::string::npos) << table << " not in: " << listed;
    }
    const std::string plain = run("sqlite3 " + file.string() + " .tables");
    EXPECT_NE(plain.find("file is not a database"), std::string::npos) << plain;
  }
}

TEST_F(Database, PaddingFollowsTheMainFileSize) {
  // Unkeyed files opened by the same code, to control the main file's size exactly.
  struct Case {
    int64_t size;
    int64_t rows;  // -1: no padding table at all
  };
  for (const Case c : {Case{2097152, -1}, Case{2093057, 0}, Case{2093056, 1}, Case{4096, 511}}) {
    const auto path = base_ / ("pad-" + std::to_string(c.size) + ".db");
    sqlite3* db = nullptr;
    // A two-page database of 2048 bytes, then grown with zero bytes: the library reads the page
    // count from the header and ignores the tail, which only sets the size being tested.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA page_size=1024; CREATE TABLE filler(x BLOB);", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    fs::resize_file(path, static_cast<uint64_t>(c.size));
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_TRUE(zolv_desktop_lib::PersistenceTestAccess::ensure_minimum_file_size(db, path).has_value());
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM _pad"), c.rows) << "size " << c.size;
    EXPECT_EQ(scalar(db, "PRAGMA synchronous"), 2) << "size " << c.size;
    sqlite3_close(db);
  }
}

}  // namespace
