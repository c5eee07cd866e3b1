// ZolvState: construction, the PIN state it reads, and init_persistence against a real database.
#include <fstream>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <zolv_crypto/hex.hpp>
#include <zolv_crypto/primitives.hpp>

#include "../storage/database_queries.hpp"
#include "lock_order_reports.hpp"
#include "state_fixture.hpp"
#include "zolv_desktop_lib/persistence.hpp"
#include "zolv_desktop_lib/pin_auth.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib {
namespace {

using test::DataFolderTest;
using test::LogCapture;
using test::run;

// Drives ZolvState from construction through init_persistence and compares what it holds with what
// was stored beforehand. The restoring tests put entries into the key store and rows into a
// database through open_db, let that handle go out of scope, then create a state and call init.
// Results are read by copying fields with snapshot and by counting log lines with LogCapture,
// which sees nothing written before it was made. PinAuth is tested in the same way, with entries
// stored first and create() called afterwards.
class StateTest : public DataFolderTest {};

// Copies the value out under a lock that ends with the return, so the caller may keep the result
// as long as it likes. It does not wait: the field must be free at the call, which holds here
// because `run` has joined its threads before a test reads anything.
template <typename T>
T snapshot(const AsyncField<T>& f) {
  auto held = f.try_lock();
  EXPECT_TRUE(held.has_value());
  return **held;
}

TEST_F(StateTest, FreshStateHoldsTheInitialValues) {
  auto state = ZolvState::create();
  EXPECT_EQ(snapshot(state->display_name), "ZOLV User");
  EXPECT_FALSE(snapshot(state->identity_ready));
  EXPECT_FALSE(snapshot(state->network_started));
  EXPECT_EQ(snapshot(state->privacy_mode), PrivacyMode::Standard);
  EXPECT_EQ(snapshot(state->crypto_stats), CryptoStats{});
  // Two layers are unwrapped: value() takes the guard out of the lock attempt, and the arrow
  // reaches the optional database inside the field. The guard is a temporary, so the field is free
  // again after this statement.
  EXPECT_FALSE(state->persistence.try_lock().value()->has_value());
  const auto identity = run(state->get_identity());
  ASSERT_FALSE(identity.has_value());
  EXPECT_EQ(identity.error(), "No identity generated yet");
  // No database yet: persisting is skipped without a log line, and nothing is created.
  LogCapture log("zolv_desktop_lib::state");
  // The state is passed as a coroutine parameter, which is copied into the coroutine frame, so the
  // shared pointer lives as long as the task does.
  run([](std::shared_ptr<ZolvState> s) -> asio::awaitable<bool> {
    Message m;  // a named value: GCC 12 mishandles temporaries inside co_await expressions
    m.id = "m";
    m.conversation_id = "c";
    co_await s->persist_message(m);
    // `run` keeps the result in a std::optional<T>, which cannot hold void, so a task with nothing
    // to report returns a bool.
    co_return true;
  }(state));
  EXPECT_EQ(log.text(), "");
  EXPECT_FALSE(std::filesystem::exists(app_dir() / "zolv.db"));
}

// Fields taken together in a wrong order are reported; the documented pairings are not.
TEST_F(StateTest, LockOrderOfTheFields) {
  auto state = ZolvState::create();
  // Made before the first lock, so that the pairings of all the blocks below fall within its life.
  test::LockOrderReports check;
  run([](std::shared_ptr<ZolvState> s) -> asio::awaitable<bool> {
    {  // get_conversations: contacts, messages, unread counts together
      // Each block ends the life of its guards. Without the braces, locks from one pairing would
      // still be held during the next and would add orders that the test does not mean to check.
      auto c = co_await s->contacts.lock();
      auto m = co_await s->messages.lock();
      auto u = co_await s->unread_counts.lock();
    }
    {  // add_contact's loopback set-up and its persist_contact call
      auto id = co_await s->crypto_identity.lock();
      auto cs = co_await s->conversation_sessions.lock();
      auto c = co_await s->contacts.lock();
      Contact contact;  // named: GCC 12 destroys temporaries of a co_await expression twice
      std::optional<std::string> no_peer;
      // Called with three guards still held, so whatever lock the call takes itself is checked
      // against those three.
      co_await s->persist_contact(contact, no_peer);
    }
    {
      auto p = co_await s->peer_conversations.lock();
      auto ss = co_await s->sessions.lock();
    }
    {  // the reverse of get_conversations
      // Nothing competes for these fields, so this order cannot block here. The report comes from
      // the order alone, not from an actual deadlock.
      auto m = co_await s->messages.lock();
      auto c = co_await s->contacts.lock();
    }
    co_return true;
  }(state));
  const auto reports = check.reports();
  // Exactly one report for the whole task: the reversed pair gives it, so the three blocks before
  // it gave none.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "lock order violation: `contacts` taken while holding `messages`");
}

// Both calls get equal arguments, so a difference between the identifiers cannot come from the
// input. The identifier is 32 lowercase hex digits, and find_first_not_of gives npos when no other
// character occurs.
TEST_F(StateTest, DecoyMessagesGetDistinctIdentifiers) {
  const auto a = ZolvState::generate_decoy_message("c", "hi", 5, true, "read");
  const auto b = ZolvState::generate_decoy_message("c", "hi", 5, true, "read");
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id.size(), 32u);
  EXPECT_EQ(a.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a.encrypted_size, 0u);
  EXPECT_TRUE(a.reactions.empty());
}

