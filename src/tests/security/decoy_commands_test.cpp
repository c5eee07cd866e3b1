// The decoy vault through zolv-headless with the real keychain: what the commands show during the
// decoy, that no file of the real profile changes whatever the user does there, and that the next
// launch brings the real data and PINs back.
#include <fstream>
#include <regex>
#include <set>

#include "../state/headless_process.hpp"
#include "security_fixture.hpp"

namespace zolv_desktop_lib {
namespace {

using json = nlohmann::ordered_json;
using test::err;
using test::HeadlessProcess;
using test::KeyringSession;
using test::ok;

// Drives zolv-headless as a child process through JSON commands, with several runs sharing one
// data home below a fresh temporary folder. In both tests a first run creates the real identity, a
// contact and the two PINs, and finishes before the next run opens the same files. The second run
// enters the duress PIN and asks what a page would ask, and its answers must come from the decoy.
// One test compares the bytes of the profile's files around that session and then starts a third
// run to find the real data again; the other repeats the same questions after a reload and
// compares the answers.
class DecoyCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X characters, so this has to be a writable
    // array, and root_ is set from it only after the call.
    char tmpl[] = "/tmp/zolv-decoy-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // With the error_code overload a failed removal does not throw out of TearDown. If mkdtemp
    // failed, root_ is still empty and nothing is removed.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  static json answer(HeadlessProcess& p, const std::string& cmd, const json& args = json::object()) {
    // One counter serves all processes, so ids keep rising from run to run. The id is erased from
    // the reply so that the rest can be compared whole with ok(...) or err(...).
    static int id = 0;
    json a = p.call(++id, cmd, args);
    a.erase("id");
    return a;
  }
  // zolv.db and every key-store file, with their bytes.
  static std::map<std::string, std::string> profile_files(const std::filesystem::path& app) {
    std::map<std::string, std::string> out;
    // Keys are paths relative to the folder, such as "keystore/zolv_identity_key". Comparing two
    // of these maps shows added, missing and changed files, but not empty folders or new
    // modification times.
    for (const auto& e : std::filesystem::recursive_directory_iterator(app)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      out[e.path().lexically_relative(app).string()] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

  std::filesystem::path root_;
};

TEST_F(DecoyCommands, TheRealProfileStaysAsItWas) {
  KeyringSession keyring(root_);
  const auto app = keyring.data_home() / "org.zolv.desktop";
  // The runs all use the same derivation cost, because a stored verifier checked at another cost
  // answers an error instead of a match.
  const std::vector<std::string> fast = {"--test-kdf"};
  std::string real_key;
  {
    HeadlessProcess first(false, keyring.env(), fast);
    EXPECT_EQ(answer(first, "init_persistence"), ok(nullptr));
    real_key = answer(first, "generate_identity")["ok"]["public_key_hex"].get<std::string>();
    EXPECT_TRUE(answer(first, "add_contact", {{"displayName", "Eve"}, {"publicKeyHex", std::string(64, 'e')}}).contains("ok"));
    EXPECT_EQ(answer(first, "setup_pin", {{"pin", "2580"}}), ok(nullptr));
    EXPECT_EQ(answer(first, "setup_duress_pin", {{"duressPin", "1111"}}), ok(nullptr));
    EXPECT_EQ(first.finish(), 0);
  }

  // The manual clock starts here, so message times can be checked exactly: a line sent 3'600'000
  // ms earlier carries 1'699'996'400'000.
  const int64_t t = 1'700'000'000'000;
  std::map<std::string, std::string> files;
  {
    HeadlessProcess p(false, keyring.env(), {"--test-kdf", "--manual-clock", std::to_string(t)});
    EXPECT_EQ(answer(p, "init_persistence"), ok(nullptr));
    EXPECT_EQ(answer(p, "verify_pin", {{"pin", "1111"}}), ok("duress"));
    // Taken after verify_pin, not before: checking a PIN can write the attempt record, and the
    // comparison at the end should show only what the decoy's commands do.
    files = profile_files(app);  // the database is closed from here on
    EXPECT_EQ(answer(p, "is_decoy_active"), ok(true));  // shown before the answer
    EXPECT_EQ(answer(p, "activate_decoy_vault"), ok(nullptr));  // the page's own call changes nothing
    // Without these two checks a wrong folder path could give two empty maps, which would compare
    // equal at the end.
    ASSERT_TRUE(files.contains("zolv.db"));
    ASSERT_TRUE(files.contains("keystore/zolv_identity_key"));
    EXPECT_EQ(answer(p, "is_decoy_active"), ok(true));

    const json contacts = answer(p, "get_contacts")["ok"];
    // Stops the test here if the size is wrong, since indexing a const JSON array past its end is
    // undefined.
    ASSERT_EQ(contacts.size(), 3u);
    const std::regex hex32("[0-9a-f]{32}");
    std::set<std::string> ids;
    const char* names[] = {"Mom", "Work Group", "Alex"};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(contacts[i]["display_name"], names[i]);
      for (const char* key : {"id", "conversation_id"}) {
        const std::string id = contacts[i][key];
        EXPECT_TRUE(std::regex_match(id, hex32)) << id;
        ids.insert(id);
      }
    }
    // Three contacts with two ids each give 6. A repeated id, even one shared by a contact and a
    // conversation, would make the set smaller.
    EXPECT_EQ(ids.size(), 6u);
    const json conversations = answer(p, "get_conversations")["ok"];
    ASSERT_EQ(conversations.size(), 3u);
    for (const auto& c : conversations) {
      EXPECT_EQ(c["unread_count"], c["display_name"] == "Work Group" ? 1 : 0) << c.dump();
    }
    const json mom = answer(p, "get_messages", {{"conversationId", contacts[0]["conversation_id"]}})["ok"];
    ASSERT_EQ(mom.size(), 3u);
    // The second number is the age in milliseconds: 60, 59 and 58 minutes before t.
    const std::pair<const char*, int64_t> lines[] = {{"Hey, are you coming for dinner Sunday?", 3'600'000},
                                                     {"Yes! Want me to bring anything?", 3'540'000},
                                                     {"Just yourself! See you at 6", 3'480'000}};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(mom[i]["text"], lines[i].first);
      EXPECT_EQ(mom[i]["timestamp"], t - lines[i].second);
      EXPECT_EQ(mom[i]["is_mine"], i == 1);
    }
    EXPECT_EQ(answer(p, "get_identity"), err("No identity generated yet"));
    // Search needs the database, which is closed during the decoy, so it answers an error and not
    // an empty list.
    EXPECT_EQ(answer(p, "search_messages", {{"query", "dinner"}}), err("Database not initialized"));

    // Whatever is done in the decoy stays in memory.
    const json made = answer(p, "generate_identity");
    ASSERT_TRUE(made.contains("ok")) << made.dump();
    // A different key shows that a new identity was made and the stored one was not loaded.
    EXPECT_NE(made["ok"]["public_key_hex"], real_key);
    EXPECT_EQ(answer(p, "setup_pin", {{"pin", "1357"}}), ok(nullptr));
    // 2580 is the real PIN. Outside the decoy this would be refused as equal to the real PIN, and
    // a refusal here would give that PIN away.
    EXPECT_EQ(answer(p, "setup_duress_pin", {{"duressPin", "2580"}}), ok(nullptr));  // no comparison here
    EXPECT_EQ(answer(p, "set_wipe_threshold", {{"maxAttempts", 1}}), ok(nullptr));
    EXPECT_EQ(answer(p, "init_persistence"), ok(nullptr));
    // Equality includes the random ids, so neither opening the database again nor a second
    // activation may rebuild the list.
    EXPECT_EQ(answer(p, "get_contacts")["ok"], contacts);
    EXPECT_EQ(answer(p, "activate_decoy_vault"), ok(nullptr));
    EXPECT_EQ(answer(p, "get_contacts")["ok"], contacts);
    EXPECT_EQ(p.finish(), 0);
    // Read after finish(), so anything written while the process shuts down is compared too.
    EXPECT_EQ(profile_files(app), files);
  }

