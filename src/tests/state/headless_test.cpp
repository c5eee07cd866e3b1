// zolv-headless as a process: the database it creates, the framework's errors, concurrent calls,
// and a second start that restores what the first one stored (with the real keychain).
#include <fstream>

#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/primitives.hpp>

#include "headless_process.hpp"
#include "zolv_desktop_lib/keystore.hpp"
#include "zolv_desktop_lib/persistence.hpp"
#include "zolv_desktop_lib/responses.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib {
namespace {

using json = nlohmann::ordered_json;
using test::count_of;
using test::HeadlessProcess;
using test::KeyringSession;

// Gives each test a fresh folder under /tmp and removes it afterwards, so no database or setting
// passes from one test to another.
class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/zolv-headless-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a failed removal cannot raise an
    // exception in the tear-down.
    std::filesystem::remove_all(root_, ec);
  }
  std::map<std::string, std::string> memory_env() const { return {{"XDG_DATA_HOME", (root_ / "data").string()}}; }

  std::filesystem::path root_;
};

TEST_F(HeadlessTest, InitPersistenceCreatesAnEncryptedDatabase) {
  HeadlessProcess p(true, memory_env());
  EXPECT_EQ(p.call(1, "init_persistence"), json::parse(R"({"id":1,"ok":null})"));
  // The process has ended before the file is examined, so the checks below see what it left
  // behind.
  EXPECT_EQ(p.finish(), 0);
  const auto db = root_ / "data" / "org.zolv.desktop" / "zolv.db";
  ASSERT_TRUE(std::filesystem::exists(db));
  std::ifstream f(db, std::ios::binary);
  std::string head(16, '\0');
  f.read(head.data(), 16);
  // The explicit length of 16 keeps the closing zero byte, which belongs to the header of a plain
  // SQLite file.
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));  // not a plain SQLite file
  // The mask leaves only the permission bits. Read and write for the owner, 0600, is the one
  // accepted result.
  EXPECT_EQ(std::filesystem::status(db).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto log = p.stderr_text();
  EXPECT_EQ(count_of(log, "[ZOLV] Desktop app starting..."), 1);
  EXPECT_EQ(count_of(log, "[ZOLV] Persistence initialized"), 1);
}

TEST_F(HeadlessTest, FrameworkErrors) {
  auto env = memory_env();
  env["ZOLV_LOG"] = "warn";
  HeadlessProcess p(true, env);
  // The rows share one process and run in order, so later ones depend on earlier ones. Request 6
  // stores the name without its outer blanks, request 7 is refused because it holds only blanks,
  // U+3000 included, and request 8 still reads "Ada".
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {R"({"id":1,"cmd":"no_such_command"})", R"({"id":1,"err":"Command no_such_command not found"})"},
      {R"({"id":2,"cmd":"Init_Persistence"})", R"({"id":2,"err":"Command Init_Persistence not found"})"},
      {R"({"id":3,"cmd":"get_display_name "})", R"({"id":3,"err":"Command get_display_name  not found"})"},
      {R"({"id":4,"cmd":"set_display_name","args":{}})",
       R"({"id":4,"err":"invalid args `name` for command `set_display_name`: command set_display_name missing required key name"})"},
      {R"({"id":5,"cmd":"set_display_name","args":{"name":1234}})",
       R"({"id":5,"err":"invalid args `name` for command `set_display_name`: invalid type: integer, expected a string"})"},
      {R"({"id":6,"cmd":"set_display_name","args":{"name":"  Ada  ","unused":true}})", R"({"id":6,"ok":null})"},
      {R"({"id":7,"cmd":"set_display_name","args":{"name":" \u3000 "}})", R"({"id":7,"err":"Display name cannot be empty"})"},
      {R"({"id":8,"cmd":"get_display_name"})", R"({"id":8,"ok":"Ada"})"},
      {R"({"id":9,"cmd":"get_identity"})", R"({"id":9,"err":"No identity generated yet"})"},
      {R"({"id":10,"cmd":"get_contacts"})", R"({"id":10,"ok":[]})"},
      {R"(not json)", R"({"id":null,"err":"Invalid request: not a JSON object"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    p.send_raw(c.request);
    const auto line = p.read_line();
    ASSERT_TRUE(line.has_value());
    // The comparison is made on text from ordered JSON, so the order of the keys counts as well as
    // their values.
    EXPECT_EQ(line->dump(), json::parse(c.answer).dump());
  }
  EXPECT_EQ(p.finish(), 0);
  EXPECT_EQ(p.stderr_text().find("[ZOLV] Desktop app starting..."), std::string::npos);  // info is filtered out
}

