/*
 * Drives the key store through its public calls and checks what it leaves in the keychain and on
 * disk. Values go in through store_key and come back through retrieve_key, while open_entry
 * decrypts the same files with its own code, so the file format is checked apart from the store's
 * reader. The master key is cached for the whole process, so tests that stand for a new process or
 * swap the keychain clear that cache first. Tests about other processes fork a child, which
 * inherits the cached key and shares the data folder.
 */
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>

#include <blake3.h>
#include <openssl/evp.h>
#include <zolv_crypto/hex.hpp>

#include "storage_fixture.hpp"

namespace {

using namespace storage_test;
namespace ks = zolv_desktop_lib::keystore;

// These two strings must match the item the key store looks up: tests plant or read the master key
// under them directly.
const std::string kService = "org.zolv.desktop";
const std::string kAccount = "zolv_master_key";

// Copies the secret into a plain vector, which the test macros can compare.
std::vector<uint8_t> bytes(const zolv_crypto::SecretBytes& s) { return {s.span().begin(), s.span().end()}; }

// A failed read and an absent item both give an empty vector, so read it only while the keychain
// answers reads.
std::vector<uint8_t> master_bytes(zolv_platform::InMemoryKeychain& kc) {
  auto r = kc.read(kService, kAccount);
  return r && *r ? bytes(**r) : std::vector<uint8_t>{};
}

// Decrypts an entry file independently of the key store: AES-256-GCM under BLAKE3-keyed(name),
// laid out as nonce (12) | ciphertext | tag (16), no associated data.
std::optional<std::vector<uint8_t>> open_entry(const std::vector<uint8_t>& master, const std::string& name,
                                               const std::vector<uint8_t>& file) {
  // 28 is the 12-byte nonce plus the 16-byte tag, so a file of exactly 28 bytes is valid and holds
  // an empty value. The master length is checked because blake3_hasher_init_keyed takes no length
  // and reads 32 bytes.
  if (master.size() != 32 || file.size() < 28) return std::nullopt;
  uint8_t key[32];
  blake3_hasher h;
  blake3_hasher_init_keyed(&h, master.data());
  blake3_hasher_update(&h, name.data(), name.size());
  blake3_hasher_finalize(&h, key, 32);
  // The spare byte keeps data() non-null for a 28-byte file. With a null output pointer
  // EVP_DecryptUpdate would take its input as associated data.
  std::vector<uint8_t> plain(file.size() - 28 + 1);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, fin = 0;
  // Copied because the ctrl call takes a non-const pointer and the file is const.
  std::vector<uint8_t> tag(file.end() - 16, file.end());
  // The order matters: the tag has to be set before EVP_DecryptFinal_ex, which is the step that
  // checks it. Until that returns 1 the bytes in plain are unverified. No nonce length is set
  // because 12 is the GCM default.
  bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, file.data()) == 1 &&
            EVP_DecryptUpdate(ctx, plain.data(), &len, file.data() + 12, static_cast<int>(file.size() - 28)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx, plain.data() + len, &fin) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  // GCM output is as long as its input, so a 44-byte file gives 16 bytes; this drops the spare
  // one.
  plain.resize(file.size() - 28);
  return plain;
}

class KeyStore : public StorageTest {};