// --- PIN state ------------------------------------------------------------------------------

void corrupt_entry(std::string_view name) {
  // Changes the entry on disk behind the key store's back. Opening for both reading and writing
  // keeps the existing content, where writing alone would truncate the file, so one byte at offset
  // 20 is replaced and the rest stays. An entry must have been stored under the name before. A
  // failed ASSERT leaves this helper but not the test that called it.
  const auto path = keystore::keystore_file_path(name);
  ASSERT_TRUE(path.has_value());
  std::fstream f(*path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(20);
  f.put('\x5a');
}

TEST_F(StateTest, PinSaltIsMadeOnlyWhenItsEntryIsMissing) {
  // First start: both salts are made and stored.
  const auto first = PinAuth::create();
  ASSERT_FALSE(first.storage_error.has_value());
  EXPECT_EQ(first.lock_mode, LockMode{});
  EXPECT_FALSE(first.pin_key_hash.has_value());
  EXPECT_FALSE(first.has_duress());

  // Second start: the same salts come back.
  const auto second = PinAuth::create();
  EXPECT_EQ(second.pin_salt, first.pin_salt);
  EXPECT_EQ(second.duress_salt, first.duress_salt);

  // A salt entry that exists but does not decrypt, or has another length, is never replaced:
  // the PIN state stays closed and the stored entry is left for a later repair.
  corrupt_entry(pin_auth::kPinSaltEntry);
  // One byte short of 16 and stored through the normal call, so this entry decrypts well and is
  // wrong by its length alone. The two salts thus cover the two kinds of damage.
  const std::vector<uint8_t> short_salt(15, 1);
  ASSERT_TRUE(keystore::store_key(pin_auth::kDuressSaltEntry, short_salt).has_value());
  // Takes the raw file bytes before the third start, for comparison afterwards. The key store
  // cannot be used for this, since the damaged entry no longer decrypts.
  const auto damaged_file = [] {
    std::ifstream f(*keystore::keystore_file_path(pin_auth::kPinSaltEntry), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }();
  LogCapture log("zolv_desktop_lib::pin_auth");
  const auto third = PinAuth::create();
  ASSERT_TRUE(third.storage_error.has_value());
  // Only the prefix is compared, because two entries are bad at once and the rest of the text
  // depends on which one is reported.
  EXPECT_TRUE(third.storage_error->starts_with("PIN storage unavailable: "));
  // No PIN was ever set in this test, yet the answer is true: a storage error counts as
  // configured, so that damage cannot pass for "no PIN".
  EXPECT_TRUE(third.is_pin_configured());  // closed, not open
  EXPECT_EQ(log.count("Generated new salt"), 0);
  std::ifstream f(*keystore::keystore_file_path(pin_auth::kPinSaltEntry), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), damaged_file);
  // Still 15 bytes, so the short salt was neither padded nor exchanged for a new one.
  EXPECT_EQ(keystore::retrieve_key(pin_auth::kDuressSaltEntry)->size(), 15u);
}

TEST_F(StateTest, PinVerifiersAreReadWhenExactly32Bytes) {
  // Stored before create(), which is where the verifiers are read. The fill value 7 lets the check
  // below tell the stored bytes from a zeroed array.
  const std::vector<uint8_t> verifier(32, 7);
  ASSERT_TRUE(keystore::store_key(pin_auth::kPinKeyHashEntry, verifier).has_value());
  const auto p = PinAuth::create();
  ASSERT_TRUE(p.pin_key_hash.has_value());
  EXPECT_EQ((*p.pin_key_hash)[0], 7);
  EXPECT_FALSE(p.duress_key_hash.has_value());
  EXPECT_FALSE(p.has_duress());

  // A verifier of another length is unreadable, not absent: the state stays closed.
  ASSERT_TRUE(keystore::store_key(pin_auth::kDuressKeyHashEntry, std::vector<uint8_t>(31, 7)).has_value());
  const auto closed = PinAuth::create();
  // The main verifier is still valid at this point. One unreadable duress verifier is enough to
  // close the whole PIN state, and the message names the entry and both lengths.
  EXPECT_EQ(closed.storage_error, "PIN storage unavailable: zolv_duress_key_hash holds 31 bytes instead of 32");
  EXPECT_TRUE(closed.is_pin_configured());
  EXPECT_TRUE(closed.should_show_lock());
}

// --- init_persistence -----------------------------------------------------------------------

Persistence open_db() {
  // Opens the database in the current test folder, the same one init_persistence opens later.
  // Callers keep the handle in an inner block, so it is destroyed before a state opens the file.
  // The error text is read only on failure, since an expected that holds a value has no error to
  // give.
  auto db = Persistence::open();
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error());
  return std::move(*db);
}

