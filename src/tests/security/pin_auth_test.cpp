// The PIN state on an injected clock and the fast derivation cost: the lockout table, the idle
// lock, equal work for every kind of PIN, failures that change nothing, and the derivation
// checked against Debian's argon2 and b3sum programs.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

#include <zolv_crypto/hex.hpp>

#include "../state/state_fixture.hpp"
#include "security_fixture.hpp"
#include "zolv_desktop_lib/keystore.hpp"
#include "zolv_desktop_lib/pin_auth.hpp"

namespace zolv_desktop_lib {
namespace {

using pin_auth::PinText;
using test::FakePinClock;
using test::pin;

class PinAuthTest : public test::DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    pin_auth::set_kdf_params(pin_auth::kTestKdf);
  }
  void TearDown() override {
    pin_auth::set_kdf_params(pin_auth::kProductionKdf);
    DataFolderTest::TearDown();
  }
  PinAuth fresh() {
    PinAuth p = PinAuth::create();
    p.clock = &clock_;
    return p;
  }
  std::string entry_file(std::string_view name) const {
    std::ifstream f(*keystore::keystore_file_path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  FakePinClock clock_{1'700'000'000'000};
};

PinResult::Kind kind_of(const std::expected<PinResult, std::string>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? r->kind : PinResult::Kind::WrongPin;
}

TEST(PinRules, WeakPins) {
  for (const char* weak : {"", "5", "1111", "00000000", "1234", "4321", "2345", "3456789", "98765", "abcd", "12345678",
                           "123123", "420420", "112233", "696969", "987654321", "0000"}) {
    EXPECT_TRUE(pin_auth::is_weak_pin(weak)) << weak;
  }
  for (const char* fine : {"1357", "2580", "1122", "a1b2", "1243", "123", "9870", "4201"}) {
    EXPECT_FALSE(pin_auth::is_weak_pin(fine)) << fine;
  }
}

TEST(PinRules, LockoutTable) {
  const uint64_t expected[] = {0, 0, 0, 0, 30, 300, 900, 900, 1800, 1800, 3600, 3600, 3600};
  for (uint32_t n = 0; n < std::size(expected); ++n) EXPECT_EQ(pin_auth::lockout_secs(n), expected[n]) << n;
  EXPECT_EQ(pin_auth::lockout_secs(UINT32_MAX), 3600u);
}

TEST(PinRules, AttemptRecordRoundTrip) {
  const pin_auth::AttemptRecord records[] = {{}, {3, 0, 1'700'000'000'123}, {UINT32_MAX, 7, std::nullopt}, {1, 2, 0}};
  for (const auto& r : records) {
    const auto bytes = pin_auth::encode_attempts(r);
    ASSERT_EQ(bytes.size(), pin_auth::kAttemptRecordSize);
    EXPECT_EQ(pin_auth::decode_attempts(bytes), r);
  }
  auto bad = pin_auth::encode_attempts({});
  bad[8] = 2;
  EXPECT_FALSE(pin_auth::decode_attempts(bad).has_value());
  bad.pop_back();
  EXPECT_FALSE(pin_auth::decode_attempts(bad).has_value());
}

// What Debian's argon2 program prints for `pin` (raw hex), at the fast cost.
std::string argon2_program(const std::string& pin, const std::string& salt) {
  const std::string cmd = "printf %s '" + pin + "' | argon2 '" + salt + "' -id -t 1 -k 64 -p 2 -l 32 -r 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "popen failed";
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string b3sum_program(const std::filesystem::path& file) {
  FILE* p = ::popen(("b3sum --no-names '" + file.string() + "' 2>&1").c_str(), "r");
  if (p == nullptr) return "popen failed";
  char buf[256] = {};
  std::string out = std::fgets(buf, sizeof buf, p) != nullptr ? buf : "";
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(PinAuthTest, FastCostMatchesTheArgon2AndB3sumPrograms) {
  const std::string salt_text = "0123456789abcdef";
  pin_auth::Salt salt{};
  std::copy(salt_text.begin(), salt_text.end(), salt.begin());
  for (const std::string p : {"2580", "a1b2", "98765432", "\xc3\xa9t\xc3\xa9"}) {
    SCOPED_TRACE(p);
    const auto key = pin_auth::derive_key(pin(p).span(), salt, pin_auth::kTestKdf);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(zolv_crypto::hex_encode(key->span()), argon2_program(p, salt_text));
    const auto raw = dir_ / "key.bin";
    std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(key->data()), 32);
    EXPECT_EQ(zolv_crypto::hex_encode(pin_auth::verifier_of(*key).span()), b3sum_program(raw));
  }
}

TEST_F(PinAuthTest, LockoutsGrowWithTheCount) {
  PinAuth p = fresh();
  ASSERT_TRUE(p.setup_pin(pin("2580"), false).has_value());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kind_of(p.verify_pin(pin("0001"))), PinResult::Kind::WrongPin);
  EXPECT_EQ(p.lockout_state().lockout_remaining_secs, 0u);

  const uint64_t expected[] = {30, 300, 900, 900, 1800, 1800, 3600, 3600};  // after wrong PINs 4 to 11
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i + 4);
    EXPECT_EQ(kind_of(p.verify_pin(pin("0001"))), PinResult::Kind::WrongPin);
    const LockoutState s = p.lockout_state();
    EXPECT_EQ(s.failed_attempts, i + 4);
    EXPECT_TRUE(s.is_locked_out);
    EXPECT_EQ(s.lockout_remaining_secs, expected[i]);

    // During the lockout even the right PIN is refused, without a derivation or a count.
    const uint64_t before = pin_auth::derivation_count();
    clock_.advance(std::chrono::milliseconds(expected[i] * 1000 - 1));
    auto locked = p.verify_pin(pin("2580"));
    ASSERT_EQ(kind_of(locked), PinResult::Kind::LockedOut);
    EXPECT_EQ(locked->remaining_secs, 0u);  // the last fraction of a second
    EXPECT_FALSE(p.lockout_state().is_locked_out);
    EXPECT_EQ(pin_auth::derivation_count(), before);
    EXPECT_EQ(p.failed_attempts, i + 4);
    clock_.advance(std::chrono::milliseconds(1));
  }
  // The first attempt after a lockout is judged normally, and a success clears the count.
  EXPECT_EQ(kind_of(p.verify_pin(pin("2580"))), PinResult::Kind::Success);
  EXPECT_EQ(p.lockout_state().failed_attempts, 0u);
}