TEST_F(KeyStore, FirstStoreMakesMasterKeyFoldersAndEntryFile) {
  LogCapture log("zolv_desktop_lib::keystore");
  const std::vector<uint8_t> secret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ASSERT_TRUE(ks::store_key("zolv_pin_salt", secret).has_value());
  // With no master key in the keychain, the first store makes one, and that is the single write
  // counted here.
  EXPECT_EQ(keychain_.write_count(), 1);
  EXPECT_TRUE(log.contains("info [ZOLV] Generated and stored new master key in keychain"));

  const auto path = app_dir() / "keystore" / "zolv_pin_salt";
  EXPECT_EQ(*ks::keystore_file_path("zolv_pin_salt"), path);
  EXPECT_EQ(mode_of(app_dir()), 0700u);
  EXPECT_EQ(mode_of(app_dir() / "keystore"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  const auto file = read_bytes(path);
  // 16 bytes of secret plus 28 of nonce and tag make 44.
  EXPECT_EQ(file.size(), secret.size() + 28);
  EXPECT_EQ(open_entry(master_bytes(keychain_), "zolv_pin_salt", file), secret);
  // Nothing but the entry is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(fs::directory_iterator(app_dir() / "keystore"), fs::directory_iterator()), 1);

  auto back = ks::retrieve_key("zolv_pin_salt");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(bytes(*back), secret);
}

// The entry key depends only on the master key and the name, so both stores here encrypt the same
// value under the same key. Only a new nonce can make the two files differ, and GCM loses its
// protection if a nonce repeats under one key.
TEST_F(KeyStore, EachStoreUsesAFreshNonce) {
  const std::vector<uint8_t> secret(32, 0xAB);
  ASSERT_TRUE(ks::store_key("k", secret));
  const auto first = read_bytes(*ks::keystore_file_path("k"));
  ASSERT_TRUE(ks::store_key("k", secret));
  const auto second = read_bytes(*ks::keystore_file_path("k"));
  EXPECT_NE(first, second);
  EXPECT_EQ(bytes(*ks::retrieve_key("k")), secret);
  // Putting the older file back still works, since its nonce travels in the file and the key has
  // not changed.
  write_bytes(*ks::keystore_file_path("k"), first);
  EXPECT_EQ(bytes(*ks::retrieve_key("k")), secret);
}

// Each slash becomes an underscore and dots are kept, so "a/b/../c" turns into the single file
// name "a_b_.._c" and its ".." is no longer a path step.
TEST_F(KeyStore, SlashesInNamesStayInTheFolder) {
  ASSERT_TRUE(ks::store_key("a/b/../c", std::vector<uint8_t>{7}));
  EXPECT_TRUE(fs::is_regular_file(app_dir() / "keystore" / "a_b_.._c"));
  EXPECT_EQ(bytes(*ks::retrieve_key("a/b/../c")), std::vector<uint8_t>{7});
}

TEST_F(KeyStore, DamagedAndMissingEntries) {
  ASSERT_TRUE(ks::store_key("good", std::vector<uint8_t>(16, 5)));
  ASSERT_TRUE(ks::store_key("empty", std::vector<uint8_t>{}));
  const auto good = read_bytes(*ks::keystore_file_path("good"));
  // An empty value still has a nonce and a tag: 12 + 0 + 16 = 28 bytes.
  EXPECT_EQ(read_bytes(*ks::keystore_file_path("empty")).size(), 28u);
  // An empty value reads back as success, which keeps it distinct from an entry that is missing.
  EXPECT_TRUE(ks::retrieve_key("empty").has_value());

  auto flipped = [&](size_t at) {
    auto f = good;
    f[at] ^= 0x01;
    return f;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::string error_prefix;
  };
  // Entries shorter than 28 bytes are turned down by the length check, before decryption is tried:
  // 27 is the longest such file and the empty one the shortest.
  const std::vector<Case> cases = {
      {"27 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 27), "encrypted data too short"},
      {"nonce byte changed", flipped(0), "AES decrypt: "},
      {"ciphertext byte changed", flipped(12), "AES decrypt: "},
      {"tag byte changed", flipped(good.size() - 1), "AES decrypt: "},
      {"empty file", {}, "encrypted data too short"},
  };
  for (const auto& c : cases) {
    write_bytes(*ks::keystore_file_path("victim"), c.file);
    auto r = ks::retrieve_key("victim");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.name << ": " << r.error();
  }
  // The entry key depends on the name: a file copied to another name does not open.
  write_bytes(*ks::keystore_file_path("copy"), good);
  auto copied = ks::retrieve_key("copy");
  ASSERT_FALSE(copied.has_value());
  EXPECT_TRUE(copied.error().starts_with("AES decrypt: "));

  // A missing file has its own error, with the name and the system's reason, and entry_missing
  // lets a caller tell absence from damage without reading that text.
  auto missing = ks::retrieve_key("never_stored");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "key not found: never_stored (No such file or directory)");
  EXPECT_TRUE(ks::entry_missing("never_stored"));
  EXPECT_FALSE(ks::entry_missing("good"));
}

// The path error passes through store_key and retrieve_key unchanged, with no prefix of their own.
TEST_F(KeyStore, NoDataDirectory) {
  forget_data_dir();
  EXPECT_EQ(ks::keystore_file_path("x").error(), "cannot determine data directory");
  EXPECT_EQ(ks::store_key("x", std::vector<uint8_t>{1}).error(), "cannot determine data directory");
  EXPECT_EQ(ks::retrieve_key("x").error(), "cannot determine data directory");
}

TEST_F(KeyStore, MasterKeyIsLoadedFromTheKeychainAndCached) {
  std::vector<uint8_t> stored(32);
  // Bytes 0 to 31 all differ, so a shortened or reordered copy would not compare equal.
  for (size_t i = 0; i < 32; ++i) stored[i] = static_cast<uint8_t>(i);
  keychain_.write(kService, kAccount, stored);
  LogCapture log("zolv_desktop_lib::keystore");
  auto k = ks::get_master_key();
  ASSERT_TRUE(k.has_value()) << k.error();
  EXPECT_EQ(std::vector<uint8_t>(k->span().begin(), k->span().end()), stored);
  EXPECT_TRUE(log.contains("info [ZOLV] Master key loaded from keychain"));
  // Set once: a later keychain failure does not matter to this process.
  keychain_.fail_reads("locked");
  EXPECT_TRUE(ks::get_master_key().has_value());
}

TEST_F(KeyStore, MasterKeyFailuresNeverReplaceTheItem) {
  // A stored item of the wrong length would orphan every entry if replaced.
  const std::vector<uint8_t> short_key(16, 9);
  // 16 bytes is half of the 32 a master key has.
  keychain_.write(kService, kAccount, short_key);
  auto r = ks::get_master_key();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("System keychain retrieve failed: ")) << r.error();
  EXPECT_EQ(master_bytes(keychain_), short_key);
  // The one write counted is the test's own above, so the key store added none.
  EXPECT_EQ(keychain_.write_count(), 1);

  // A read that fails (locked, refused) is not "no item".
  keychain_.remove(kService, kAccount);
  // The item really is gone now, yet reads fail. Were that failure taken for absence, a new key
  // would be written and the count would rise to 2.
  keychain_.fail_reads("The keychain is locked");
  r = ks::get_master_key();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "System keychain retrieve failed: The keychain is locked");
  EXPECT_EQ(keychain_.write_count(), 1);
  // store_key hands on the master key's error as it is.
  EXPECT_EQ(ks::store_key("x", std::vector<uint8_t>{1}).error(), r.error());

  // A write that fails caches nothing: the next call tries again.
  keychain_.fail_reads(std::nullopt);
  // Reads work again and find no item, so the call gets as far as making a key and fails only when
  // storing it.
  keychain_.fail_writes("no default collection");
  r = ks::get_master_key();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "System keychain store failed: no default collection");
  keychain_.fail_writes(std::nullopt);
  r = ks::get_master_key();
  ASSERT_TRUE(r.has_value());
  // The key handed out is the one the keychain holds. Entries encrypted under a key that never
  // reached the keychain could not be opened after a restart.
  EXPECT_EQ(std::vector<uint8_t>(r->span().begin(), r->span().end()), master_bytes(keychain_));
}

