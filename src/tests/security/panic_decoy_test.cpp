// Panic mode and the decoy vault on a state in this process (in-memory keychain), through the
// command table: what is destroyed, what is cleared, what stays byte for byte.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include <zolv_crypto/clock.hpp>
#include <zolv_crypto/primitives.hpp>

#include "../state/state_fixture.hpp"
#include "security_fixture.hpp"
#include "zolv_desktop_lib/keystore.hpp"
#include "zolv_desktop_lib/media_cache.hpp"
#include "zolv_desktop_lib/persistence.hpp"

namespace zolv_desktop_lib {
namespace {

using json = nlohmann::ordered_json;
using test::call_command;
using test::err;
using test::ok;

// Builds a profile on disk, opens it in a ZolvState inside the test process and drives it through
// the command table, then looks directly at the state's fields and at the files below the data
// folder. The panic and decoy tests start from the same seeded profile, while the lockout test
// starts without a PIN. Fields are copied out with try_lock, which does not wait, so a command
// must have released its locks by the time it answers. The panic with a file that cannot be
// destroyed runs in a child process, which reports back through one line on stderr and its exit
// code.
template <typename T>
T snapshot(const AsyncField<T>& f) {
  auto held = f.try_lock();
  EXPECT_TRUE(held.has_value());
  return **held;
}

class PanicDecoyTest : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    // The cost is a process-wide setting. It is set before a state exists, so verifiers are made
    // and checked at the same cost, and TearDown puts the production cost back for the tests that
    // follow.
    pin_auth::set_kdf_params(pin_auth::kTestKdf);
  }
  void TearDown() override {
    pin_auth::set_kdf_params(pin_auth::kProductionKdf);
    DataFolderTest::TearDown();
  }

  // A stored identity, a contact with two messages, a peer map and a PIN, as earlier runs would
  // have left them; then a state that opened the database.
  std::shared_ptr<ZolvState> seeded_state() {
    test::seed_identity();
    {
      // The inner scope ends this handle before the state opens the same database for itself.
      auto db = Persistence::open();
      EXPECT_TRUE(db.has_value());
      EXPECT_TRUE(db->save_contact(Contact{"c1", "Eve", std::string(64, 'e'), "conv-1"}, "peer-1").has_value());
      EXPECT_TRUE(db->save_peer_conversation("peer-1", "conv-1").has_value());
      for (const char* text : {"first", "second"}) {
        Message m;
        // The ids m-first and m-second keep the messages apart, as both carry the timestamp 1000.
        // The decoy test later expects both in conv-1.
        m.id = std::string("m-") + text;
        m.conversation_id = "conv-1";
        m.text = text;
        m.timestamp = 1000;
        m.status = "read";
        EXPECT_TRUE(db->save_message(m).has_value());
      }
    }
    auto state = ZolvState::create();
    EXPECT_EQ(call_command(table_, state, "init_persistence"), ok(nullptr));
    // Set through the commands after the database is open, so both PINs reach the key store and a
    // second state can check them.
    EXPECT_EQ(call_command(table_, state, "setup_pin", {{"pin", "2580"}}), ok(nullptr));
    EXPECT_EQ(call_command(table_, state, "setup_duress_pin", {{"duressPin", "1111"}}), ok(nullptr));
    EXPECT_TRUE(snapshot(state->identity_ready));
    EXPECT_EQ(snapshot(state->contacts).size(), 1u);
    return state;
  }

  std::vector<std::string> files_under(const std::filesystem::path& dir) const {
    std::vector<std::string> out;
    std::error_code ec;
    // A folder that does not exist sets ec and yields an empty list, and the increment with ec
    // keeps a file vanishing during the walk from throwing.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != decltype(it)(); it.increment(ec)) {
      if (!it->is_directory()) out.push_back(it->path().string());
    }
    return out;
  }

  // Every file of the folder with its bytes.
  std::map<std::string, std::string> contents(const std::filesystem::path& dir) const {
    std::map<std::string, std::string> out;
    for (const auto& f : files_under(dir)) {
      std::ifstream in(f, std::ios::binary);
      out[f] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
  }

  // The table is const and takes the state with each call, so the decoy test can use it for two
  // states in turn.
  const CommandTable table_ = build_command_table();
};

// Descriptors of this process that point into `dir`.
std::vector<std::string> open_files_under(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can be closed between listing and reading its link; with ec such an entry is
    // skipped instead of throwing.
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    // Linux appends " (deleted)" to the link target of an open file that was removed. The prefix
    // still matches, so a deleted file that is still held open is found too.
    if (!ec && target.string().starts_with(dir.string())) out.push_back(target.string());
  }
  return out;
}

