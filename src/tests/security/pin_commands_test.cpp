// The PIN and lock-screen commands through zolv-headless at the fast derivation cost: answers and
// check order, restarts with the real keychain, and the wipe.
#include <fstream>

#include <zolv_crypto/primitives.hpp>
#include <zolv_platform/keychain.hpp>

#include "../state/headless_process.hpp"
#include "../state/state_fixture.hpp"
#include "security_fixture.hpp"
#include "zolv_desktop_lib/keystore.hpp"
#include "zolv_desktop_lib/persistence.hpp"

namespace zolv_desktop_lib {
namespace {

using json = nlohmann::ordered_json;
using test::HeadlessProcess;
using test::KeyringSession;

// Every process here gets this flag; the manual clock test spells it out because it passes more
// arguments beside it.
const std::vector<std::string> kFastKdf = {"--test-kdf"};
// Compared as a whole string, so a change of wording in the command breaks the set-up table below.
const std::string kTooSimple =
    "PIN is too simple. Avoid sequential numbers (123456), repeated digits (111111), or common patterns (000000).";

// Gives each test its own temporary directory and a helper that sends one command to a child
// process. Tests that stay in one process pass true with memory_env(); tests that restart or look
// at stored files pass false with the environment of a KeyringSession rooted in the same
// directory.
class PinCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place; a string literal could
    // not be passed.
    char tmpl[] = "/tmp/zolv-pin-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::map<std::string, std::string> memory_env() const { return {{"XDG_DATA_HOME", (root_ / "data").string()}}; }

  // One call's answer without its id.
  static json answer(HeadlessProcess& p, const std::string& cmd, const json& args = json::object()) {
    // Shared by all processes and tests of the run, so ids keep rising across restarts. The clock
    // messages further down use a fixed id of 900 outside this counter.
    static int id = 0;
    json a = p.call(++id, cmd, args);
    // Without the id, what is left is just the "ok" or "err" member, which can be compared in one
    // go with ok() or err().
    a.erase("id");
    return a;
  }