// Blocks until init_persistence has finished on the two threads `run` uses by default. A failure
// comes back in the expected, while an exception from the task is rethrown here.
std::expected<void, std::string> init(const std::shared_ptr<ZolvState>& state) {
  return run(state->init_persistence());
}

TEST_F(StateTest, FirstLaunchWithAnEmptyDatabase) {
  auto state = ZolvState::create();
  LogCapture log("zolv_desktop_lib::state");
  ASSERT_TRUE(init(state).has_value());
  EXPECT_TRUE(std::filesystem::exists(app_dir() / "zolv.db"));
  // A prefix shared by the messages for contacts, conversations and peer mappings, so one count
  // shows that empty tables produce none of them.
  EXPECT_EQ(log.count("[ZOLV] Loaded"), 0);
  EXPECT_EQ(log.count("[ZOLV] Persistence initialized"), 1);
  EXPECT_EQ(snapshot(state->display_name), "ZOLV User");
  EXPECT_FALSE(snapshot(state->identity_ready));
  EXPECT_TRUE(state->persistence.try_lock().value()->has_value());

  // A repeated call is a success, not an error. The capture keeps collecting, so the count of 1
  // for "Persistence initialized" below covers both calls.
  ASSERT_TRUE(init(state).has_value());
  EXPECT_EQ(log.count("[ZOLV] Persistence already initialized — skipping"), 1);
  EXPECT_EQ(log.count("[ZOLV] Persistence initialized"), 1);
}

TEST_F(StateTest, FailedWritesAreLoggedNotReturned) {
  auto state = ZolvState::create();
  ASSERT_TRUE(init(state).has_value());
  {
    // The guard must be gone before the persist calls run, hence the block. The three stars step
    // from the lock attempt to the guard, to the optional database and to the database itself.
    auto db = state->persistence.try_lock();
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(storage_test::execute(***db, "DROP TABLE contacts").has_value());
    ASSERT_TRUE(storage_test::execute(***db, "DROP TABLE messages").has_value());
  }
  LogCapture log("zolv_desktop_lib::state");
  run([](std::shared_ptr<ZolvState> s) -> asio::awaitable<bool> {
    Message m;
    m.id = "m1";
    m.conversation_id = "c1";
    co_await s->persist_message(m);
    Contact c{"k1", "Kim", std::string(64, 'a'), "c1"};
    std::optional<std::string> peer("peer-1");
    co_await s->persist_contact(c, peer);
    co_return true;
  }(state));
  // The capture's pattern writes the level before the message, so "error " at the start checks the
  // level too. The text stops after the colon because the database's own wording follows.
  EXPECT_EQ(log.count("error [ZOLV] Failed to persist message: save message: "), 1);
  EXPECT_EQ(log.count("error [ZOLV] Failed to persist contact: save contact: "), 1);
}