TEST_F(PinAuthTest, HalfASecondAfterTheFourthWrongPin) {
  PinAuth p = fresh();
  for (int i = 0; i < 4; ++i) (void)p.verify_pin(pin("0001"));
  clock_.advance(std::chrono::milliseconds(500));
  auto r = p.verify_pin(pin("0001"));
  ASSERT_EQ(kind_of(r), PinResult::Kind::LockedOut);
  EXPECT_EQ(r->remaining_secs, 29u);
  const LockoutState s = p.lockout_state();
  EXPECT_EQ(s.failed_attempts, 4u);
  EXPECT_TRUE(s.is_locked_out);
  EXPECT_EQ(s.lockout_remaining_secs, 29u);

  // A clock set back before the failure counts as no time elapsed.
  clock_.advance(std::chrono::hours(-2));
  EXPECT_EQ(p.lockout_state().lockout_remaining_secs, 30u);
}

TEST_F(PinAuthTest, AfterIdleLocksOnlyPastTheIdleTime) {
  PinAuth p = fresh();
  p.lock_mode = LockMode{LockMode::Kind::AfterIdle, 5};
  EXPECT_FALSE(p.should_show_lock());  // no PIN yet
  ASSERT_TRUE(p.setup_pin(pin("2580"), false).has_value());
  EXPECT_TRUE(p.should_show_lock());  // nothing verified since launch
  ASSERT_EQ(kind_of(p.verify_pin(pin("2580"))), PinResult::Kind::Success);
  EXPECT_FALSE(p.should_show_lock());
  clock_.advance(std::chrono::seconds(300));
  EXPECT_FALSE(p.should_show_lock());
  clock_.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(p.should_show_lock());

  p.lock_mode = LockMode{LockMode::Kind::EveryLaunch, 0};
  EXPECT_FALSE(p.should_show_lock());
  p.lock_mode = LockMode{LockMode::Kind::Never, 0};
  EXPECT_FALSE(p.should_show_lock());
}