TEST_F(HeadlessTest, CallsIssuedBackToBackBothAnswer) {
  HeadlessProcess p(true, memory_env());
  // Nothing is read between the sends: the calls run at the same time.
  p.send(1, "init_persistence");
  p.send(2, "init_persistence");
  p.send(3, "get_display_name");
  p.send(4, "get_display_name");
  // Calls that run at the same time may answer in any order, so the answers are looked up by
  // request id.
  auto got = p.answers(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1]["ok"], nullptr);
  EXPECT_EQ(got[2]["ok"], nullptr);
  EXPECT_EQ(got[3]["ok"], "ZOLV User");
  EXPECT_EQ(got[4]["ok"], "ZOLV User");
  EXPECT_EQ(p.finish(), 0);
  const auto log = p.stderr_text();
  // Both calls succeed, but only one may open the database; the other must find it open and log
  // that it skipped the work.
  EXPECT_EQ(count_of(log, "[ZOLV] Persistence initialized"), 1);  // opened once
  EXPECT_EQ(count_of(log, "[ZOLV] Persistence already initialized — skipping"), 1);
}

TEST_F(HeadlessTest, ManualClockLinesNeverReachTheCommandTable) {
  {
    HeadlessProcess p(true, memory_env());
    // Without the option a clock line is refused with an error answer, and the process still ends
    // normally.
    p.send_raw(R"({"id":1,"clock_ms":5})");
    EXPECT_EQ(p.read_line()->dump(), R"({"id":1,"err":"Invalid request: clock_ms needs --manual-clock"})");
    EXPECT_EQ(p.finish(), 0);
  }
  HeadlessProcess p(true, memory_env(), {"--manual-clock", "1700000000000"});
  // The second row also carries a command. The plain null answer shows that the clock line was
  // handled first, since `get_identity` would fail without an identity. A text or a fraction is
  // refused, not converted, and the last row shows that normal commands still work.
  const struct {
    const char* request;
    const char* answer;
  } cases[] = {
      {R"({"id":1,"clock_ms":1800000000000})", R"({"id":1,"ok":null})"},
      {R"({"id":"x","clock_ms":0,"cmd":"get_identity"})", R"({"id":"x","ok":null})"},
      {R"({"id":3,"clock_ms":"soon"})", R"({"id":3,"err":"Invalid request: clock_ms must be an integer"})"},
      {R"({"id":4,"clock_ms":1.5})", R"({"id":4,"err":"Invalid request: clock_ms must be an integer"})"},
      {R"({"id":5,"cmd":"get_display_name"})", R"({"id":5,"ok":"ZOLV User"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    p.send_raw(c.request);
    const auto line = p.read_line();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->dump(), json::parse(c.answer).dump());
  }
  EXPECT_EQ(p.finish(), 0);
  HeadlessProcess bad(true, memory_env(), {"--manual-clock", "noon"});
  // A start time that is not a number ends the process with status 2, without any request being
  // sent.
  EXPECT_EQ(bad.finish(), 2);
}

