// Command tables through zolv-headless: identity and display name, contacts, and search.
#include <regex>

#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/primitives.hpp>

#include "../state/headless_process.hpp"
#include "zolv_desktop_lib/keystore.hpp"
#include "zolv_desktop_lib/persistence.hpp"

namespace zolv_desktop_lib {
namespace {

using json = nlohmann::ordered_json;
using test::count_of;
using test::HeadlessProcess;
using test::KeyringSession;

// RFC 7748, section 6.1: Alice's X25519 key pair.
constexpr const char* kAliceSecret = "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb";
constexpr const char* kAlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

// Each test gets a folder of its own under /tmp. Tests that need nothing to outlast a process run
// it with memory_env(); those that share stored data between processes, or with the test itself,
// use keyring().
class HeadlessCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zolv-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    keystore::testing::reset_master_key_cache();  // each test has a keychain of its own
  }
  void TearDown() override {
    keystore::testing::reset_master_key_cache();
    // With an error code, a failed removal is ignored instead of throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::map<std::string, std::string> memory_env() const { return {{"XDG_DATA_HOME", (root_ / "data").string()}}; }

  // One keyring for the suite (this process keeps its first bus connection), with an empty data
  // folder for each test.
  static KeyringSession& keyring() {
    // Started at the first call, so a run with only in-memory tests never starts one. Call this
    // once, at the start of a test: every call empties the data folder and would wipe a database
    // made earlier in the same test. Entries in the ring itself are not cleared here.
    if (!keyring_) {
      char tmpl[] = "/tmp/zolv-keyring-XXXXXX";
      keyring_root_ = ::mkdtemp(tmpl);
      keyring_.emplace(keyring_root_);
    }
    std::error_code ec;
    std::filesystem::remove_all(keyring_->data_home() / "org.zolv.desktop", ec);
    return *keyring_;
  }
  static void TearDownTestSuite() {
    // The session ends before its folder is removed. The path is empty when no test asked for a
    // keyring, and then there is nothing to remove.
    keyring_.reset();
    std::error_code ec;
    if (!keyring_root_.empty()) std::filesystem::remove_all(keyring_root_, ec);
  }
  static inline std::optional<KeyringSession> keyring_;
  static inline std::filesystem::path keyring_root_;

  // Sends each request and compares the answer, in order.
  static void expect_answers(HeadlessProcess& p, const std::vector<std::pair<std::string, std::string>>& table) {
    // Waits for each answer before sending the next request, so later rows can rely on the effects
    // of earlier ones.
    for (const auto& [request, answer] : table) {
      SCOPED_TRACE(request);
      p.send_raw(request);
      const auto line = p.read_line();
      // A missing line ends this helper but not the calling test, which goes on with its next
      // statement.
      ASSERT_TRUE(line.has_value()) << p.stderr_text();
      EXPECT_EQ(line->dump(), json::parse(answer).dump());
    }
  }

  std::filesystem::path root_;
};

// What every IdentityInfo must satisfy.
void expect_well_formed(const json& info) {
  // The checks tie the fields to each other, so they hold for any random identity: the bytes give
  // the hex key, their SHA-256 gives the hash, and the hash gives the fingerprint.
  const std::string pub = info["public_key_hex"], hash = info["public_key_hash_hex"], fp = info["fingerprint"];
  const auto bytes = info["public_key_bytes"].get<std::vector<uint8_t>>();
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(zolv_crypto::hex_encode(bytes), pub);
  EXPECT_EQ(hash, zolv_crypto::hex_encode(zolv_crypto::primitives::sha256(bytes)));  // of the bytes, not the hex
  EXPECT_EQ(zolv_crypto::hex_encode(info["hash_bytes"].get<std::vector<uint8_t>>()), hash);
  // Four groups of eight digits cover 16 bytes, the first half of the 32-byte hash.
  EXPECT_TRUE(std::regex_match(fp, std::regex("[0-9A-F]{8} [0-9A-F]{8} [0-9A-F]{8} [0-9A-F]{8}"))) << fp;
  std::string upper = hash.substr(0, 8);
  // toupper is undefined for negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(fp.substr(0, 8), upper);
}

TEST_F(HeadlessCommands, IdentityAndDisplayName) {
  HeadlessProcess p(true, memory_env());
  // One process serves all rows, so the name carries over: row 5 trims to nothing and is refused,
  // as is the empty name in row 6, and row 7 shows that the name from row 3 survived both.
  expect_answers(p, {
      {R"({"id":1,"cmd":"get_identity"})", R"({"id":1,"err":"No identity generated yet"})"},
      {R"({"id":2,"cmd":"get_display_name"})", R"({"id":2,"ok":"ZOLV User"})"},
      // Unicode white space on both ends is trimmed, inner white space kept.
      {R"({"id":3,"cmd":"set_display_name","args":{"name":"\u2003\t Ada  Lovelace\u00a0\u3000\n"}})",
       R"({"id":3,"ok":null})"},
      {R"({"id":4,"cmd":"get_display_name"})", R"({"id":4,"ok":"Ada  Lovelace"})"},
      {R"({"id":5,"cmd":"set_display_name","args":{"name":"\u2028\u205f \u1680\u0085"}})",
       R"({"id":5,"err":"Display name cannot be empty"})"},
      {R"({"id":6,"cmd":"set_display_name","args":{"name":""}})", R"({"id":6,"err":"Display name cannot be empty"})"},
      {R"({"id":7,"cmd":"get_display_name"})", R"({"id":7,"ok":"Ada  Lovelace"})"},
      {R"({"id":8,"cmd":"set_display_name","args":{"name":"\u200bZero width"}})", R"({"id":8,"ok":null})"},
      {R"({"id":9,"cmd":"get_display_name"})", R"({"id":9,"ok":"\u200bZero width"})"},  // not white space
  });
  const auto first = p.call(10, "generate_identity");
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  expect_well_formed(first["ok"]);
  // Position 1 is right after the opening brace, so public_key_hex is the first key.
  EXPECT_EQ(first["ok"].dump().find("\"public_key_hex\""), 1u);  // keys in declared order
  // Generating again returns the existing identity; a new key pair here would cut the user off
  // from everything tied to the old one.
  EXPECT_EQ(p.call(11, "generate_identity")["ok"], first["ok"]);
  EXPECT_EQ(p.call(12, "get_identity")["ok"], first["ok"]);
  EXPECT_EQ(p.finish(), 0);
  EXPECT_EQ(count_of(p.stderr_text(), "[ZOLV] Identity generated and persisted. X25519 public: " +
                                          first["ok"]["public_key_hex"].get<std::string>()),
            1);  // the second call logs nothing
}

// The key store already holds Alice's keys (an identity made while no database was open): the
// identity is taken from there, never overwritten, and the next start restores it.
TEST_F(HeadlessCommands, IdentityVectorFromTheKeyStore) {
  // Must come before the store_key calls: it starts the keyring that this process and the child
  // processes share.
  auto& ring = keyring();
  const auto secret = *zolv_crypto::hex_decode(kAliceSecret);
  // Any fixed seed will do, since the signing key does not appear in the expected answer; it only
  // has to form a valid pair.
  std::array<uint8_t, 32> seed{};
  seed.fill(0x5a);
  const auto signing = zolv_crypto::primitives::ed25519::SigningKey::from_seed(seed);
  // Layout of the stored signing key: bytes 0 to 31 are the seed, bytes 32 to 63 the verifying
  // key.
  std::vector<uint8_t> keypair(64);
  std::copy(seed.begin(), seed.end(), keypair.begin());
  std::copy(signing.verifying_key().begin(), signing.verifying_key().end(), keypair.begin() + 32);
  ASSERT_TRUE(keystore::store_key("zolv_identity_key", secret).has_value());
  ASSERT_TRUE(keystore::store_key("zolv_signing_key", keypair).has_value());

  // Everything here follows from the stored secret. The decimal lists repeat the hex fields, so 85
  // 20 f0 becomes 133, 32, 240, and the fingerprint is the first 32 digits of the hash in upper
  // case.
  const std::string expected =
      std::string(R"({"public_key_hex":")") + kAlicePublic +
      R"(","public_key_hash_hex":"300c9c9603b92a4b39ed3958bf9240114804db4fd373012c0ca47432d63425ae",)"
      R"("public_key_bytes":[133,32,240,9,137,48,167,84,116,139,125,220,180,62,247,90,13,191,58,13,38,56,26,244,235,164,169,142,170,155,78,106],)"
      R"("hash_bytes":[48,12,156,150,3,185,42,75,57,237,57,88,191,146,64,17,72,4,219,79,211,115,1,44,12,164,116,50,214,52,37,174],)"
      R"("fingerprint":"300C9C96 03B92A4B 39ED3958 BF924011"})";
  {
    HeadlessProcess p(false, ring.env());
    // The data folder is empty, so init_persistence finds no identity to restore, and
    // generate_identity has to pick up the stored keys instead of making new ones.
    expect_answers(p, {
        {R"({"id":1,"cmd":"init_persistence"})", R"({"id":1,"ok":null})"},
        {R"({"id":2,"cmd":"generate_identity"})", R"({"id":2,"ok":)" + expected + "}"},
        {R"({"id":3,"cmd":"set_display_name","args":{"name":"  Alice "}})", R"({"id":3,"ok":null})"},
    });
    // The child must be gone before this process opens the same database below.
    EXPECT_EQ(p.finish(), 0);
  }
  EXPECT_EQ(zolv_crypto::hex_encode(keystore::retrieve_key("zolv_identity_key")->span()), kAliceSecret);
  {
    auto db = Persistence::open();
    ASSERT_TRUE(db.has_value()) << db.error();
    // Two layers to unwrap in these reads: whether the read worked, then whether the key has a
    // value.
    EXPECT_EQ((*db->load_kv("identity_created"))->size(), 1u);
    EXPECT_EQ(zolv_crypto::hex_encode(**db->load_kv("identity_public")), kAlicePublic);
    // The hash is stored as 32 raw bytes, not as 64 hex digits, while the fingerprint is stored as
    // the text shown to the user.
    EXPECT_EQ((*db->load_kv("identity_hash"))->size(), 32u);
    const auto fp = **db->load_kv("identity_fingerprint");
    EXPECT_EQ(std::string(fp.begin(), fp.end()), "300C9C96 03B92A4B 39ED3958 BF924011");
    const auto name = **db->load_kv("display_name");
    // Stored already trimmed; the request had spaces on both ends.
    EXPECT_EQ(std::string(name.begin(), name.end()), "Alice");
  }
  HeadlessProcess again(false, ring.env());
  // Here get_identity comes before generate_identity, so its answer can only come from what
  // init_persistence restored.
  expect_answers(again, {
      {R"({"id":1,"cmd":"init_persistence"})", R"({"id":1,"ok":null})"},
      {R"({"id":2,"cmd":"get_identity"})", R"({"id":2,"ok":)" + expected + "}"},
      {R"({"id":3,"cmd":"generate_identity"})", R"({"id":3,"ok":)" + expected + "}"},
      {R"({"id":4,"cmd":"get_display_name"})", R"({"id":4,"ok":"Alice"})"},
  });
  EXPECT_EQ(again.finish(), 0);
}