TEST_F(PanicDecoyTest, LockoutTextOnAnInjectedClock) {
  auto state = ZolvState::create();
  test::FakePinClock clock(1'700'000'000'000);
  (*state->pin_auth.try_lock())->clock = &clock;
  // No PIN is set, so each of these counts as a failure, and the fourth starts a lockout of 30
  // seconds.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(call_command(table_, state, "verify_pin", {{"pin", "2580"}}), err("Wrong PIN"));
  // 30 s less 0.5 s leaves 29.5 s, which is shown in whole seconds as 29.
  clock.advance(std::chrono::milliseconds(500));
  EXPECT_EQ(call_command(table_, state, "verify_pin", {{"pin", "2580"}}), err("Locked out. Try again in 29 seconds"));
  // Comparing the text fixes the order of the keys as well. The count is still 4, since the
  // attempt refused during the lockout is not added.
  EXPECT_EQ(call_command(table_, state, "get_lockout_state").dump(),
            R"({"ok":{"failed_attempts":4,"is_locked_out":true,"lockout_remaining_secs":29,"max_attempts_before_wipe":0}})");
}

TEST_F(PanicDecoyTest, PanicDestroysTheFolderAndClearsMemory) {
  auto state = seeded_state();
  ASSERT_TRUE(media_cache::store_file(std::vector<uint8_t>(70000, 7), "jpg").has_value());
  ASSERT_TRUE(media_cache::store_file(std::vector<uint8_t>(10, 1), "txt").has_value());
  {
    // Filled by hand so that the later check has something to see cleared; a default CryptoStats
    // would pass without any clearing. The scope releases the lock before the panic command needs
    // the field.
    auto stats = state->crypto_stats.try_lock();
    (*stats)->messages_encrypted = 5;
  }
  {
    auto u = state->unread_counts.try_lock();
    (**u)["conv-1"] = 2;
  }
  // Proves that the helper sees the open database, so the empty list after the panic means closed
  // files and not a search that finds nothing.
  ASSERT_FALSE(open_files_under(app_dir()).empty());  // the open database

  test::LogCapture log("zolv_desktop_lib::state");
  EXPECT_EQ(call_command(table_, state, "activate_panic_mode"), ok(nullptr));
  EXPECT_FALSE(std::filesystem::exists(app_dir()));  // the media cache's wipe does not make it again
  // Goes further than the check for the folder: a removed file would stay readable through a
  // descriptor left open.
  EXPECT_EQ(open_files_under(app_dir()), std::vector<std::string>{});
  EXPECT_EQ(log.count("[ZOLV] Panic mode executed. All data destroyed."), 1);

  EXPECT_FALSE(snapshot(state->identity_ready));
  EXPECT_FALSE(snapshot(state->identity_info).has_value());
  // Looked at through the lock, because snapshot would have to copy the identity.
  EXPECT_FALSE(state->crypto_identity.try_lock().value()->has_value());
  EXPECT_TRUE(snapshot(state->contacts).empty());
  EXPECT_TRUE(snapshot(state->messages).empty());
  EXPECT_TRUE(snapshot(state->unread_counts).empty());
  EXPECT_EQ(snapshot(state->crypto_stats), CryptoStats{});
  EXPECT_FALSE(state->persistence.try_lock().value()->has_value());
  // What panic mode keeps.
  EXPECT_EQ(snapshot(state->peer_conversations).size(), 1u);
  EXPECT_EQ(keychain_.contains("org.zolv.desktop", "zolv_master_key"), true);
  EXPECT_EQ(call_command(table_, state, "get_identity"), err("No identity generated yet"));
  // The PIN state went with its entries: neither PIN opens from memory, and checking one writes
  // nothing (an attempt record would make the folder again).
  EXPECT_EQ(call_command(table_, state, "is_pin_configured"), ok(false));
  // Two failures stay below the four that start a lockout, so both PINs get the plain "Wrong PIN".
  EXPECT_EQ(call_command(table_, state, "verify_pin", {{"pin", "2580"}}), err("Wrong PIN"));
  EXPECT_EQ(call_command(table_, state, "verify_pin", {{"pin", "1111"}}), err("Wrong PIN"));
  EXPECT_EQ(call_command(table_, state, "should_show_lock"), ok(false));
  EXPECT_FALSE(std::filesystem::exists(app_dir()));

  // Again, and once more without any folder.
  EXPECT_EQ(call_command(table_, state, "activate_panic_mode"), ok(nullptr));
  // Removes whatever the second panic may have left, so the third certainly starts without a
  // folder.
  std::filesystem::remove_all(app_dir());
  EXPECT_EQ(call_command(table_, state, "activate_panic_mode"), ok(nullptr));
  // One line for the first panic and one for each of the two repeats.
  EXPECT_EQ(log.count("[ZOLV] Panic mode executed. All data destroyed."), 3);
}