  HeadlessProcess next(false, keyring.env(), fast);
  EXPECT_EQ(answer(next, "is_decoy_active"), ok(false));
  EXPECT_EQ(answer(next, "init_persistence"), ok(nullptr));
  const json contacts = answer(next, "get_contacts")["ok"];
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0]["display_name"], "Eve");
  EXPECT_EQ(answer(next, "get_identity")["ok"]["public_key_hex"], real_key);
  // This answer covers two of the decoy's changes: a stored 1357 would be "correct", and a stored
  // threshold of 1 would turn the first wrong PIN into a wipe.
  EXPECT_EQ(answer(next, "verify_pin", {{"pin", "1357"}}), err("Wrong PIN"));
  EXPECT_EQ(answer(next, "verify_pin", {{"pin", "2580"}}), ok("correct"));
  EXPECT_EQ(answer(next, "verify_pin", {{"pin", "1111"}}), ok("duress"));
  EXPECT_EQ(answer(next, "get_lockout_state")["ok"]["max_attempts_before_wipe"], 0);
  EXPECT_EQ(next.finish(), 0);
}

// "duress" is answered with the decoy already in place: the first things a page asks, also after
// a reload (which opens the database again before it asks), are the decoy's answers, never the
// real profile's.
TEST_F(DecoyCommands, DuressIsAnsweredWithTheDecoyInPlace) {
  KeyringSession keyring(root_);
  const std::vector<std::string> fast = {"--test-kdf"};
  // Kept outside the first run's scope because the second run asks the decoy for this real
  // conversation by its id, as a page that still holds the id could.
  std::string real_conversation;
  {
    HeadlessProcess first(false, keyring.env(), fast);
    EXPECT_EQ(answer(first, "init_persistence"), ok(nullptr));
    EXPECT_TRUE(answer(first, "generate_identity").contains("ok"));
    const json eve = answer(first, "add_contact", {{"displayName", "Eve"}, {"publicKeyHex", std::string(64, 'e')}});
    ASSERT_TRUE(eve.contains("ok")) << eve.dump();
    real_conversation = eve["ok"]["conversation_id"].get<std::string>();
    EXPECT_TRUE(answer(first, "send_message", {{"conversationId", real_conversation}, {"plaintext", "real words"}})
                    .contains("ok"));
    EXPECT_EQ(answer(first, "setup_pin", {{"pin", "2580"}}), ok(nullptr));
    EXPECT_EQ(answer(first, "setup_duress_pin", {{"duressPin", "1111"}}), ok(nullptr));
    EXPECT_EQ(first.finish(), 0);
  }

  HeadlessProcess p(false, keyring.env(), fast);
  EXPECT_EQ(answer(p, "init_persistence"), ok(nullptr));
  EXPECT_EQ(answer(p, "verify_pin", {{"pin", "1111"}}), ok("duress"));
  const std::vector<std::pair<std::string, json>> asks = {
      {"get_conversations", json::object()},
      {"get_identity", json::object()},
      {"get_messages", {{"conversationId", real_conversation}}},
      {"get_display_name", json::object()},
  };
  std::vector<json> right_after;
  // These answers come straight after "duress", before any activate_decoy_vault call, and serve as
  // the reference for the two later rounds.
  for (const auto& [cmd, args] : asks) right_after.push_back(answer(p, cmd, args));

  std::vector<std::string> names;
  for (const auto& c : right_after[0]["ok"]) names.push_back(c["display_name"]);
  // Sorted because this test checks which conversations are listed, not their order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Alex", "Mom", "Work Group"}));
  EXPECT_EQ(right_after[1], err("No identity generated yet"));
  // The real conversation id gets an empty list, neither an error nor the stored "real words".
  EXPECT_EQ(right_after[2], ok(json::array()));
  EXPECT_EQ(right_after[3], ok("ZOLV User"));  // the display name is one the decoy keeps

  // A reloaded page, then the page's own call: the same answers.
  EXPECT_EQ(answer(p, "init_persistence"), ok(nullptr));
  for (std::size_t i = 0; i < asks.size(); ++i) EXPECT_EQ(answer(p, asks[i].first, asks[i].second), right_after[i]) << asks[i].first;
  EXPECT_EQ(answer(p, "activate_decoy_vault"), ok(nullptr));
  for (std::size_t i = 0; i < asks.size(); ++i) EXPECT_EQ(answer(p, asks[i].first, asks[i].second), right_after[i]) << asks[i].first;
  EXPECT_EQ(p.finish(), 0);
  // Counted after the process has finished, over its whole error output. A count of 1 shows that
  // the reload and the page's own call did not load the decoy again.
  EXPECT_EQ(test::count_of(p.stderr_text(), "[ZOLV] Vault loaded"), 1);
}

}  // namespace
}  // namespace zolv_desktop_lib