TEST_F(HeadlessCommands, ContactsWithoutANetwork) {
  HeadlessProcess p(true, memory_env());
  // Row 2 shows that the identity is checked before an empty key is handled, row 3 that leaving
  // the key out is a different error from passing it empty. An unknown conversation in row 5 is
  // simply an empty list.
  expect_answers(p, {
      {R"({"id":1,"cmd":"get_contacts"})", R"({"id":1,"ok":[]})"},
      {R"({"id":2,"cmd":"add_contact","args":{"displayName":"Bo","publicKeyHex":""}})",
       R"({"id":2,"err":"Generate identity first"})"},
      {R"({"id":3,"cmd":"add_contact","args":{"displayName":"Bo"}})",
       R"({"id":3,"err":"invalid args `publicKeyHex` for command `add_contact`: command add_contact missing required key publicKeyHex"})"},
      {R"({"id":4,"cmd":"rename_contact","args":{"newName":"x"}})",
       R"({"id":4,"err":"Must provide contact_id or conversation_id"})"},
      {R"({"id":5,"cmd":"get_messages","args":{"conversationId":"nothing"}})", R"({"id":5,"ok":[]})"},
  });
  ASSERT_TRUE(p.call(6, "generate_identity").contains("ok"));
  // The key is taken as given, even though "abc" is no valid 32-byte key; in loopback mode it is
  // only stored and shown.
  const auto bo = p.call(7, "add_contact", {{"displayName", "Bo"}, {"publicKeyHex", "abc"}})["ok"];
  // An empty key is replaced by a generated one, hence the 64 digits checked below.
  const auto cy = p.call(8, "add_contact", {{"displayName", "  Cy  "}, {"publicKeyHex", ""}})["ok"];
  // The same name and key again: duplicates are not merged, and each contact gets its own
  // conversation.
  const auto bo2 = p.call(9, "add_contact", {{"displayName", "Bo"}, {"publicKeyHex", "abc"}})["ok"];
  EXPECT_EQ(bo["public_key_hex"], "abc");
  EXPECT_EQ(cy["display_name"], "  Cy  ");  // used unchanged
  EXPECT_EQ(cy["public_key_hex"].get<std::string>().size(), 64u);
  EXPECT_NE(bo["conversation_id"], bo2["conversation_id"]);
  EXPECT_EQ(p.call(10, "get_messages", {{"conversationId", bo["conversation_id"]}})["ok"], json::array());
  // Renames through the conversation id alone; either of the two ids is enough to find the
  // contact.
  EXPECT_EQ(p.call(11, "rename_contact", {{"conversationId", cy["conversation_id"]}, {"newName", "Cyrus"}})["ok"],
            nullptr);
  const auto contacts = p.call(12, "get_contacts")["ok"];
  ASSERT_EQ(contacts.size(), 3u);
  // Contacts come back in the order they were added, and the rename changes neither Cy's place nor
  // the contacts around it.
  EXPECT_EQ(contacts[0], bo);
  EXPECT_EQ(contacts[1]["display_name"], "Cyrus");
  EXPECT_EQ(contacts[2], bo2);
  EXPECT_EQ(contacts[0].dump().find("{\"id\":"), 0u);
  EXPECT_EQ(p.finish(), 0);
  EXPECT_EQ(count_of(p.stderr_text(), "[ZOLV] Contact renamed to 'Cyrus'"), 1);
  EXPECT_EQ(count_of(p.stderr_text(), "(loopback mode). Conversation: "), 3);
}