TEST_F(StateTest, ConcurrentCallsOpenTheDatabaseOnce) {
  auto state = ZolvState::create();
  LogCapture log("zolv_desktop_lib::state");
  LogCapture db_log("zolv_desktop_lib::persistence");
  const auto both = run(
      [](std::shared_ptr<ZolvState> s) -> asio::awaitable<std::pair<bool, bool>> {
        // Two independent tasks started together, as two front-end calls would be.
        auto ex = co_await asio::this_coro::executor;
        // Lives in the outer coroutine's frame and is handed to both tasks by reference. It is
        // atomic because the tasks may run on different pool threads.
        std::atomic<int> ok{0};
        for (int i = 0; i < 2; ++i) {
          // The inner lambda is a temporary that is destroyed after this statement, while its
          // coroutine may still be running. State and counter are therefore parameters, kept in
          // the coroutine frame, and not captures.
          spawn_task(
              ex,
              [](std::shared_ptr<ZolvState> s, std::atomic<int>& ok) -> asio::awaitable<void> {
                if (co_await s->init_persistence()) ok.fetch_add(1);
              }(s, ok),
              [](std::exception_ptr) {});
        }
        // Keeps the frame that owns the counter alive until both tasks have added to it, which
        // they do only when init_persistence succeeds. Waiting on a timer gives the thread back to
        // the pool between looks.
        while (ok.load() < 2) {
          asio::steady_timer t(ex, std::chrono::milliseconds(5));
          co_await t.async_wait(asio::use_awaitable);
        }
        co_return std::pair<bool, bool>(true, true);
      }(state),
      4);
  EXPECT_TRUE(both.first && both.second);
  // One call did the work and the other found it done. Two "initialized" lines would mean that
  // both got past the check, and a second key line below that two keys were made.
  EXPECT_EQ(log.count("[ZOLV] Persistence initialized"), 1);
  EXPECT_EQ(log.count("[ZOLV] Persistence already initialized — skipping"), 1);
  EXPECT_EQ(db_log.count("Generated new database encryption key"), 1);
}

// The key material that seed_identity stored, kept so a test can compare the restored identity
// with it. The signing part is 64 bytes: 32 of seed, then 32 of verifying key.
struct SeededIdentity {
  std::array<uint8_t, 32> secret{};
  std::array<uint8_t, 32> public_key{};
  std::vector<uint8_t> signing;  // seed || verifying key
};

// Gives repeatable keys: with 9, the secret is 32 bytes of 9 and the signing seed 32 bytes of 10.
// The two differ, so a mix-up of the entries would show. Both entries go to the current test
// folder's key store, so SetUp must have run before.
SeededIdentity seed_identity(uint8_t fill) {
  SeededIdentity id;
  id.secret.fill(fill);
  id.public_key = zolv_crypto::primitives::x25519::public_key(zolv_crypto::SecretArray<32>(id.secret));
  std::array<uint8_t, 32> seed{};
  seed.fill(static_cast<uint8_t>(fill + 1));
  const auto sk = zolv_crypto::primitives::ed25519::SigningKey::from_seed(seed);
  id.signing.assign(seed.begin(), seed.end());
  id.signing.insert(id.signing.end(), sk.verifying_key().begin(), sk.verifying_key().end());
  EXPECT_TRUE(keystore::store_key("zolv_identity_key", id.secret).has_value());
  EXPECT_TRUE(keystore::store_key("zolv_signing_key", id.signing).has_value());
  return id;
}