// A file that cannot be destroyed: the answer says so, and memory is cleared all the same. Root
// ignores permission bits, so the panic runs in a child that dropped to an unprivileged user; the
// child is a fresh run of this test (a forked copy of a threaded process cannot run the pools).
void panic_with_a_stuck_file(const CommandTable& table, const std::shared_ptr<ZolvState>& state,
                             const std::filesystem::path& data_home, const std::filesystem::path& app) {
  test::LogCapture log("zolv_desktop_lib::state");
  const auto stuck = app / "stuck.bin";
  // The temporary stream is flushed and closed at the end of this statement, before the owner or
  // the mode of the file changes.
  std::ofstream(stuck) << "cannot be overwritten";
  // As root, everything except the stuck file is handed to user 65534. The stuck file stays root's
  // with mode 0644, so after the drop it can be read but not overwritten. Without root, mode 0400
  // has the same effect for the owner.
  if (::geteuid() == 0) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(app)) {
      // The negation uses the result, since GCC can warn about an ignored return value even when
      // it is cast to void. The iterator does not yield the folder itself, so that one and its
      // parent are changed separately.
      if (e.path() != stuck) (void)!::chown(e.path().c_str(), 65534, 65534);
    }
    (void)!::chown(app.c_str(), 65534, 65534);
    (void)!::chown(data_home.c_str(), 65534, 65534);
    ::chmod(stuck.c_str(), 0644);
    // The group goes first: once setuid has given up root, the process may no longer change its
    // group. If either call fails, exit code 1 makes the parent's expectation of 0 fail.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      std::fprintf(stderr, "could not drop privileges\n");
      std::_Exit(1);
    }
  } else {
    ::chmod(stuck.c_str(), 0400);
  }
  const json answer = call_command(table, state, "activate_panic_mode");
  // The parent cannot look into the child's memory, so the state is written as one line for it to
  // match. The file system check is made here as well, while the child knows the outcome.
  std::fprintf(stderr, "answer %s; identity %s; contacts %s; database %s; success lines %d\n",
               answer.dump().c_str(), snapshot(state->identity_info).has_value() ? "kept" : "cleared",
               snapshot(state->contacts).empty() ? "cleared" : "kept",
               std::filesystem::exists(app / "zolv.db") ? "kept" : "gone",
               log.count("[ZOLV] Panic mode executed"));
  // _Exit runs no destructors and need not flush streams, so the line is flushed by hand first.
  std::fflush(stderr);
  std::_Exit(0);
}

TEST_F(PanicDecoyTest, AFailedDeletionIsReportedAndMemoryStillCleared) {
  // In this style the child starts the test program again and runs this test up to the statement
  // below. The seeding therefore belongs inside the statement, where only the child performs it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is a regular expression, hence the escaped braces. It expects exactly one failed
  // file, the stuck one, with the database gone and no success line, so one failure neither stops
  // the other deletions nor passes for success.
  EXPECT_EXIT(
      {
        auto state = seeded_state();
        panic_with_a_stuck_file(table_, state, dir_, app_dir());
      },
      ::testing::ExitedWithCode(0),
      "answer \\{\"err\":\"panic delete failed: secure deletion failed: 1 files failed secure deletion\"\\}; "
      "identity cleared; contacts cleared; database gone; success lines 0");
}