TEST_F(HeadlessCommands, SearchTable) {
  auto& ring = keyring();
  {
    HeadlessProcess p(false, ring.env());
    // No database is open for the first three rows. A query of nothing but white space, the wide
    // space U+3000 included, is answered with an empty list before the database is needed; a real
    // query fails. Row 4 then creates the database that the test fills.
    expect_answers(p, {
        {R"({"id":1,"cmd":"search_messages","args":{"query":"   "}})", R"({"id":1,"ok":[]})"},
        {R"({"id":2,"cmd":"search_messages","args":{"query":"\u3000"}})", R"({"id":2,"ok":[]})"},
        {R"({"id":3,"cmd":"search_messages","args":{"query":"x"}})", R"({"id":3,"err":"Database not initialized"})"},
        {R"({"id":4,"cmd":"init_persistence"})", R"({"id":4,"ok":null})"},
    });
    EXPECT_EQ(p.finish(), 0);
  }
  // The stored messages, as a loopback send leaves them.
  const std::string m = "3b8f2c71-5e0a-4d6b-9c1f-7a2e4b6d8f01", c = "c0ffee00-1111-4222-8333-444455556666";
  {
    // Opened only after the first process has ended, and closed at the end of the block before the
    // second one starts.
    auto db = Persistence::open();
    ASSERT_TRUE(db.has_value()) << db.error();
    Message hello;
    hello.id = m;
    hello.conversation_id = c;
    hello.text = "hello world";
    hello.timestamp = 1700000000000;
    hello.is_mine = true;
    hello.status = "read";
    ASSERT_TRUE(db->save_message(hello).has_value());
    // The copy shares time and flags with the first message, so only text and conversation can
    // decide which of them a search finds.
    Message other = hello;
    other.id = "5d2e9a40-0b1c-4e7f-8a6d-3c9b2f1e0d4a";
    other.conversation_id = "other-conversation";
    other.text = "goodbye";
    ASSERT_TRUE(db->save_message(other).has_value());
  }
  // The snippet marks the matched word with a pair of asterisks on each side.
  const std::string hit = R"([{"message_id":")" + m + R"(","conversation_id":")" + c +
                          R"(","snippet":"**hello** world"}])";
  HeadlessProcess p(false, ring.env());
  // A null limit means the same as none, 0 asks for no hits, and the largest u64 must work
  // although it would read as -1 in a signed 64-bit integer. Negative and fractional limits are
  // argument errors. In row 11 the quote and OR count as plain text; read as an operator, OR would
  // have found "goodbye".
  expect_answers(p, {
      {R"({"id":1,"cmd":"init_persistence"})", R"({"id":1,"ok":null})"},
      {R"({"id":2,"cmd":"search_messages","args":{"query":"hello"}})", R"({"id":2,"ok":)" + hit + "}"},
      {R"({"id":3,"cmd":"search_messages","args":{"query":" hello ","conversationId":")" + c + R"("}})",
       R"({"id":3,"ok":)" + hit + "}"},
      {R"({"id":4,"cmd":"search_messages","args":{"query":"hello","conversationId":"other-conversation"}})",
       R"({"id":4,"ok":[]})"},
      {R"({"id":5,"cmd":"search_messages","args":{"query":"hello","conversationId":null,"limit":null}})",
       R"({"id":5,"ok":)" + hit + "}"},
      {R"({"id":6,"cmd":"search_messages","args":{"query":"hello","limit":0}})", R"({"id":6,"ok":[]})"},
      {R"({"id":7,"cmd":"search_messages","args":{"query":"hello","limit":18446744073709551615}})",
       R"({"id":7,"ok":)" + hit + "}"},
      {R"({"id":8,"cmd":"search_messages","args":{"query":"hello","limit":-1}})",
       R"({"id":8,"err":"invalid args `limit` for command `search_messages`: invalid value: integer, expected u64"})"},
      {R"({"id":9,"cmd":"search_messages","args":{"query":"hello","limit":1.5}})",
       R"({"id":9,"err":"invalid args `limit` for command `search_messages`: invalid type: floating point, expected u64"})"},
      {R"({"id":10,"cmd":"search_messages","args":{"query":"goodbye"}})",
       R"({"id":10,"ok":[{"message_id":"5d2e9a40-0b1c-4e7f-8a6d-3c9b2f1e0d4a","conversation_id":"other-conversation","snippet":"**goodbye**"}]})"},
      {R"({"id":11,"cmd":"search_messages","args":{"query":"hello\" OR goodbye"}})", R"({"id":11,"ok":[]})"},
      {R"({"id":12,"cmd":"search_messages","args":{}})",
       R"({"id":12,"err":"invalid args `query` for command `search_messages`: command search_messages missing required key query"})"},
  });
  EXPECT_EQ(p.finish(), 0);
}

}  // namespace
}  // namespace zolv_desktop_lib