TEST_F(PinAuthTest, EveryKindOfPinCostsTheSameDerivations) {
  PinAuth p = fresh();
  ASSERT_TRUE(p.setup_pin(pin("2580"), false).has_value());
  ASSERT_TRUE(p.setup_duress_pin(pin("1111"), false).has_value());
  struct Case {
    const char* pin;
    PinResult::Kind kind;
  } cases[] = {{"2580", PinResult::Kind::Success}, {"1111", PinResult::Kind::Duress}, {"7777", PinResult::Kind::WrongPin}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin);
    const uint64_t before = pin_auth::derivation_count();
    auto r = p.verify_pin(pin(c.pin));
    EXPECT_EQ(kind_of(r), c.kind);
    EXPECT_EQ(pin_auth::derivation_count() - before, 2u);
    EXPECT_EQ(r->key.has_value(), c.kind != PinResult::Kind::WrongPin);
  }
  // The key handed back is the one derived from the PIN that matched.
  auto duress = p.verify_pin(pin("1111"));
  ASSERT_EQ(kind_of(duress), PinResult::Kind::Duress);
  EXPECT_TRUE(pin_auth::verifier_of(*duress->key) == *p.duress_key_hash);
}

TEST_F(PinAuthTest, DuressPinRules) {
  PinAuth p = fresh();
  ASSERT_TRUE(p.setup_pin(pin("2580"), false).has_value());
  ASSERT_TRUE(p.setup_duress_pin(pin("1111"), false).has_value());
  EXPECT_EQ(p.setup_duress_pin(pin("2580"), false).error(), "Duress PIN cannot be the same as your real PIN");
  EXPECT_EQ(kind_of(p.verify_pin(pin("1111"))), PinResult::Kind::Duress);  // the earlier one stays
  // The real PIN may take the duress PIN's value; the real PIN wins.
  ASSERT_TRUE(p.setup_pin(pin("1111"), false).has_value());
  EXPECT_EQ(kind_of(p.verify_pin(pin("1111"))), PinResult::Kind::Success);
}

TEST_F(PinAuthTest, WipeThresholdAndItsCount) {
  PinAuth p = fresh();
  ASSERT_TRUE(p.set_wipe_threshold(3, false).has_value());
  EXPECT_EQ(kind_of(p.verify_pin(pin("0001"))), PinResult::Kind::WrongPin);
  EXPECT_EQ(kind_of(p.verify_pin(pin("0001"))), PinResult::Kind::WrongPin);
  EXPECT_EQ(kind_of(p.verify_pin(pin("0001"))), PinResult::Kind::WipeTriggered);
  EXPECT_EQ(p.failed_attempts, 3u);  // not reset by the wipe
  clock_.advance(std::chrono::seconds(1));
  EXPECT_EQ(kind_of(p.verify_pin(pin("0001"))), PinResult::Kind::WipeTriggered);
}

TEST_F(PinAuthTest, AttemptsAndThresholdOutliveTheProcess) {
  {
    PinAuth p = fresh();
    ASSERT_TRUE(p.setup_pin(pin("2580"), false).has_value());
    ASSERT_TRUE(p.set_wipe_threshold(9, false).has_value());
    for (int i = 0; i < 4; ++i) (void)p.verify_pin(pin("0001"));
  }
  clock_.advance(std::chrono::seconds(10));
  PinAuth again = fresh();
  EXPECT_EQ(again.failed_attempts, 4u);
  EXPECT_EQ(again.max_attempts_before_wipe, 9u);
  auto r = again.verify_pin(pin("2580"));
  ASSERT_EQ(kind_of(r), PinResult::Kind::LockedOut);
  EXPECT_EQ(r->remaining_secs, 20u);
  EXPECT_EQ(again.lock_mode, LockMode{});  // the mode is not kept
}

// An unlock that changes nothing in the attempt record leaves its entry as it is (no write on the
// way to the next screen); every change is still written.
TEST_F(PinAuthTest, TheAttemptRecordIsWrittenOnlyWhenItChanges) {
  const auto inode = [] {
    struct stat st{};
    return ::stat(keystore::keystore_file_path(pin_auth::kAttemptsEntry)->c_str(), &st) == 0 ? st.st_ino : 0;
  };
  PinAuth p = fresh();
  ASSERT_TRUE(p.setup_pin(pin("2580"), false).has_value());
  EXPECT_EQ(kind_of(p.verify_pin(pin("2580"))), PinResult::Kind::Success);
  const auto first = inode();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(kind_of(p.verify_pin(pin("2580"))), PinResult::Kind::Success);
  EXPECT_EQ(inode(), first);
  {
    PinAuth again = fresh();  // a later start reads the record and has nothing new to write
    EXPECT_EQ(kind_of(again.verify_pin(pin("2580"))), PinResult::Kind::Success);
    EXPECT_EQ(inode(), first);
  }
  EXPECT_EQ(kind_of(p.verify_pin(pin("0001"))), PinResult::Kind::WrongPin);
  EXPECT_EQ(fresh().failed_attempts, 1u);
  EXPECT_EQ(kind_of(p.verify_pin(pin("2580"))), PinResult::Kind::Success);
  EXPECT_EQ(fresh().failed_attempts, 0u);
  ASSERT_TRUE(p.set_wipe_threshold(7, false).has_value());
  EXPECT_EQ(fresh().max_attempts_before_wipe, 7u);
}