TEST_F(StateTest, RestoresTheIdentity) {
  struct Case {
    const char* name;
    bool store_public, store_hash, store_fingerprint;
  } cases[] = {
      {"everything stored", true, true, true},
      {"hash and fingerprint never stored", true, false, false},
      {"only the marker", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already set up once, so each case first clears that folder and then gets a
    // new one. Without this, rows and key entries of one case would reach the next.
    TearDown();
    SetUp();
    const auto seeded = seed_identity(9);
    const IdentityInfo expected = IdentityInfo::from_public_key(seeded.public_key);
    {
      auto db = open_db();
      // The marker counts by being there, not by its value: "0" still leads to a restored
      // identity.
      ASSERT_TRUE(db.save_kv("identity_created", std::string_view("0")).has_value());
      if (c.store_public) {
        // What a case leaves out has to be derived from the keys in the key store, since
        // `expected` is the same for all cases. In the last case not even the public key is in the
        // database.
        ASSERT_TRUE(db.save_kv("identity_public", expected.public_key_bytes).has_value());
      }
      if (c.store_hash) {
        ASSERT_TRUE(db.save_kv("identity_hash", expected.hash_bytes).has_value());
      }
      if (c.store_fingerprint) {
        ASSERT_TRUE(db.save_kv("identity_fingerprint", expected.fingerprint).has_value());
      }
    }
    auto state = ZolvState::create();
    LogCapture log("zolv_desktop_lib::state");
    ASSERT_TRUE(init(state).has_value());
    EXPECT_TRUE(snapshot(state->identity_ready));
    const auto info = run(state->get_identity());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(*info, expected);
    EXPECT_EQ(log.count("[ZOLV] Identity restored from Keychain. X25519: " + expected.public_key_hex), 1);
    auto ci = state->crypto_identity.try_lock();
    ASSERT_TRUE(ci.has_value() && (*ci)->has_value());
    // Compares the key object itself, not just the displayed information, with the key computed
    // from the seeded secret.
    EXPECT_EQ((**ci)->public_key(), seeded.public_key);
  }
}

TEST_F(StateTest, IdentityThatCannotBeRestored) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    bool fails;
    // A null pointer means the log is not checked for that case, not that nothing is logged.
    const char* warning;
  } cases[] = {
      {"signing key of another length", [] { ASSERT_TRUE(keystore::store_key("zolv_signing_key", std::vector<uint8_t>(32, 1)).has_value()); },
       false, nullptr},
      {"identity key unreadable", [] { corrupt_entry("zolv_identity_key"); }, false,
       "[ZOLV] Identity marked as created but keys not found in Keychain"},
      {"public half not of the seed",
       [] {
         auto sk = *keystore::retrieve_key("zolv_signing_key");
         std::vector<uint8_t> bytes(sk.data(), sk.data() + sk.size());
         // Bytes 0 to 31 are the seed and 32 to 63 the public half, so index 40 is the ninth byte
         // of the public half. Flipping one bit keeps the length at 64, and the entry fails on the
         // mismatch, not on its size.
         bytes[40] ^= 1;
         ASSERT_TRUE(keystore::store_key("zolv_signing_key", bytes).has_value());
       },
       true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    seed_identity(3);
    {
      auto db = open_db();
      ASSERT_TRUE(db.save_kv("identity_created", std::string_view("1")).has_value());
      ASSERT_TRUE(db.save_contact(Contact{"k", "Kim", std::string(64, 'a'), "conv-k"}, std::nullopt).has_value());
    }
    // Has to come after seed_identity, whose entries it damages or overwrites, and before init,
    // which reads them.
    c.damage();
    auto state = ZolvState::create();
    LogCapture log("zolv_desktop_lib::state");
    const auto r = init(state);
    EXPECT_FALSE(snapshot(state->identity_ready));
    EXPECT_FALSE(snapshot(state->identity_info).has_value());
    EXPECT_EQ(snapshot(state->contacts).size(), 1u);  // loaded before the identity step
    if (c.fails) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "restore signing key: signature error: the public key does not belong to the secret key");
      // A returned error leaves the database field empty, although the contacts loaded on the way
      // stay in the state. The other cases keep the database open and merely go without an
      // identity.
      EXPECT_FALSE(state->persistence.try_lock().value()->has_value());
    } else {
      EXPECT_TRUE(r.has_value());
      EXPECT_TRUE(state->persistence.try_lock().value()->has_value());
    }
    if (c.warning != nullptr) {
      EXPECT_EQ(log.count(c.warning), 1);
    }
  }
}