  std::filesystem::path root_;
};

// Commands that return no value answer with a null, so ok(nullptr) is their plain success.
json ok(const json& v) { return json{{"ok", v}}; }
json err(const std::string& text) { return json{{"err", text}}; }

TEST_F(PinCommands, AnswersOnAFreshProfile) {
  HeadlessProcess p(true, memory_env(), kFastKdf);
  // Nothing set up yet: no lock screen, and every PIN is a counted wrong one.
  EXPECT_EQ(answer(p, "is_pin_configured"), ok(false));
  EXPECT_EQ(answer(p, "should_show_lock"), ok(false));
  EXPECT_EQ(answer(p, "verify_pin", {{"pin", "2580"}}), err("Wrong PIN"));
  // Compared as text, so the order of the keys is checked along with the values. The one failure
  // is the guess made before a PIN existed.
  EXPECT_EQ(answer(p, "get_lockout_state").dump(),
            R"({"ok":{"failed_attempts":1,"is_locked_out":false,"lockout_remaining_secs":0,"max_attempts_before_wipe":0}})");

  // The rows run in order against one process. "123" gets the length error, not the strength one,
  // so length is checked first. "abcd" is refused while "a1b2" passes: letters are allowed but not
  // exempt from the pattern rule. The last row replaces the PIN stored by the row before it.
  const std::pair<const char*, json> setups[] = {
      {"123", err("PIN must be at least 4 digits")},
      {"1234", err(kTooSimple)},
      {"0000", err(kTooSimple)},
      {"9876", err(kTooSimple)},
      {"abcd", err(kTooSimple)},
      {"420420", err(kTooSimple)},
      {"a1b2", ok(nullptr)},
      {"2580", ok(nullptr)},
  };
  for (const auto& [pin, expected] : setups) EXPECT_EQ(answer(p, "setup_pin", {{"pin", pin}}), expected) << pin;

  EXPECT_EQ(answer(p, "is_pin_configured"), ok(true));
  EXPECT_EQ(answer(p, "should_show_lock"), ok(true));
  // This is failure number two: the successful set-ups in between did not clear the count, as the
  // "#2" log line below confirms. The correct PIN that follows does clear it.
  EXPECT_EQ(answer(p, "verify_pin", {{"pin", "a1b2"}}), err("Wrong PIN"));  // replaced by 2580
  EXPECT_EQ(answer(p, "verify_pin", {{"pin", "2580"}}), ok("correct"));
  EXPECT_EQ(answer(p, "should_show_lock"), ok(false));
  EXPECT_EQ(answer(p, "get_lockout_state")["ok"]["failed_attempts"], 0);

  // Duress: length first, no strength rule, never the real PIN.
  EXPECT_EQ(answer(p, "setup_duress_pin", {{"duressPin", "123"}}), err("Duress PIN must be at least 4 digits"));
  EXPECT_EQ(answer(p, "setup_duress_pin", {{"duressPin", "2580"}}), err("Duress PIN cannot be the same as your real PIN"));
  EXPECT_EQ(answer(p, "setup_duress_pin", {{"duressPin", "1111"}}), ok(nullptr));
  EXPECT_EQ(answer(p, "verify_pin", {{"pin", "1111"}}), ok("duress"));
  // The real PIN still works after the duress one, but it does not switch the decoy off again, as
  // the next answer shows.
  EXPECT_EQ(answer(p, "verify_pin", {{"pin", "2580"}}), ok("correct"));
  EXPECT_EQ(answer(p, "is_decoy_active"), ok(true));  // shown before "duress" was answered

  EXPECT_EQ(p.finish(), 0);
  const std::string log = p.stderr_text();
  // One line for "a1b2" and one for "2580"; the refused set-ups add none.
  EXPECT_EQ(test::count_of(log, "[ZOLV] Authentication configured"), 2);
  EXPECT_EQ(test::count_of(log, "[ZOLV] Secondary authentication configured"), 1);
  EXPECT_EQ(test::count_of(log, "[ZOLV] PIN verified"), 3);  // the same line for both PINs
  // The log prints ∞ as the limit while the threshold is 0, which means no wipe.
  EXPECT_EQ(test::count_of(log, "[ZOLV] Wrong PIN attempt #1/∞"), 1);
  EXPECT_EQ(test::count_of(log, "[ZOLV] Wrong PIN attempt #2/∞"), 1);
}

TEST_F(PinCommands, ArgumentsAndLockModes) {
  HeadlessProcess p(true, memory_env(), kFastKdf);
  // The part shared by all argument errors of this command; only the reason after it differs.
  const std::string frame = "invalid args `maxAttempts` for command `set_wipe_threshold`: ";
  EXPECT_EQ(answer(p, "set_wipe_threshold", {{"maxAttempts", -1}}), err(frame + "invalid value: integer, expected u32"));
  EXPECT_EQ(answer(p, "set_wipe_threshold", {{"maxAttempts", 1.5}}), err(frame + "invalid type: floating point, expected u32"));
  // 4294967296 is 2^32, one above the largest u32. The value one lower is accepted below and comes
  // back unchanged, so nothing is clamped or wrapped.
  EXPECT_EQ(answer(p, "set_wipe_threshold", {{"maxAttempts", 4294967296}}),
            err(frame + "invalid value: integer, expected u32"));
  EXPECT_EQ(answer(p, "set_wipe_threshold", json::object()),
            err(frame + "command set_wipe_threshold missing required key maxAttempts"));
  EXPECT_EQ(answer(p, "set_wipe_threshold", {{"maxAttempts", 4294967295u}}), ok(nullptr));
  EXPECT_EQ(answer(p, "get_lockout_state")["ok"]["max_attempts_before_wipe"], 4294967295u);
  // A number is not turned into a string, even when its digits would make a good PIN.
  EXPECT_EQ(answer(p, "setup_pin", {{"pin", 2580}}),
            err("invalid args `pin` for command `setup_pin`: invalid type: integer, expected a string"));

  EXPECT_EQ(answer(p, "setup_pin", {{"pin", "2580"}}), ok(nullptr));
  // Mode names are case sensitive, and a refused name leaves the current mode in place.
  EXPECT_EQ(answer(p, "set_lock_mode", {{"mode", "After_Idle"}}), err("Unknown lock mode: After_Idle"));
  EXPECT_EQ(answer(p, "should_show_lock"), ok(true));  // still every launch
  EXPECT_EQ(answer(p, "set_lock_mode", {{"mode", "never"}}), ok(nullptr));
  EXPECT_EQ(answer(p, "should_show_lock"), ok(false));
  EXPECT_EQ(answer(p, "set_lock_mode", {{"mode", "after_idle"}}), ok(nullptr));  // 5 minutes
  EXPECT_EQ(answer(p, "should_show_lock"), ok(true));  // nothing verified yet
  EXPECT_EQ(answer(p, "verify_pin", {{"pin", "2580"}}), ok("correct"));
  EXPECT_EQ(answer(p, "should_show_lock"), ok(false));
  // With the PIN already verified in this process, going back to every_launch does not bring the
  // lock screen up again.
  EXPECT_EQ(answer(p, "set_lock_mode", {{"mode", "every_launch"}, {"idleMinutes", 0}}), ok(nullptr));
  EXPECT_EQ(answer(p, "should_show_lock"), ok(false));
  EXPECT_EQ(p.finish(), 0);
}

// The driver's clock runs the lockout and the idle lock.
TEST_F(PinCommands, LockoutAndIdleLockOnTheManualClock) {
  const int64_t t0 = 1'700'000'000'000;
  HeadlessProcess p(true, memory_env(), {"--test-kdf", "--manual-clock", std::to_string(t0)});
  // Clock messages carry no command, so they bypass answer(). Waiting for the reply makes sure the
  // new time is in force before the next command is sent.
  const auto set_clock = [&](int64_t ms) {
    p.send_raw(json{{"id", 900}, {"clock_ms", ms}}.dump());
    EXPECT_EQ(p.answers(1)[900], json::parse(R"({"id":900,"ok":null})"));
  };
  EXPECT_EQ(answer(p, "setup_pin", {{"pin", "2580"}}), ok(nullptr));
  EXPECT_EQ(answer(p, "set_lock_mode", {{"mode", "after_idle"}}), ok(nullptr));
  EXPECT_EQ(answer(p, "verify_pin", {{"pin", "2580"}}), ok("correct"));
  // The idle time counts from the verification at t0. Exactly 5 minutes (300,000 ms) is still
  // unlocked; one millisecond more locks.
  set_clock(t0 + 300'000);
  EXPECT_EQ(answer(p, "should_show_lock"), ok(false));
  set_clock(t0 + 300'001);
  EXPECT_EQ(answer(p, "should_show_lock"), ok(true));

  // The fourth failure in a row starts a 30 second lockout, here running from t0 + 300,001 to t0 +
  // 330,001.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answer(p, "verify_pin", {{"pin", "0001"}}), err("Wrong PIN"));
  // 500 ms into the lockout 29,500 ms are left, reported as 29 because the seconds are rounded
  // down.
  set_clock(t0 + 300'501);
  // During a lockout even the right PIN is refused, and the try is not counted: the state below
  // still says 4.
  EXPECT_EQ(answer(p, "verify_pin", {{"pin", "2580"}}), err("Locked out. Try again in 29 seconds"));
  EXPECT_EQ(answer(p, "get_lockout_state").dump(),
            R"({"ok":{"failed_attempts":4,"is_locked_out":true,"lockout_remaining_secs":29,"max_attempts_before_wipe":0}})");
  // Exactly 30,000 ms after the fourth failure the lockout is over; the end itself no longer
  // counts as locked.
  set_clock(t0 + 330'001);
  EXPECT_EQ(answer(p, "verify_pin", {{"pin", "2580"}}), ok("correct"));
  EXPECT_EQ(p.finish(), 0);
}

// No PIN, in any form, reaches the log; the argument errors never show the value either.
TEST_F(PinCommands, NoLogLineHoldsAPin) {
  auto env = memory_env();
  env["ZOLV_LOG"] = "trace";
  HeadlessProcess p(true, env, kFastKdf);
  // Mixed letters and digits, so a match in the log can hardly be chance. They serve as the real
  // PIN, the duress PIN and a wrong one; the wrong one is also sent inside an array to provoke an
  // argument error.
  const char* pins[] = {"q7w3z9", "k2j8x4", "m5n1b6"};
  EXPECT_EQ(answer(p, "setup_pin", {{"pin", pins[0]}}), ok(nullptr));
  EXPECT_EQ(answer(p, "setup_duress_pin", {{"duressPin", pins[1]}}), ok(nullptr));
  (void)answer(p, "verify_pin", {{"pin", pins[0]}});
  (void)answer(p, "verify_pin", {{"pin", pins[1]}});
  (void)answer(p, "verify_pin", {{"pin", pins[2]}});
  (void)answer(p, "verify_pin", {{"pin", json::array({pins[2]})}});
  EXPECT_EQ(p.finish(), 0);
  const std::string log = p.stderr_text();
  // Guards the search below, which would also pass on an empty log.
  EXPECT_NE(log.find("[ZOLV] PIN verified"), std::string::npos);
  for (const char* pin : pins) EXPECT_EQ(log.find(pin), std::string::npos) << pin;
}

// With the real keychain: the PIN, the count and the threshold outlive the process.
TEST_F(PinCommands, RestartsKeepThePinTheCountAndTheThreshold) {
  // Outlives the processes started in the blocks below, which all share its keychain and data
  // directory.
  KeyringSession keyring(root_);
  {
    HeadlessProcess first(false, keyring.env(), kFastKdf);
    EXPECT_EQ(answer(first, "setup_pin", {{"pin", "2580"}}), ok(nullptr));
    EXPECT_EQ(first.finish(), 0);
  }
  {
    HeadlessProcess second(false, keyring.env(), kFastKdf);
    EXPECT_EQ(answer(second, "is_pin_configured"), ok(true));
    EXPECT_EQ(answer(second, "should_show_lock"), ok(true));
    EXPECT_EQ(answer(second, "verify_pin", {{"pin", "2580"}}), ok("correct"));
    // Three failures stay one short of the lockout, so the next process can show that its first
    // wrong guess is number four.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(answer(second, "verify_pin", {{"pin", "0001"}}), err("Wrong PIN"));
    EXPECT_EQ(second.finish(), 0);
  }
  {
    HeadlessProcess third(false, keyring.env(), kFastKdf);
    EXPECT_EQ(answer(third, "get_lockout_state")["ok"]["failed_attempts"], 3);
    EXPECT_EQ(answer(third, "verify_pin", {{"pin", "0001"}}), err("Wrong PIN"));
    const json state = answer(third, "get_lockout_state")["ok"];
    EXPECT_EQ(state["failed_attempts"], 4);
    EXPECT_EQ(state["is_locked_out"], true);
    const auto locked = answer(third, "verify_pin", {{"pin", "2580"}});
    ASSERT_TRUE(locked.contains("err")) << locked.dump();
    // This test runs on the real clock, so the number of seconds left is not fixed and just the
    // start of the text is compared.
    EXPECT_TRUE(locked["err"].get<std::string>().starts_with("Locked out. Try again in ")) << locked.dump();
    // The count is already 4, above the new threshold of 3. Setting it does not wipe by itself;
    // the next process still finds the threshold stored.
    EXPECT_EQ(answer(third, "set_wipe_threshold", {{"maxAttempts", 3}}), ok(nullptr));
    EXPECT_EQ(third.finish(), 0);
  }
  {
    HeadlessProcess fourth(false, keyring.env(), kFastKdf);
    EXPECT_EQ(answer(fourth, "get_lockout_state")["ok"]["max_attempts_before_wipe"], 3);
    EXPECT_EQ(fourth.finish(), 0);
  }
}

TEST_F(PinCommands, ThresholdSetBeforeARestartStillWipes) {
  KeyringSession keyring(root_);
  {
    HeadlessProcess first(false, keyring.env(), kFastKdf);
    // Run before the wipe so that there is a profile to destroy. The second process never makes
    // this call, yet its wipe must remove the database too.
    EXPECT_EQ(answer(first, "init_persistence"), ok(nullptr));
    EXPECT_EQ(answer(first, "setup_pin", {{"pin", "2580"}}), ok(nullptr));
    EXPECT_EQ(answer(first, "set_wipe_threshold", {{"maxAttempts", 3}}), ok(nullptr));
    EXPECT_EQ(first.finish(), 0);
  }
  HeadlessProcess second(false, keyring.env(), kFastKdf);
  EXPECT_EQ(answer(second, "verify_pin", {{"pin", "0001"}}), err("Wrong PIN"));
  EXPECT_EQ(answer(second, "verify_pin", {{"pin", "0002"}}), err("Wrong PIN"));
  // The third failure reaches the threshold of 3 before the lockout at four failures could step
  // in.
  EXPECT_EQ(answer(second, "verify_pin", {{"pin", "0003"}}), err("Device wiped due to too many failed attempts"));
  EXPECT_EQ(second.finish(), 0);
  EXPECT_FALSE(std::filesystem::exists(keyring.data_home() / "org.zolv.desktop" / "zolv.db"));
}

TEST_F(PinCommands, UnreadableAndUnwritableStorage) {
  KeyringSession keyring(root_);
  {
    HeadlessProcess first(false, keyring.env(), kFastKdf);
    EXPECT_EQ(answer(first, "setup_pin", {{"pin", "2580"}}), ok(nullptr));
    EXPECT_EQ(first.finish(), 0);
  }
  const auto verifier = keyring.data_home() / "org.zolv.desktop" / "keystore" / "zolv_pin_key_hash";
  std::string bytes;
  {
    std::ifstream f(verifier, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(f), {});
  }
  // Flips a single bit and keeps the length, so the failure comes from decryption and not from a
  // missing or shortened file.
  bytes[20] ^= 0x40;
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // next process starts.
  std::ofstream(verifier, std::ios::binary | std::ios::trunc) << bytes;
  {
    HeadlessProcess second(false, keyring.env(), kFastKdf);
    // A verifier that cannot be read still counts as a configured PIN. Otherwise damaging the file
    // would remove the lock screen.
    EXPECT_EQ(answer(second, "is_pin_configured"), ok(true));
    EXPECT_EQ(answer(second, "should_show_lock"), ok(true));
    const auto v = answer(second, "verify_pin", {{"pin", "2580"}});
    ASSERT_TRUE(v.contains("err")) << v.dump();
    EXPECT_TRUE(v["err"].get<std::string>().starts_with("PIN storage unavailable: AES decrypt: ")) << v.dump();
    // Set-up fails with the very same error, so a new PIN cannot replace a verifier that cannot be
    // read.
    EXPECT_EQ(answer(second, "setup_pin", {{"pin", "1357"}}), v);
    // A storage error is not a wrong guess and does not move the count toward a lockout or wipe.
    EXPECT_EQ(answer(second, "get_lockout_state")["ok"]["failed_attempts"], 0);
    EXPECT_EQ(second.finish(), 0);
  }

  // A profile on a machine without a keychain: nothing can be stored, and the set-up says so.
  auto env = keyring.env();
  // Names a socket that does not exist, so connecting to the keychain fails.
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root_ / "no-bus").string();
  env["XDG_DATA_HOME"] = (root_ / "other").string();
  HeadlessProcess third(false, env, kFastKdf);
  const auto refused = answer(third, "setup_pin", {{"pin", "2580"}});
  ASSERT_TRUE(refused.contains("err")) << refused.dump();
  EXPECT_TRUE(refused["err"].get<std::string>().starts_with("PIN storage failed: System keychain retrieve failed: "))
      << refused.dump();
  EXPECT_EQ(answer(third, "is_pin_configured"), ok(false));
  EXPECT_EQ(third.finish(), 0);
  // The refusal must come before a new salt is reported, or the failed set-up would have gone
  // halfway.
  EXPECT_EQ(third.stderr_text().find("Generated new salt"), std::string::npos);
}

// The wipe: the count is stored before each answer, the wiping answer writes nothing after the
// wipe, the folder holds no file afterwards and the keychain item stays.
TEST_F(PinCommands, WipeAfterTheThreshold) {
  KeyringSession keyring(root_);
  const auto app_dir = keyring.data_home() / "org.zolv.desktop";
  {
    HeadlessProcess first(false, keyring.env(), kFastKdf);
    EXPECT_EQ(answer(first, "init_persistence"), ok(nullptr));
    EXPECT_EQ(first.finish(), 0);
  }
  // An identity, stored as a generated one would be.
  keystore::testing::reset_master_key_cache();
  test::seed_identity();

  HeadlessProcess p(false, keyring.env(), kFastKdf);
  EXPECT_EQ(answer(p, "init_persistence"), ok(nullptr));
  EXPECT_TRUE(answer(p, "get_identity").contains("ok"));
  EXPECT_EQ(answer(p, "set_wipe_threshold", {{"maxAttempts", 2}}), ok(nullptr));
  EXPECT_EQ(answer(p, "verify_pin", {{"pin", "0001"}}), err("Wrong PIN"));
  // Written before that answer came.
  keystore::testing::reset_master_key_cache();
  // Read from the test process while the child is still running, which shows that the record does
  // not wait for a clean exit.
  const auto stored = keystore::retrieve_key(pin_auth::kAttemptsEntry);
  ASSERT_TRUE(stored.has_value()) << stored.error();
  const auto record = pin_auth::decode_attempts(stored->span());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->failed_attempts, 1u);
  EXPECT_EQ(record->max_attempts_before_wipe, 2u);

  EXPECT_EQ(answer(p, "verify_pin", {{"pin", "0002"}}), err("Device wiped due to too many failed attempts"));
  EXPECT_FALSE(std::filesystem::exists(app_dir));
  // The process keeps running after the wipe, so the identity it had loaded must be gone from
  // memory as well as from disk.
  EXPECT_EQ(answer(p, "get_identity"), err("No identity generated yet"));
  // The PIN state went with the rest; a guess now neither counts toward a wipe nor writes.
  EXPECT_EQ(answer(p, "get_lockout_state")["ok"]["failed_attempts"], 0);
  EXPECT_EQ(answer(p, "verify_pin", {{"pin", "0003"}}), err("Wrong PIN"));
  // The guess just made must not create the folder again.
  EXPECT_FALSE(std::filesystem::exists(app_dir));
  EXPECT_EQ(p.finish(), 0);
  const std::string log = p.stderr_text();
  EXPECT_EQ(test::count_of(log, "[ZOLV] Auto-wipe triggered after 2 failed attempts"), 1);
  EXPECT_EQ(test::count_of(log, "[ZOLV] Auto-wipe triggered by PIN lockout"), 1);
  EXPECT_EQ(test::count_of(log, "[ZOLV] Panic mode executed. All data destroyed."), 1);

  zolv_platform::SecretServiceKeychain keychain;
  // The result has two layers: the outer one reports a failed read, the inner one an item that is
  // not there. Both are checked, since a read that finds nothing can still succeed.
  const auto item = keychain.read("org.zolv.desktop", std::string(keystore::kMasterKeyAccount));
  ASSERT_TRUE(item.has_value()) << item.error().text;
  EXPECT_TRUE(item->has_value());
}

}  // namespace
}  // namespace zolv_desktop_lib