TEST_F(PinAuthTest, AFailedDerivationYieldsNothingAndCountsNothing) {
  PinAuth p = fresh();
  ASSERT_TRUE(p.setup_pin(pin("2580"), false).has_value());
  (void)p.verify_pin(pin("0001"));
  const std::string attempts_before = entry_file(pin_auth::kAttemptsEntry);
  const std::string verifier_before = entry_file(pin_auth::kPinKeyHashEntry);
  {
    pin_auth::testing::ScopedFailingDerivation failing;
    const std::string text = "PIN derivation failed: Memory allocation error";
    EXPECT_EQ(p.verify_pin(pin("0001")).error(), text);
    EXPECT_EQ(p.verify_pin(pin("2580")).error(), text);
    EXPECT_EQ(p.setup_pin(pin("1357"), false).error(), text);
    EXPECT_EQ(p.setup_duress_pin(pin("1357"), false).error(), text);
  }
  EXPECT_EQ(p.failed_attempts, 1u);
  EXPECT_FALSE(p.has_duress());
  EXPECT_EQ(entry_file(pin_auth::kAttemptsEntry), attempts_before);
  EXPECT_EQ(entry_file(pin_auth::kPinKeyHashEntry), verifier_before);
  EXPECT_EQ(kind_of(p.verify_pin(pin("2580"))), PinResult::Kind::Success);
}

TEST(PinRules, VerifierEntriesRecordTheirCost) {
  const pin_auth::Verifier v(std::span<const uint8_t, 32>(std::vector<uint8_t>(32, 0x5a).data(), 32));
  struct Case {
    pin_auth::KdfParams cost;
    std::size_t size;
  } cases[] = {{pin_auth::kProductionKdf, 32}, {pin_auth::kTestKdf, 44}, {{1024, 3, 1}, 44}};
  for (const auto& c : cases) {
    const auto bytes = pin_auth::encode_verifier(v, c.cost);
    EXPECT_EQ(bytes.size(), c.size);
    const auto back = pin_auth::decode_verifier(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->verifier, v);
    EXPECT_EQ(back->cost, c.cost);
  }
  // The cost is big-endian after the verifier; a verifier stored alone was made at the
  // production cost (every verifier written before the cost was recorded).
  const auto test_cost = pin_auth::encode_verifier(v, pin_auth::kTestKdf);
  EXPECT_EQ(std::vector<uint8_t>(test_cost.begin() + 32, test_cost.end()),
            (std::vector<uint8_t>{0, 0, 0, 64, 0, 0, 0, 1, 0, 0, 0, 2}));
  EXPECT_EQ(pin_auth::decode_verifier(std::vector<uint8_t>(32, 1))->cost, pin_auth::kProductionKdf);
  for (std::size_t size : {0, 31, 33, 43, 45}) {
    EXPECT_FALSE(pin_auth::decode_verifier(std::vector<uint8_t>(size, 1)).has_value()) << size;
  }
}