// A locked keychain whose unlock is dismissed is "no answer": nothing is made, nothing replaced,
// and once it is unlocked the same key opens the same entries.
TEST_F(KeyStore, LockedKeychainMakesNothingAndReplacesNothing) {
  ASSERT_TRUE(ks::store_key("entry", std::vector<uint8_t>{1, 2, 3}).has_value());
  const auto master = master_bytes(keychain_);
  const auto entry_file = read_bytes(*ks::keystore_file_path("entry"));
  struct Case {
    const char* name;
    bool item_present;
  } cases[] = {{"the item exists", true}, {"no item yet", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.item_present) keychain_.remove(kService, kAccount);
    // Taken anew in each round, because the counter also includes earlier writes.
    const int writes = keychain_.write_count();
    ks::testing::reset_master_key_cache();  // a new process
    keychain_.set_locked("the unlock was dismissed");
    auto r = ks::get_master_key();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "System keychain is locked: the unlock was dismissed");
    // The entry file is intact, but without the master key it cannot be opened, and the error says
    // locked rather than not found.
    EXPECT_EQ(ks::retrieve_key("entry").error(), r.error());
    EXPECT_EQ(ks::store_key("other", std::vector<uint8_t>{4}).error(), r.error());
    EXPECT_EQ(keychain_.write_count(), writes);
    EXPECT_EQ(read_bytes(*ks::keystore_file_path("entry")), entry_file);
    EXPECT_TRUE(ks::entry_missing("other"));
    keychain_.set_locked(std::nullopt);
    // Read only after unlocking: while locked, master_bytes would be empty whether or not the item
    // existed.
    EXPECT_EQ(master_bytes(keychain_), c.item_present ? master : std::vector<uint8_t>{});
  }
  // Unlocked, with the item still there: the entries open.
  keychain_.write(kService, kAccount, master);
  // Makes the key come from the item just written back.
  ks::testing::reset_master_key_cache();
  auto back = ks::retrieve_key("entry");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(bytes(*back), (std::vector<uint8_t>{1, 2, 3}));
}