TEST_F(StateTest, LoadsContactsMessagesPeerMapAndDisplayName) {
  {
    auto db = open_db();
    ASSERT_TRUE(db.save_contact(Contact{"c1", "Ann", std::string(64, 'a'), "conv-1"}, "peer-1").has_value());
    ASSERT_TRUE(db.save_contact(Contact{"c2", "Bob", std::string(64, 'b'), "conv-2"}, std::nullopt).has_value());
    ASSERT_TRUE(db.save_contact(Contact{"c3", "Cyd", std::string(64, 'c'), "conv-3"}, std::nullopt).has_value());
    // The third contact gets no message, so the conversation count of 2 below differs from the
    // contact count of 3 and the two cannot be confused.
    for (const char* conv : {"conv-1", "conv-2"}) {
      Message m;
      m.id = std::string("m-") + conv;
      m.conversation_id = conv;
      m.text = "hello";
      m.timestamp = 1000;
      m.status = "read";
      ASSERT_TRUE(db.save_message(m).has_value());
    }
    ASSERT_TRUE(db.save_peer_conversation("peer-1", "conv-1").has_value());
    // A name with a two-byte UTF-8 character, which must come back unchanged.
    ASSERT_TRUE(db.save_kv("display_name", std::string_view("Zoë")).has_value());
  }
  auto state = ZolvState::create();
  LogCapture log("zolv_desktop_lib::state");
  ASSERT_TRUE(init(state).has_value());
  EXPECT_EQ(log.count("[ZOLV] Loaded 3 contacts from database"), 1);
  EXPECT_EQ(log.count("[ZOLV] Loaded messages for 2 conversations"), 1);
  EXPECT_EQ(log.count("[ZOLV] Loaded peer conversation mappings"), 1);
  const auto contacts = snapshot(state->contacts);
  ASSERT_EQ(contacts.size(), 3u);
  const auto messages = snapshot(state->messages);
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages.at("conv-1").at(0).text, "hello");
  EXPECT_EQ(snapshot(state->peer_conversations), (std::map<std::string, std::string>{{"peer-1", "conv-1"}}));
  EXPECT_EQ(snapshot(state->display_name), "Zoë");
}

// Earlier versions stored the loopback road's texts as "read": loaded, they say what they are.
// Receipts' statuses ("read:<time>") and the peer's texts keep theirs.
TEST_F(StateTest, LoopbackTextsStoredAsReadLoadAsLocal) {
  struct Case {
    bool mine;
    const char* stored;
    const char* loaded;
  };
  const std::vector<Case> cases = {
      {true, "read", "local"},  {true, "read:1700", "read:1700"}, {true, "sent", "sent"},
      {true, "local", "local"}, {false, "read", "read"},          {false, "delivered", "delivered"},
  };
  {
    auto db = open_db();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      Message m;
      m.id = "m" + std::to_string(i);
      m.conversation_id = "conv";
      // Rising times put the messages in the order of the cases, so that loaded[i] can be compared
      // with cases[i].
      m.timestamp = 1000 + i;
      m.is_mine = cases[i].mine;
      m.status = cases[i].stored;
      ASSERT_TRUE(db.save_message(m).has_value());
    }
  }
  auto state = ZolvState::create();
  ASSERT_TRUE(init(state).has_value());
  // The copied map is a temporary that ends with this statement. Plain `auto` copies the vector
  // out of it, where a reference would dangle.
  const auto loaded = snapshot(state->messages).at("conv");
  ASSERT_EQ(loaded.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(loaded[i].status, cases[i].loaded) << cases[i].stored << " mine " << cases[i].mine;
  }
}