// The second start runs with the real keychain: the database key and the identity keys are
// only readable with the master key that the first start stored there.
TEST_F(HeadlessTest, SecondStartRestoresWhatTheFirstStored) {
  // This must come before the children and the storage calls. It also sets the environment of this
  // process, so all three use the same keyring and data folder.
  KeyringSession keyring(root_);
  {
    HeadlessProcess first(false, keyring.env());
    EXPECT_EQ(first.call(1, "init_persistence"), json::parse(R"({"id":1,"ok":null})"));
    EXPECT_EQ(first.call(2, "set_display_name", {{"name", "Dana"}}), json::parse(R"({"id":2,"ok":null})"));
    // The first process has to be gone before this one opens the same database below.
    EXPECT_EQ(first.finish(), 0);
  }

  // Seed an identity and a contact through the storage layer, in this process, with the same
  // keychain and data folder.
  std::array<uint8_t, 32> secret{};
  // Fixed bytes give the same keys on every run, so the expected identity can be computed here.
  secret.fill(0x42);
  const auto public_key = zolv_crypto::primitives::x25519::public_key(zolv_crypto::SecretArray<32>(secret));
  std::array<uint8_t, 32> seed{};
  seed.fill(0x24);
  const auto signing = zolv_crypto::primitives::ed25519::SigningKey::from_seed(seed);
  // The stored signing entry is 64 bytes: the seed in bytes 0 to 31 and the verifying key in bytes
  // 32 to 63.
  std::vector<uint8_t> keypair(64);
  std::copy(seed.begin(), seed.end(), keypair.begin());
  std::copy(signing.verifying_key().begin(), signing.verifying_key().end(), keypair.begin() + 32);
  const IdentityInfo expected = IdentityInfo::from_public_key(public_key);
  {
    ASSERT_TRUE(keystore::store_key("zolv_identity_key", secret).has_value());
    ASSERT_TRUE(keystore::store_key("zolv_signing_key", keypair).has_value());
    // The session identity is the same key set (plus its prekey).
    std::vector<uint8_t> session(96, 0x11);
    // The X25519 secret fills bytes 0 to 31 and the signing seed bytes 32 to 63. The last 32 bytes
    // keep the 0x11 filling. The first two parts must equal the keys stored above.
    std::copy(secret.begin(), secret.end(), session.begin());
    std::copy(seed.begin(), seed.end(), session.begin() + 32);
    ASSERT_TRUE(keystore::store_key(kSessionIdentityEntry, session).has_value());
    // Opening works with the keys that the first process left in the keychain. The handle ends
    // with this block, before the second process starts.
    auto db = Persistence::open();
    ASSERT_TRUE(db.has_value()) << db.error();
    ASSERT_TRUE(db->save_kv("identity_created", std::string_view("1")).has_value());
    ASSERT_TRUE(db->save_kv("identity_public", expected.public_key_bytes).has_value());
    // This one contact and the mapping after it are what the second start has to report in its
    // log.
    ASSERT_TRUE(db->save_contact(Contact{"c1", "Eve", std::string(64, 'e'), "conv-1"}, "peer-1").has_value());
    ASSERT_TRUE(db->save_peer_conversation("peer-1", "conv-1").has_value());
  }

  HeadlessProcess second(false, keyring.env());
  EXPECT_EQ(second.call(1, "get_display_name"), json::parse(R"({"id":1,"ok":"ZOLV User"})"));  // nothing read yet
  EXPECT_EQ(second.call(2, "init_persistence"), json::parse(R"({"id":2,"ok":null})"));
  EXPECT_EQ(second.call(3, "get_display_name"), json::parse(R"({"id":3,"ok":"Dana"})"));
  const auto identity = second.call(4, "get_identity");
  EXPECT_EQ(identity["ok"].dump(), to_json_text(expected));  // hash and fingerprint recomputed
  EXPECT_EQ(second.finish(), 0);
  const auto log = second.stderr_text();
  EXPECT_EQ(count_of(log, "[ZOLV] Loaded 1 contacts from database"), 1);
  EXPECT_EQ(count_of(log, "[ZOLV] Loaded peer conversation mappings"), 1);
  EXPECT_EQ(count_of(log, "[ZOLV] Identity restored from Keychain. X25519: " + expected.public_key_hex), 1);
  // A new salt here would mean that the second start had not found the stored ones.
  EXPECT_EQ(count_of(log, "Generated new salt"), 0);  // the salts of the first start were found
}

}  // namespace
}  // namespace zolv_desktop_lib