TEST_F(PanicDecoyTest, DecoyShowsInventedChatsAndTouchesNoFile) {
  auto state = seeded_state();
  EXPECT_EQ(call_command(table_, state, "is_decoy_active"), ok(false));
  // Must be in place before the activation, which dates the invented messages from the current
  // time. The scope object is declared after the clock and so is destroyed before it.
  zolv_crypto::ManualClock clock(1'700'000'000'000);
  zolv_crypto::ScopedClock scoped(clock);
  test::LogCapture log("zolv_desktop_lib::state");
  EXPECT_EQ(call_command(table_, state, "activate_decoy_vault"), ok(nullptr));
  EXPECT_EQ(log.count("[ZOLV] Vault loaded"), 1);
  // Taken after the activation, so whatever closing the database writes belongs to the starting
  // point. The check that follows keeps two empty maps from passing as equal.
  const auto files = contents(app_dir());  // the database is closed from here on
  ASSERT_FALSE(files.empty());

  EXPECT_EQ(call_command(table_, state, "is_decoy_active"), ok(true));
  const auto contacts = snapshot(state->contacts);
  ASSERT_EQ(contacts.size(), 3u);
  // 32 hex digits are 16 bytes, used for ids; 64 digits are 32 bytes, used for public keys.
  const std::regex hex32("[0-9a-f]{32}"), hex64("[0-9a-f]{64}");
  std::set<std::string> ids;
  const char* names[] = {"Mom", "Work Group", "Alex"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(contacts[i].display_name, names[i]);
    EXPECT_TRUE(std::regex_match(contacts[i].id, hex32));
    EXPECT_TRUE(std::regex_match(contacts[i].conversation_id, hex32));
    EXPECT_TRUE(std::regex_match(contacts[i].public_key_hex, hex64));
    ids.insert(contacts[i].id);
    ids.insert(contacts[i].conversation_id);
  }
  EXPECT_EQ(ids.size(), 6u);

  const auto messages = snapshot(state->messages);
  ASSERT_EQ(messages.size(), 3u);
  // The messages are keyed by conversation id, and at() throws for a missing key, so a contact
  // without its conversation fails the test.
  const auto& mom = messages.at(contacts[0].conversation_id);
  ASSERT_EQ(mom.size(), 3u);
  const std::pair<const char*, uint64_t> expected[] = {{"Hey, are you coming for dinner Sunday?", 3'600'000},
                                                       {"Yes! Want me to bring anything?", 3'540'000},
                                                       {"Just yourself! See you at 6", 3'480'000}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(mom[i].text, expected[i].first);
    // For the last line this is 1'700'000'000'000 - 3'480'000 = 1'699'996'520'000.
    EXPECT_EQ(mom[i].timestamp, 1'700'000'000'000 - expected[i].second);
    EXPECT_EQ(mom[i].is_mine, i == 1);
    EXPECT_EQ(mom[i].status, "read");
    EXPECT_TRUE(std::regex_match(mom[i].id, hex32));
  }
  EXPECT_EQ(messages.at(contacts[1].conversation_id)[0].status, "delivered");
  EXPECT_EQ(messages.at(contacts[2].conversation_id)[1].text, "Yeah crazy ending!");
  // The whole map is compared, so the two conversations without unread messages must be absent,
  // not present with a count of 0.
  EXPECT_EQ(snapshot(state->unread_counts), (std::map<std::string, uint32_t>{{contacts[1].conversation_id, 1}}));
  EXPECT_EQ(call_command(table_, state, "get_identity"), err("No identity generated yet"));
  EXPECT_FALSE(snapshot(state->identity_ready));
  EXPECT_TRUE(snapshot(state->peer_conversations).empty());
  EXPECT_FALSE(state->persistence.try_lock().value()->has_value());

  // Nothing the user can do here writes to the real profile.
  EXPECT_EQ(call_command(table_, state, "init_persistence"), ok(nullptr));
  // init_persistence answers ok during the decoy, yet leaves the database closed, so real contacts
  // cannot replace the invented ones.
  EXPECT_FALSE(state->persistence.try_lock().value()->has_value());
  EXPECT_EQ(call_command(table_, state, "setup_pin", {{"pin", "1357"}}), ok(nullptr));
  EXPECT_EQ(call_command(table_, state, "setup_duress_pin", {{"duressPin", "2580"}}), ok(nullptr));
  EXPECT_EQ(call_command(table_, state, "set_wipe_threshold", {{"maxAttempts", 1}}), ok(nullptr));
  EXPECT_EQ(call_command(table_, state, "activate_decoy_vault"), ok(nullptr));
  // Covers every file at once, after the set-ups, the new threshold and the second activation.
  EXPECT_EQ(contents(app_dir()), files);

  // A second activation finds the decoy shown and changes nothing.
  EXPECT_EQ(snapshot(state->contacts), contacts);
  // The capture has been running since before the first activation, so a count still at 1 shows
  // that the second one loaded nothing.
  EXPECT_EQ(log.count("[ZOLV] Vault loaded"), 1);

  // The next launch finds the real data and the real PINs.
  auto next = ZolvState::create();
  // The first state still exists and shows its decoy, so this also proves that the decoy belongs
  // to one state and not to the process or the disk.
  EXPECT_EQ(call_command(table_, next, "is_decoy_active"), ok(false));
  EXPECT_EQ(call_command(table_, next, "init_persistence"), ok(nullptr));
  const auto real = snapshot(next->contacts);
  ASSERT_EQ(real.size(), 1u);
  EXPECT_EQ(real[0].display_name, "Eve");
  EXPECT_EQ(snapshot(next->messages).at("conv-1").size(), 2u);
  EXPECT_TRUE(call_command(table_, next, "get_identity").contains("ok"));
  // During the decoy 2580 was set as the duress PIN. "correct" here, and not "duress", shows that
  // neither set-up reached the stored verifiers.
  EXPECT_EQ(call_command(table_, next, "verify_pin", {{"pin", "2580"}}), ok("correct"));
  EXPECT_EQ(call_command(table_, next, "verify_pin", {{"pin", "1111"}}), ok("duress"));
  EXPECT_EQ(call_command(table_, next, "get_lockout_state")["ok"]["max_attempts_before_wipe"], 0);
}

}  // namespace
}  // namespace zolv_desktop_lib