TEST_F(StateTest, DisplayNameThatIsNotUtf8IsIgnored) {
  {
    auto db = open_db();
    // The byte 0xff never occurs in valid UTF-8. It is saved as raw bytes, and init still
    // succeeds: a bad name costs the name alone.
    const std::vector<uint8_t> bad = {'Z', 0xff, 'q'};
    ASSERT_TRUE(db.save_kv("display_name", bad).has_value());
  }
  auto state = ZolvState::create();
  ASSERT_TRUE(init(state).has_value());
  EXPECT_EQ(snapshot(state->display_name), "ZOLV User");
}

// Two session managers that completed the handshake; gives the ratchet states of `a`'s session
// with `b` and `b`'s identity key.
struct EstablishedPair {
  // First the send state, then the receive state, stored below under "send" and "recv".
  std::pair<zolv_crypto::SecretBytes, zolv_crypto::SecretBytes> states;
  std::array<uint8_t, 32> peer_key{};
};

// Plays both ends of the handshake in memory: `a` makes the opening message, `b` answers it, and
// `a` completes with the answer. The order is fixed, as each step needs the output of the one
// before. Both managers end with this function, so the serialized states and b's public key are
// all that a restore can build on.
EstablishedPair establish() {
  auto a = SessionManager::create();
  auto b = SessionManager::create();
  const auto init = a.create_handshake_init("peer-b");
  auto ack = b.handle_handshake_init("peer-a", init);
  EXPECT_TRUE(ack.has_value());
  EXPECT_TRUE(a.handle_handshake_ack("peer-b", *ack).has_value());
  auto states = a.serialize_ratchets("peer-b");
  EXPECT_TRUE(states.has_value());
  return EstablishedPair{std::move(*states), b.local_identity().identity_public()};
}

TEST_F(StateTest, RestoresSessionsWithTheKeyOfThePeersOwnContact) {
  struct Case {
    const char* name;
    bool decoy_first;        // a contact of the same conversation with another peer comes first
    bool own_contact_has_peer;
    bool store_recv;
    int restored;
  } cases[] = {
      {"contact stored with the peer", true, true, true, 1},
      {"contact added by key alone", false, false, true, 1},
      {"send state only", false, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const auto pair = establish();
    {
      auto db = open_db();
      if (c.decoy_first) {
        // Shares the conversation but carries another peer and another key, 32 bytes of 0xee in
        // hex. A lookup by conversation alone could take this key for the session of "peer-b".
        ASSERT_TRUE(db.save_contact(Contact{"a-decoy", "Other", std::string(64, 'e'), "conv-b"}, "peer-x").has_value());
      }
      ASSERT_TRUE(db.save_contact(Contact{"b-own", "Bea", zolv_crypto::hex_encode(pair.peer_key), "conv-b"},
                                  c.own_contact_has_peer ? std::optional<std::string>("peer-b") : std::nullopt)
                      .has_value());
      ASSERT_TRUE(db.save_peer_conversation("peer-b", "conv-b").has_value());
      ASSERT_TRUE(db.save_ratchet_state("conv-b", "send", pair.states.first.span()).has_value());
      if (c.store_recv) {
        ASSERT_TRUE(db.save_ratchet_state("conv-b", "recv", pair.states.second.span()).has_value());
      }
    }
    auto state = ZolvState::create();
    LogCapture log("zolv_desktop_lib::state");
    ASSERT_TRUE(init(state).has_value());
    // `restored` points into the session manager, so this guard has to stay alive until the last
    // use of the pointer.
    auto s = state->sessions.try_lock();
    ASSERT_TRUE(s.has_value());
    const PeerSession* restored = (*s)->find("peer-b");
    if (c.restored == 0) {
      EXPECT_EQ(restored, nullptr);
      // Half a ratchet state is passed over quietly: no session, no summary line and no failure
      // line.
      EXPECT_EQ(log.count("crypto sessions"), 0);
      EXPECT_EQ(log.count("Failed to restore"), 0);
      continue;
    }
    ASSERT_NE(restored, nullptr);
    // The key must be the one from the peer's own contact. In the first case this is what tells it
    // from the decoy's.
    EXPECT_EQ(restored->peer_identity_key, pair.peer_key);
    EXPECT_EQ(log.count("[ZOLV] Restored 1 crypto sessions from database"), 1);
  }
}

}  // namespace
}  // namespace zolv_desktop_lib