// Verifiers made at the fast cost, then a run at the normal cost: the right PIN and a wrong one
// both answer an error, and nothing is counted, so no lockout and no wipe can follow.
TEST_F(PinAuthTest, AVerifierMadeAtAnotherCostIsAnErrorNeverAFailedAttempt) {
  struct Case {
    const char* name;
    bool duress_only;
  } cases[] = {{"PIN verifier", false}, {"duress verifier", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pin_auth::set_kdf_params(pin_auth::kTestKdf);
    {
      PinAuth p = fresh();
      if (c.duress_only) {
        ASSERT_TRUE(p.setup_duress_pin(pin("1357"), false).has_value());
      } else {
        ASSERT_TRUE(p.setup_pin(pin("2580"), false).has_value());
      }
      ASSERT_TRUE(p.set_wipe_threshold(1, false).has_value());
    }
    const std::string attempts_before = entry_file(pin_auth::kAttemptsEntry);
    pin_auth::set_kdf_params(pin_auth::kProductionKdf);
    PinAuth p = fresh();
    const uint64_t derivations = pin_auth::derivation_count();
    const std::string entry(c.duress_only ? pin_auth::kDuressKeyHashEntry : pin_auth::kPinKeyHashEntry);
    const std::string text = "PIN storage unavailable: " + entry + " was made with another key-derivation cost";
    for (const char* typed : {"2580", "1357", "0001"}) {
      auto r = p.verify_pin(pin(typed));
      ASSERT_FALSE(r.has_value()) << typed;
      EXPECT_EQ(r.error(), text);
    }
    EXPECT_EQ(p.failed_attempts, 0u);
    EXPECT_EQ(entry_file(pin_auth::kAttemptsEntry), attempts_before);
    EXPECT_EQ(pin_auth::derivation_count(), derivations);  // refused before any derivation

    // Back at the cost it was made with, the same entries verify.
    pin_auth::set_kdf_params(pin_auth::kTestKdf);
    PinAuth same = fresh();
    EXPECT_EQ(kind_of(same.verify_pin(pin(c.duress_only ? "1357" : "2580"))),
              c.duress_only ? PinResult::Kind::Duress : PinResult::Kind::Success);
    for (const auto name : {pin_auth::kPinKeyHashEntry, pin_auth::kDuressKeyHashEntry, pin_auth::kAttemptsEntry}) {
      ASSERT_TRUE(keystore::remove_entry(name).has_value());
    }
  }
}

// An entry that exists but cannot be read closes the state; every call reads again, so the state
// opens once the entry reads.
TEST_F(PinAuthTest, UnreadableEntriesFailClosedUntilTheyRead) {
  {
    PinAuth p = fresh();
    ASSERT_TRUE(p.setup_pin(pin("2580"), false).has_value());
    (void)p.verify_pin(pin("0001"));
  }
  for (const auto entry : {pin_auth::kPinKeyHashEntry, pin_auth::kPinSaltEntry, pin_auth::kAttemptsEntry}) {
    SCOPED_TRACE(entry);
    const auto path = *keystore::keystore_file_path(entry);
    const std::string good = entry_file(entry);
    std::string bad = good;
    bad[14] ^= 0x01;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;

    PinAuth p = fresh();
    ASSERT_TRUE(p.storage_error.has_value());
    EXPECT_TRUE(p.storage_error->starts_with("PIN storage unavailable: AES decrypt: ")) << *p.storage_error;
    EXPECT_TRUE(p.is_pin_configured());
    EXPECT_TRUE(p.should_show_lock());
    EXPECT_EQ(p.verify_pin(pin("0001")).error(), *p.storage_error);
    EXPECT_EQ(p.setup_pin(pin("1357"), false).error(), *p.storage_error);
    EXPECT_EQ(p.setup_duress_pin(pin("1357"), false).error(), *p.storage_error);
    EXPECT_EQ(p.set_wipe_threshold(2, false).error(), *p.storage_error);
    EXPECT_EQ(entry_file(entry), bad);  // nothing replaced, nothing counted

    std::ofstream(path, std::ios::binary | std::ios::trunc) << good;
    ASSERT_EQ(kind_of(p.verify_pin(pin("0001"))), PinResult::Kind::WrongPin);
    EXPECT_EQ(p.failed_attempts, 2u);
    EXPECT_FALSE(p.storage_error.has_value());
    ASSERT_EQ(kind_of(p.verify_pin(pin("2580"))), PinResult::Kind::Success);
    (void)p.verify_pin(pin("0001"));  // back to one failure for the next round
  }
}

// A salt that cannot be stored is never used for a verifier: the set-up stores its salt first
// and answers the storage error; once storing works the PIN survives a restart.
TEST_F(PinAuthTest, ASaltThatCannotBeStoredIsNeverUsed) {
  keychain_.fail_writes("no keychain here");
  test::LogCapture log("zolv_desktop_lib::pin_auth");
  PinAuth p = fresh();
  EXPECT_FALSE(p.storage_error.has_value());
  EXPECT_EQ(log.count("Generated new salt"), 0);
  EXPECT_TRUE(keystore::entry_missing(pin_auth::kPinSaltEntry));
  EXPECT_EQ(p.setup_pin(pin("2580"), false).error(), "PIN storage failed: System keychain store failed: no keychain here");
  EXPECT_EQ(p.setup_duress_pin(pin("1111"), false).error(),
            "PIN storage failed: System keychain store failed: no keychain here");
  EXPECT_EQ(p.set_wipe_threshold(3, false).error(), "PIN storage failed: System keychain store failed: no keychain here");
  EXPECT_FALSE(p.is_pin_configured());
  EXPECT_EQ(p.max_attempts_before_wipe, 0u);

  keychain_.fail_writes(std::nullopt);
  ASSERT_TRUE(p.setup_pin(pin("2580"), false).has_value());
  PinAuth again = fresh();
  EXPECT_EQ(kind_of(again.verify_pin(pin("2580"))), PinResult::Kind::Success);
}

// A verifier write that fails keeps the previous PIN, in memory and on disk.
TEST_F(PinAuthTest, AFailedVerifierWriteKeepsThePreviousPin) {
  PinAuth p = fresh();
  ASSERT_TRUE(p.setup_pin(pin("2580"), false).has_value());
  const auto path = *keystore::keystore_file_path(pin_auth::kPinKeyHashEntry);
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // a rename onto a folder fails
  auto r = p.setup_pin(pin("1357"), false);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("PIN storage failed: write keystore file: ")) << r.error();
  EXPECT_EQ(kind_of(p.verify_pin(pin("2580"))), PinResult::Kind::Success);
  EXPECT_EQ(kind_of(p.verify_pin(pin("1357"))), PinResult::Kind::WrongPin);
}