// Two processes at the same first start: the second waits for the first one's creation lock and
// then finds its key, so one key is made.
TEST_F(KeyStore, CreationLockHoldsAgainstAnotherProcess) {
  // Stays in scope to the end of the test, so the lock is held while the child tries it.
  auto held = ks::CreationLock::take();
  ASSERT_TRUE(held.has_value()) << held.error();
  {
    // This nested lock is gone before the fork, so the child's answer also shows that dropping it
    // leaves the outer one in force.
    auto again = ks::CreationLock::take();  // the holding thread may nest
    ASSERT_TRUE(again.has_value()) << again.error();
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    // The child opens the file afresh because flock belongs to the open file description. A
    // descriptor inherited through fork would share the parent's lock and meet no conflict.
    const int fd = ::open((app_dir() / "keychain.lock").c_str(), O_RDWR | O_CLOEXEC);
    // LOCK_NB makes a held lock fail with EWOULDBLOCK instead of waiting. A failed open counts as
    // not busy, so the test fails rather than passing by accident.
    const bool busy = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    const char answer = busy ? 'b' : 'f';
    (void)!::write(ready[1], &answer, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  // Starts at 0, so a child that dies without answering cannot look like 'b'.
  char answer = 0;
  EXPECT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(answer, 'b') << "another process could take the creation lock while it was held";
  EXPECT_EQ(mode_of(app_dir() / "keychain.lock"), 0600u);
}

TEST_F(KeyStore, ConcurrentFirstCallersShareOneMasterKey) {
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed.
  std::vector<std::vector<uint8_t>> seen(8);
  // Holds the threads back until all eight exist, so that their first calls overlap.
  std::atomic<bool> go{false};
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      // A failed call leaves its slot empty, which then differs from the stored key below.
      if (auto k = ks::get_master_key()) seen[i].assign(k->span().begin(), k->span().end());
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(keychain_.write_count(), 1);
  for (const auto& s : seen) EXPECT_EQ(s, master_bytes(keychain_));
}

// Another process at the same first launch: its key lands in the keychain right after ours.
class RacingKeychain final : public zolv_platform::Keychain {
 public:
  explicit RacingKeychain(std::vector<uint8_t> theirs) : theirs_(std::move(theirs)) {}
  std::expected<std::optional<zolv_crypto::SecretBytes>, zolv_platform::KeychainError> read(
      const std::string& service, const std::string& account) override {
    // Their key is written only by add, so the first read finds no item and the key store goes on
    // to create one.
    return inner_.read(service, account);
  }
  std::expected<zolv_crypto::SecretBytes, zolv_platform::KeychainError> add(const std::string& service,
                                                                           const std::string& account,
                                                                           std::span<const uint8_t> value) override {
    inner_.write(service, account, theirs_);  // theirs lands between our search and our add
    return inner_.add(service, account, value);
  }
  void remove(const std::string& service, const std::string& account) override {
    ++removals;
    inner_.remove(service, account);
  }
  int removals = 0;

 private:
  zolv_platform::InMemoryKeychain inner_;
  std::vector<uint8_t> theirs_;
};

TEST_F(KeyStore, FirstLaunchAdoptsAKeyAddedMeanwhile) {
  const std::vector<uint8_t> theirs(32, 0xab);
  RacingKeychain racing(theirs);
  zolv_platform::ScopedKeychain scoped(racing);
  // A cached key would be returned without asking the keychain, so it is cleared once the racing
  // one is in place.
  ks::testing::reset_master_key_cache();
  LogCapture log("zolv_desktop_lib::keystore");
  auto k = ks::get_master_key();
  ASSERT_TRUE(k.has_value()) << k.error();
  EXPECT_EQ(std::vector<uint8_t>(k->span().begin(), k->span().end()), theirs);
  EXPECT_EQ(racing.removals, 0);  // nothing of theirs is ever removed
  EXPECT_TRUE(log.contains("info [ZOLV] Master key loaded from keychain"));
  // Entries written from now on open under the key both processes hold.
  ASSERT_TRUE(ks::store_key("entry", std::vector<uint8_t>{7}).has_value());
  EXPECT_EQ(open_entry(theirs, "entry", read_bytes(app_dir() / "keystore" / "entry")), std::vector<uint8_t>{7});
  // Keeps their key from outliving the scoped keychain in the process-wide cache.
  ks::testing::reset_master_key_cache();
}

// A store killed at any moment leaves the entry's old complete file or its new one.
TEST_F(KeyStore, KilledWriterLeavesOldOrNewEntry) {
  // The values differ in length (4 KiB and 2 MiB) and in every byte, so a cut or mixed file
  // matches neither. The large one gives the kill more time to land during a write.
  const std::vector<uint8_t> a(4096, 0xAA), b(1 << 21, 0xBB);
  ASSERT_TRUE(ks::store_key("victim", a));  // also caches the master key the child inherits
  // The wait before the kill grows from 2000 µs in round 0 to 18500 µs in round 11, so the kills
  // fall at different points of the writing.
  for (int round = 0; round < 12; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Begins with b, then alternates with a, and runs until the parent kills it.
      for (int i = 0;; ++i) (void)ks::store_key("victim", i % 2 ? a : b);
    }
    ::usleep(2000 + round * 1500);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto r = ks::retrieve_key("victim");
    ASSERT_TRUE(r.has_value()) << "round " << round << ": " << r.error();
    const auto got = bytes(*r);
    EXPECT_TRUE(got == a || got == b) << "round " << round;
  }
}

}  // namespace