// Set-ups in memory only (the decoy) write nothing; the attempt record is still written, with the
// threshold as stored.
TEST_F(PinAuthTest, MemoryOnlySetUpsWriteNothing) {
  PinAuth p = fresh();
  ASSERT_TRUE(p.setup_pin(pin("2580"), false).has_value());
  ASSERT_TRUE(p.set_wipe_threshold(7, false).has_value());
  const auto keystore_dir = keystore::keystore_file_path("x")->parent_path();
  const auto files = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(keystore_dir)) {
      out[e.path().filename().string()] = entry_file(e.path().filename().string());
    }
    return out;
  };
  const auto before = files();
  ASSERT_TRUE(p.setup_pin(pin("1357"), true).has_value());
  // The comparison with the real PIN is skipped: it would answer guesses without a lockout.
  ASSERT_TRUE(p.setup_duress_pin(pin("1357"), true).has_value());
  ASSERT_TRUE(p.set_wipe_threshold(2, true).has_value());
  EXPECT_EQ(files(), before);
  EXPECT_EQ(kind_of(p.verify_pin(pin("1357"))), PinResult::Kind::Success);
  EXPECT_EQ(kind_of(p.verify_pin(pin("0001"))), PinResult::Kind::WrongPin);
  const auto record = pin_auth::decode_attempts(keystore::retrieve_key(pin_auth::kAttemptsEntry)->span());
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->failed_attempts, 1u);
  EXPECT_EQ(record->max_attempts_before_wipe, 7u);

  PinAuth again = fresh();
  EXPECT_EQ(kind_of(again.verify_pin(pin("2580"))), PinResult::Kind::Success);
  EXPECT_FALSE(again.has_duress());
}

// After a wipe the PIN state holds no PIN and writes nothing (the data folder stays gone) until a
// PIN is set up again, which stores it as before.
TEST_F(PinAuthTest, AForgottenStateWritesNothingUntilAPinIsSetUpAgain) {
  PinAuth p = fresh();
  ASSERT_TRUE(p.setup_pin(pin("2580"), false).has_value());
  ASSERT_TRUE(p.setup_duress_pin(pin("1111"), false).has_value());
  std::filesystem::remove_all(app_dir());
  p.forget();
  EXPECT_FALSE(p.is_pin_configured());
  EXPECT_FALSE(p.has_duress());
  EXPECT_FALSE(p.should_show_lock());
  for (const char* typed : {"2580", "1111", "0000"}) {
    EXPECT_EQ(kind_of(p.verify_pin(pin(typed))), PinResult::Kind::WrongPin) << typed;
  }
  EXPECT_EQ(p.lockout_state().failed_attempts, 3u);
  EXPECT_FALSE(std::filesystem::exists(app_dir()));

  ASSERT_TRUE(p.setup_pin(pin("1357"), false).has_value());
  EXPECT_EQ(kind_of(p.verify_pin(pin("1357"))), PinResult::Kind::Success);
  PinAuth again = fresh();
  EXPECT_EQ(kind_of(again.verify_pin(pin("1357"))), PinResult::Kind::Success);
  EXPECT_EQ(kind_of(again.verify_pin(pin("2580"))), PinResult::Kind::WrongPin);
}

}  // namespace
}  // namespace zolv_desktop_lib
