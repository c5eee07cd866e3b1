/*
 * Drives Persistence against a real SQLite file and checks both what its calls return and what
 * they leave in the tables. The fixture opens one store per test; tests write and read through
 * db(), and use exec and count to plant rows the normal calls would not write or to look at the
 * tables directly. Reads have two layers: the outer result says whether the read worked, the value
 * inside says what was found. Much of the checking concerns the full-text index, which must keep
 * one row per stored message through saves, replacements, deletions, rollbacks and a reopen.
 */
#include <limits>

#include <zolv_crypto/clock.hpp>

#include "database_queries.hpp"
#include "storage_fixture.hpp"
#include "zolv_desktop_lib/persistence.hpp"

namespace {

using namespace storage_test;
using zolv_desktop_lib::Contact;
using zolv_desktop_lib::Message;
using zolv_desktop_lib::Persistence;
using zolv_desktop_lib::SearchResult;

// Builds a message of the user's own; tests that need a peer's message clear is_mine afterwards.
// The timestamp counts milliseconds, as the cleanup tests rely on.
Message make_msg(std::string id, std::string conv, std::string text, uint64_t ts) {
  Message m;
  m.id = std::move(id);
  m.conversation_id = std::move(conv);
  m.text = std::move(text);
  m.timestamp = ts;
  m.is_mine = true;
  m.status = "sent";
  return m;
}

// Operations run on an unkeyed file opened by the same code: the statements are the same, and
// the tests stay fast.
class Operations : public StorageTest {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests may use db() without
  // checking it. TearDown still runs then, and resetting an empty optional does nothing.
  void SetUp() override {
    StorageTest::SetUp();
    auto p = Persistence::open_file(base_ / "ops.db", nullptr);
    ASSERT_TRUE(p.has_value()) << p.error();
    db_.emplace(std::move(*p));
  }
  void TearDown() override {
    // The store is destroyed before the base fixture is torn down, the reverse of SetUp, so it
    // does not outlive what that fixture set up.
    db_.reset();
    StorageTest::TearDown();
  }
  // Needs db_ to be filled; a test that closes the store must not call this until it has put a new
  // one in.
  Persistence& db() { return *db_; }
  // The ASSERT leaves only this helper: the failure is recorded, but the calling test carries on
  // with its next line.
  void exec(const std::string& sql) { ASSERT_TRUE(execute(db(), sql).has_value()) << sql; }
  int64_t count(const std::string& sql) { return scalar(connection(db()), sql); }
  // Keeps the order of the results, which is by rank; tests that care only about which messages
  // were found sort afterwards.
  std::vector<std::string> ids(const std::vector<SearchResult>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.message_id);
    return out;
  }

  // An optional, so that a test can close the file and open it again.
  std::optional<Persistence> db_;
};

// load_kv separates three outcomes: a failed read, a read that found no value (an inner nullopt)
// and a value, which may have no bytes.
TEST_F(Operations, KeyValueStore) {
  EXPECT_EQ(*db().load_kv("missing"), std::nullopt);
  ASSERT_TRUE(db().save_kv("empty", std::vector<uint8_t>{}));
  // An empty value counts as stored, so the inner optional must be filled before its length is
  // looked at.
  ASSERT_TRUE(db().load_kv("empty")->has_value());
  EXPECT_TRUE((*db().load_kv("empty"))->empty());
  ASSERT_TRUE(db().save_kv("k", std::vector<uint8_t>{0, 1, 255}));
  ASSERT_TRUE(db().save_kv("k", std::string_view("replaced")));
  EXPECT_EQ(**db().load_kv("k"), (std::vector<uint8_t>{'r', 'e', 'p', 'l', 'a', 'c', 'e', 'd'}));
  // A value written as TEXT by another tool is not a byte string.
  exec("INSERT INTO identity (key, value) VALUES ('as_text', 'hello')");
  EXPECT_EQ(*db().load_kv("as_text"), std::nullopt);
  // Keys are data, never SQL.
  ASSERT_TRUE(db().save_kv("x'); DROP TABLE identity; --", std::string_view("v")));
  // Finding the value under the same odd key also shows that the table still exists, since
  // otherwise the read would fail.
  EXPECT_TRUE(db().load_kv("x'); DROP TABLE identity; --")->has_value());
}

// Saving a contact again replaces the whole row: the second save of c1 has no peer, so the earlier
// peerA must be gone rather than kept.
TEST_F(Operations, ContactsReplaceIncludingThePeer) {
  ASSERT_TRUE(db().save_contact({"c1", "Alice", "aa", "conv1"}, std::string("peerA")));
  ASSERT_TRUE(db().save_contact({"c2", "Bob", "bb", "conv2"}, std::nullopt));
  ASSERT_TRUE(db().save_contact({"c1", "Alice 2", "aa", "conv1"}, std::nullopt));
  auto with_peers = db().load_contacts_with_peers();
  ASSERT_TRUE(with_peers.has_value());
  ASSERT_EQ(with_peers->size(), 2u);
  for (const auto& [c, peer] : *with_peers) EXPECT_EQ(peer, std::nullopt) << c.id;
  auto contacts = *db().load_contacts();
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_TRUE(std::find(contacts.begin(), contacts.end(), Contact{"c1", "Alice 2", "aa", "conv1"}) != contacts.end());
  // A damaged row is skipped, not an error.
  exec("INSERT INTO contacts VALUES ('c3', x'4142', 'cc', 'conv3', NULL)");
  // The third row holds a blob where the display name should be text, so loading still returns two
  // contacts. The count below finds three, because skipping does not delete the row.
  EXPECT_EQ(db().load_contacts()->size(), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM contacts WHERE peer_id IS NULL"), 3);
}

// The later message is saved first, so the order of the loaded list can come only from the
// timestamps, not from insertion.
TEST_F(Operations, MessagesRoundTripOldestFirst) {
  auto a = make_msg("m1", "conv", "second", 2000);
  a.attachment_path = "/media/x.png";
  a.attachment_name = "x.png";
  a.attachment_mime = "image/png";
  a.encrypted_size = 1234;
  a.ratchet_message_number = 9;   // not stored
  a.reply_to_id = "m0";           // not stored
  a.reactions = {{"👍", 1, true}};  // not stored
  a.forwarded = a.view_once = true;
  auto b = make_msg("m2", "conv", "first", 1000);
  b.is_mine = false;
  b.status = "delivered";
  ASSERT_TRUE(db().save_message(a));
  ASSERT_TRUE(db().save_message(b));
  ASSERT_TRUE(db().save_message(make_msg("m3", "other", "elsewhere", 1)));

  auto got = db().load_messages("conv");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], b);
  // The expected message is the saved one with the unstored fields set back to their defaults; the
  // attachment fields and the size must survive.
  Message expected_a = a;
  expected_a.ratchet_message_number = 0;
  expected_a.reply_to_id.reset();
  expected_a.reactions.clear();
  expected_a.forwarded = expected_a.view_once = false;
  EXPECT_EQ((*got)[1], expected_a);
  EXPECT_TRUE(db().load_messages("nobody")->empty());

  // Rows with a wrong type are skipped; a NULL size reads as 0.
  exec("INSERT INTO messages (id, conversation_id, text, timestamp, is_mine, status) VALUES "
       "('bad', 'conv', 't', 'not a number', 1, 'sent')");
  exec("INSERT INTO messages (id, conversation_id, text, timestamp, is_mine, status, encrypted_size) VALUES "
       "('nullsize', 'conv', 't', 3000, 0, 'read', NULL)");
  got = db().load_messages("conv");
  // The two saved messages and nullsize; the row with the text timestamp is left out. At 3000,
  // nullsize is the newest and therefore last.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(got->back().id, "nullsize");
  EXPECT_EQ(got->back().encrypted_size, 0u);

  // Timestamps above the signed range keep their 64 bits.
  ASSERT_TRUE(db().save_message(make_msg("big", "big", "t", std::numeric_limits<uint64_t>::max())));
  // SQLite integers are signed 64-bit, and 2^64 - 1 has the bit pattern of -1 there; reading must
  // turn it back into the unsigned value.
  EXPECT_EQ(db().load_messages("big")->at(0).timestamp, std::numeric_limits<uint64_t>::max());

  auto convs = *db().load_conversation_ids();
  std::sort(convs.begin(), convs.end());
  EXPECT_EQ(convs, (std::vector<std::string>{"big", "conv", "other"}));
}

// A state is identified by conversation and direction together. Four saves leave three rows,
// because the second "recv" replaces the first, and an unfamiliar direction is kept like the
// others.
TEST_F(Operations, RatchetStatesAndPeerMap) {
  const std::vector<uint8_t> send = {1, 2, 3}, recv = {4, 5};
  ASSERT_TRUE(db().save_ratchet_state("conv", "send", send));
  ASSERT_TRUE(db().save_ratchet_state("conv", "recv", std::vector<uint8_t>{9}));
  ASSERT_TRUE(db().save_ratchet_state("conv", "recv", recv));
  ASSERT_TRUE(db().save_ratchet_state("conv", "sideways", std::vector<uint8_t>{}));
  auto states = db().load_all_ratchet_states();
  ASSERT_TRUE(states.has_value());
  ASSERT_EQ(states->size(), 3u);
  std::map<std::string, std::vector<uint8_t>> by_dir;
  // Copied into plain vectors for comparing. Direction alone is enough as the key, since one
  // conversation is used.
  for (const auto& s : *states) by_dir[s.direction].assign(s.state_bytes.span().begin(), s.state_bytes.span().end());
  EXPECT_EQ(by_dir["send"], send);
  EXPECT_EQ(by_dir["recv"], recv);
  // Uses contains because operator[] would insert an empty entry, which could not be told from the
  // empty state saved here.
  EXPECT_TRUE(by_dir.contains("sideways"));

  ASSERT_TRUE(db().save_peer_conversation("peerA", "conv1"));
  ASSERT_TRUE(db().save_peer_conversation("peerB", "conv2"));
  ASSERT_TRUE(db().save_peer_conversation("peerA", "conv3"));
  // A peer maps to one conversation: the second save for peerA replaced conv1 with conv3.
  EXPECT_EQ(*db().load_peer_conversations(),
            (std::map<std::string, std::string>{{"peerA", "conv3"}, {"peerB", "conv2"}}));
}

// The clock stands at day 10 and the messages lie at days 1, 9 and 11. Keeping 5 days puts the
// cutoff at day 5 and removes only the first; keeping 0 days puts it at day 10 and removes the
// second, while the one from the future stays.
TEST_F(Operations, CleanupUsesTheClockAndLogs) {
  zolv_crypto::ManualClock clock(10 * 86400000LL);
  zolv_crypto::ScopedClock scoped(clock);
  ASSERT_TRUE(db().save_message(make_msg("old", "日本語の会話", "old", 1 * 86400000ULL)));
  ASSERT_TRUE(db().save_message(make_msg("recent", "日本語の会話", "recent", 9 * 86400000ULL)));
  ASSERT_TRUE(db().save_message(make_msg("future", "日本語の会話", "future", 11 * 86400000ULL)));
  ASSERT_TRUE(db().save_message(make_msg("elsewhere", "x", "old too", 1)));

  LogCapture log("zolv_desktop_lib::persistence");
  // 100000 days reach back far beyond the clock's zero. The cutoff must not wrap round to a huge
  // value, which would delete everything; nothing is removed, and then nothing is logged either.
  EXPECT_EQ(*db().cleanup_old_messages("日本語の会話", 100000, zolv_desktop_lib::retention_cutoff(100000)), 0u);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(*db().cleanup_old_messages("日本語の会話", 5, zolv_desktop_lib::retention_cutoff(5)), 1u);
  // The identifier is cut to 8 bytes without splitting a character: two 3-byte characters.
  EXPECT_TRUE(log.contains("info [ZOLV] Scheduled deletion: removed 1 messages older than 5 days from 日本"))
      << (log.lines().empty() ? "" : log.lines().back());
  EXPECT_EQ(*db().cleanup_old_messages("日本語の会話", 0, zolv_desktop_lib::retention_cutoff(0)), 1u);
  auto left = *db().load_messages("日本語の会話");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "future");
  // The message in x is older than the cutoffs of 5 and 0 days, yet stays because cleanup is
  // limited to the named conversation.
  EXPECT_EQ(db().load_messages("x")->size(), 1u);
}

// One full-text row per stored message, whichever way messages come and go.
TEST_F(Operations, FullTextRowsFollowTheMessages) {
  ASSERT_TRUE(db().save_message(make_msg("m1", "c1", "apple banana", 1)));
  // The same identifier replaces the stored message, so the index row for the old text must go
  // too: banana finds nothing any more, and the count stays 1.
  ASSERT_TRUE(db().save_message(make_msg("m1", "c1", "apple cherry", 2)));
  EXPECT_EQ(count("SELECT count(*) FROM messages_fts"), 1);
  EXPECT_TRUE(db().search_messages("banana", std::nullopt, 10)->empty());
  EXPECT_EQ(ids(*db().search_messages("cherry", std::nullopt, 10)), std::vector<std::string>{"m1"});

  ASSERT_TRUE(db().save_message(make_msg("m2", "c1", "apple pie", 3)));
  ASSERT_TRUE(db().save_message(make_msg("m3", "c2", "apple tart", 4)));
  // The default scope deletes by identifier alone, and the result is the number of messages
  // removed.
  ASSERT_EQ(db().delete_messages(std::vector<std::string>{"m2"}, {}), 1);
  EXPECT_EQ(count("SELECT count(*) FROM messages_fts"), 2);
  auto hits = ids(*db().search_messages("apple", std::nullopt, 10));
  std::sort(hits.begin(), hits.end());
  EXPECT_EQ(hits, (std::vector<std::string>{"m1", "m3"}));

  ASSERT_EQ(db().delete_conversation_messages("c2"), 1);
  EXPECT_EQ(ids(*db().search_messages("apple", std::nullopt, 10)), std::vector<std::string>{"m1"});

  zolv_crypto::ManualClock clock(1000000);
  zolv_crypto::ScopedClock scoped(clock);
  // Only m1 is left by now; its timestamp of 2 lies before the cutoff, which equals the clock at
  // 1000000.
  EXPECT_EQ(*db().cleanup_old_messages("c1", 0, zolv_desktop_lib::retention_cutoff(0)), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM messages_fts"), 0);
  EXPECT_TRUE(db().search_messages("apple", std::nullopt, 10)->empty());
}

// Indexing a message that is not stored writes no row a later save would duplicate.
TEST_F(Operations, IndexingOnlyStoredMessages) {
  ASSERT_TRUE(db().index_message(make_msg("ghost", "c1", "apple pie", 1)));
  EXPECT_EQ(count("SELECT count(*) FROM messages_fts"), 0);
  ASSERT_TRUE(db().save_message(make_msg("ghost", "c1", "apple pie", 1)));
  // For a stored message, indexing again replaces its row instead of adding a second one.
  ASSERT_TRUE(db().index_message(make_msg("ghost", "c1", "apple tart", 1)));
  EXPECT_EQ(count("SELECT count(*) FROM messages_fts"), 1);
  EXPECT_EQ(ids(*db().search_messages("apple", std::nullopt, 10)), std::vector<std::string>{"ghost"});
}

// A file whose index still holds rows of deleted messages (written before the index followed
// every delete) loses them on open, once; search never shows them.
TEST_F(Operations, OpenDropsStaleFullTextRowsOfOlderFiles) {
  ASSERT_TRUE(db().save_message(make_msg("m1", "c1", "apple pie", 1)));
  ASSERT_TRUE(db().save_message(make_msg("m2", "c1", "apple tart", 2)));
  // Without the trigger, the next delete leaves the index row of m2 behind. Together with the
  // planted row for "gone", the index then holds two rows with no message.
  exec("DROP TRIGGER messages_fts_delete");
  ASSERT_EQ(execute(db(), "DELETE FROM messages WHERE id = ?1", {std::string("m2")}), 1);
  exec("INSERT INTO messages_fts(rowid, text, conversation_id, message_id) VALUES (900, 'apple crumble', 'c1', 'gone')");
  exec("PRAGMA user_version = 0");
  // Closes the file before it is opened a second time; the version set to 0 above is what makes
  // the open do its cleaning.
  db_.reset();

  auto reopened = Persistence::open_file(base_ / "ops.db", nullptr);
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  db_.emplace(std::move(*reopened));
  EXPECT_EQ(count("SELECT count(*) FROM messages_fts"), 1);
  EXPECT_EQ(ids(*db().search_messages("apple", std::nullopt, 10)), std::vector<std::string>{"m1"});
  EXPECT_EQ(ids(*db().search_messages("apple", std::string("c1"), 10)), std::vector<std::string>{"m1"});
  // Opening records version 1, so the cleaning is not repeated the next time.
  EXPECT_EQ(count("PRAGMA user_version"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name = 'messages_fts_delete'"), 1);  // made again

}

// Query text is matched as plain words, with the full-text query syntax having no effect. "cafe
// AND" finds nothing because no message contains both words: m4 has "AND" but no "cafe". In the
// same way "col:cafe" does not act as a column filter.
TEST_F(Operations, SearchTakesTheUsersWords) {
  ASSERT_TRUE(db().save_message(make_msg("m1", "c1", "meet at the well-known cafe tomorrow", 1)));
  ASSERT_TRUE(db().save_message(make_msg("m2", "c1", "the cafe is closed", 2)));
  ASSERT_TRUE(db().save_message(make_msg("m3", "c2", "cafe cafe cafe in the other chat", 3)));
  ASSERT_TRUE(db().save_message(make_msg("m4", "c2", "she said \"hi\" AND left", 4)));

  struct Case {
    const char* query;
    std::vector<std::string> hits;  // sorted
  };
  const std::vector<Case> cases = {
      {"cafe", {"m1", "m2", "m3"}},
      {"well-known", {"m1"}},        // a hyphen is a word joiner, not the NOT operator
      {"\"", {}},                    // an unbalanced quote finds nothing, without an error
      {"\"hi\"", {"m4"}},
      {"AND", {"m4"}},               // operator words are words
      {"cafe AND", {}},
      {"NEAR(cafe", {}},             // the phrase "near cafe"
      {"cafe,", {"m1", "m2", "m3"}},
      {"cafe*", {"m1", "m2", "m3"}},
      {"  the   closed ", {"m2"}},   // every word must occur
      {"", {}},
      {"   ", {}},
      {"absent", {}},
      {"col:cafe", {}},
  };
  for (const auto& c : cases) {
    auto r = db().search_messages(c.query, std::nullopt, 50);
    ASSERT_TRUE(r.has_value()) << c.query << ": " << r.error();
    auto got = ids(*r);
    // Sorted because this table fixes which messages match, not their rank.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.hits) << "query [" << c.query << "]";
  }

  auto in_c2 = *db().search_messages("cafe", std::string("c2"), 50);
  EXPECT_EQ(ids(in_c2), std::vector<std::string>{"m3"});
  EXPECT_EQ(in_c2[0].conversation_id, "c2");
  // Every hit is marked, not just the first, and a text this short is shown whole, without dots at
  // either end.
  EXPECT_EQ(in_c2[0].snippet, "**cafe** **cafe** **cafe** in the other chat");

  // Best match first; limit honoured; a limit beyond the signed range is clamped, not negative.
  EXPECT_EQ(ids(*db().search_messages("cafe", std::nullopt, 1)), std::vector<std::string>{"m3"});
  EXPECT_EQ(db().search_messages("cafe", std::nullopt, std::numeric_limits<uint64_t>::max())->size(), 3u);
  EXPECT_EQ(db().search_messages("cafe", std::nullopt, 0)->size(), 0u);
}

// The text has 121 words with the hit in the middle, so the excerpt must leave words out on both
// sides and show that with dots at each end.
TEST_F(Operations, SnippetMarksHitsAndCuts) {
  std::string text;
  for (int i = 0; i < 60; ++i) text += "word" + std::to_string(i) + " ";
  text += "needle";
  for (int i = 0; i < 60; ++i) text += " tail" + std::to_string(i);
  ASSERT_TRUE(db().save_message(make_msg("long", "c", text, 1)));
  auto r = *db().search_messages("needle", std::nullopt, 5);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].snippet.starts_with("...")) << r[0].snippet;
  EXPECT_TRUE(r[0].snippet.ends_with("...")) << r[0].snippet;
  EXPECT_NE(r[0].snippet.find("**needle**"), std::string::npos);
}

// Interrupts every statement of the connection while alive (SQLITE_INTERRUPT on the next step).
class Interrupt {
 public:
  // The progress handler runs after each virtual machine instruction, and its non-zero return
  // makes SQLite abort the statement. The connection is borrowed and must outlive this object.
  explicit Interrupt(sqlite3* db) : db_(db) {
    sqlite3_progress_handler(db_, 1, [](void*) { return 1; }, nullptr);
  }
  // A count of 0 with a null callback removes the handler, so statements run normally again after
  // the scope.
  ~Interrupt() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

 private:
  sqlite3* db_;
};

// Both rows are saved before the interrupts begin, since writes would be aborted as well. A caller
// that took a failed read for "no value" could overwrite good data with an empty default.
TEST_F(Operations, FailedReadsAreErrorsNeverAbsentOrPartial) {
  ASSERT_TRUE(db().save_kv("starred", std::string_view("[\"m1\"]")));
  ASSERT_TRUE(db().save_message(make_msg("m1", "c1", "hello world", 1)));
  {
    Interrupt interrupt(connection(db()));
    auto kv = db().load_kv("starred");
    ASSERT_FALSE(kv.has_value());
    // The error text is the name of the operation followed by SQLite's own message.
    EXPECT_EQ(kv.error(), "load kv: interrupted");
    auto missing = db().load_kv("never_saved");
    ASSERT_FALSE(missing.has_value());  // even a key that does not exist: the read did not happen
    auto found = db().search_messages("hello", std::nullopt, 50);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), "search: interrupted");
  }
  // The aborted reads leave the connection usable: the same calls now return the complete data.
  EXPECT_EQ(**db().load_kv("starred"), (std::vector<uint8_t>{'[', '"', 'm', '1', '"', ']'}));
  EXPECT_EQ(db().search_messages("hello", std::nullopt, 50)->size(), 1u);
}

TEST_F(Operations, MessageAndItsIndexRowAreOneTransaction) {
  // The connection's statements whose text starts so (the full-text module keeps its own too).
  auto statements = [&](std::string_view prefix) {
    // Walks the prepared statements of the connection and keeps their handles, so that two calls
    // can be compared by pointer.
    std::vector<sqlite3_stmt*> out;
    for (sqlite3_stmt* s = sqlite3_next_stmt(connection(db()), nullptr); s != nullptr;
         s = sqlite3_next_stmt(connection(db()), s)) {
      if (std::string_view(sqlite3_sql(s)).starts_with(prefix)) out.push_back(s);
    }
    return out;
  };
  ASSERT_TRUE(db().save_message(make_msg("m1", "c1", "first", 1)));
  // The space at the end of the prefix matters: without it, the statement for messages_fts would
  // match too.
  const auto insert = statements("INSERT OR REPLACE INTO messages ");
  const auto index = statements("INSERT OR REPLACE INTO messages_fts");
  ASSERT_EQ(insert.size(), 1u);
  ASSERT_EQ(index.size(), 1u);
  // Adds m2 to m19, 18 messages, which with m1 makes the 19 rows counted below in both tables.
  for (int i = 2; i < 20; ++i) ASSERT_TRUE(db().save_message(make_msg("m" + std::to_string(i), "c1", "more", i)));
  EXPECT_EQ(statements("INSERT OR REPLACE INTO messages "), insert);  // prepared once, reused
  EXPECT_EQ(statements("INSERT OR REPLACE INTO messages_fts"), index);
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 19);
  EXPECT_EQ(count("SELECT count(*) FROM messages_fts"), 19);
  EXPECT_EQ(count("PRAGMA synchronous"), 2);  // FULL
  // Autocommit is non-zero while no transaction is open.
  EXPECT_NE(sqlite3_get_autocommit(connection(db())), 0);  // nothing left open

  // The index row cannot be written: the message row is not kept either.
  exec("ALTER TABLE messages_fts RENAME TO fts_aside");
  // An ordinary table takes the index's name and refuses just the identifier 'lost', so the save
  // fails at its index row. Neither row may remain, and no transaction may stay open.
  exec("CREATE TABLE messages_fts (text, conversation_id, message_id CHECK (message_id <> 'lost'))");
  auto r = db().save_message(make_msg("lost", "c1", "never indexed", 30));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "save message: CHECK constraint failed: message_id <> 'lost'");
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE id = 'lost'"), 0);
  EXPECT_NE(sqlite3_get_autocommit(connection(db())), 0);
  exec("DROP TABLE messages_fts");
  // Puts the real index back with its 19 rows, so the next save also shows that the store recovers
  // after the failure.
  exec("ALTER TABLE fts_aside RENAME TO messages_fts");
  ASSERT_TRUE(db().save_message(make_msg("kept", "c1", "indexed now", 31)));
  EXPECT_EQ(ids(*db().search_messages("indexed", std::nullopt, 5)), std::vector<std::string>{"kept"});

  // Inside a caller's own transaction the save nests and rolls back with it.
  exec("BEGIN");
  // SQLite refuses a BEGIN inside an open transaction, so the save has to nest in another way and
  // leave the final decision to the outer one.
  ASSERT_TRUE(db().save_message(make_msg("nested", "c1", "inner", 32)));
  exec("ROLLBACK");
  EXPECT_EQ(count("SELECT count(*) FROM messages WHERE id = 'nested'"), 0);
  // The 19 earlier rows and "kept"; the row for "nested" went with the rollback.
  EXPECT_EQ(count("SELECT count(*) FROM messages_fts"), 20);
}

// The name holds a quote and a comment marker, which would break the statement if pasted into it.
// The contact is found by its conversation, not by its own identifier, and the other contact keeps
// its name.
TEST_F(Operations, RenameBindsParameters) {
  ASSERT_TRUE(db().save_contact({"c1", "Old", "aa", "conv1"}, std::nullopt));
  ASSERT_TRUE(db().save_contact({"c2", "Other", "bb", "conv2"}, std::nullopt));
  ASSERT_TRUE(db().rename_contact("conv1", "New'; --"));
  EXPECT_EQ(count("SELECT count(*) FROM contacts WHERE display_name = 'New''; --' AND id = 'c1'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM contacts WHERE display_name = 'Other'"), 1);
}

// Deletions by identifier keep to their scope: a peer's reach only its own copies in its
// conversation; the user's go by identifier alone.
TEST_F(Operations, MessageDeletionsKeepToTheirScope) {
  // The identifiers left are listed alphabetically, the order in which the loop below asks for
  // them.
  struct Case {
    std::vector<std::string> ids;
    zolv_desktop_lib::MessageScope scope;
    int64_t removed;
    std::vector<std::string> left;
  };
  // With {"c1", true} only messages in c1 that are not the user's own may go, so "mine" survives
  // although it is named. With {"c1", false} ownership no longer matters, but "elsewhere" lies in
  // c2 and stays. The empty scope limits neither. Unknown identifiers and an empty list remove
  // nothing and are not errors.
  const std::vector<Case> cases = {
      {{"mine", "theirs", "elsewhere"}, {"c1", true}, 1, {"elsewhere", "mine"}},
      {{"mine", "elsewhere"}, {"c1", false}, 1, {"elsewhere", "theirs"}},
      {{"elsewhere"}, {}, 1, {"mine", "theirs"}},
      {{"absent"}, {}, 0, {"elsewhere", "mine", "theirs"}},
      {{}, {}, 0, {"elsewhere", "mine", "theirs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    // The cases share one file, so each starts by clearing the messages of the one before.
    exec("DELETE FROM messages");
    auto theirs = make_msg("theirs", "c1", "b", 2), elsewhere = make_msg("elsewhere", "c2", "c", 3);
    theirs.is_mine = elsewhere.is_mine = false;
    for (const auto& m : {make_msg("mine", "c1", "a", 1), theirs, elsewhere}) ASSERT_TRUE(db().save_message(m));
    EXPECT_EQ(db().delete_messages(c.ids, c.scope), c.removed);
    std::vector<std::string> left;
    for (const char* id : {"elsewhere", "mine", "theirs"}) {
      if (*db().message_exists(id)) left.push_back(id);
    }
    EXPECT_EQ(left, c.left);
    EXPECT_NE(sqlite3_get_autocommit(connection(db())), 0);
  }
}

TEST_F(Operations, DeletedConversationTakesItsRowsAlong) {
  // Both conversations get one row in each of the four tables, so the checks can show that
  // deleting one leaves the other alone.
  for (const char* conv : {"conv1", "conv2"}) {
    const std::string id(conv);
    ASSERT_TRUE(db().save_message(make_msg("m-" + id, id, "hi", 1)));
    ASSERT_TRUE(db().save_contact({"k-" + id, "Name", "aa", id}, "peer-" + id));
    ASSERT_TRUE(db().save_ratchet_state(id, "send", std::vector<uint8_t>{1, 2}));
    ASSERT_TRUE(db().save_peer_conversation("peer-" + id, id));
  }
  // The result lists the parts that failed; an empty list means that nothing did.
  EXPECT_TRUE(db().delete_conversation("conv1").empty());
  for (const char* table : {"messages", "contacts", "ratchet_state", "peer_conversations"}) {
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " WHERE conversation_id = 'conv1'"), 0) << table;
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " WHERE conversation_id = 'conv2'"), 1) << table;
  }
  // A part that fails is reported; the others still go.
  exec("DROP TABLE ratchet_state");
  EXPECT_EQ(db().delete_conversation("conv2"), std::vector<std::string>{"no such table: ratchet_state"});
  EXPECT_EQ(count("SELECT count(*) FROM peer_conversations"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM messages"), 0);

  ASSERT_TRUE(db().save_peer_conversation("peer-a", "conv3"));
  ASSERT_TRUE(db().save_peer_conversation("peer-b", "conv3"));
  // Removal goes by peer: the other peer of the same conversation keeps its entry.
  ASSERT_TRUE(db().remove_peer_conversation("peer-a"));
  EXPECT_EQ(*db().load_peer_conversations(), (std::map<std::string, std::string>{{"peer-b", "conv3"}}));
}

TEST_F(Operations, WriteTransactionKeepsOnlyWhatIsCommitted) {
  {
    // Leaves its scope without commit, and the destructor undoes the save.
    zolv_desktop_lib::WriteTransaction tx(db());
    ASSERT_TRUE(db().save_message(make_msg("dropped", "c1", "a", 1)));
  }
  {
    zolv_desktop_lib::WriteTransaction tx(db());
    ASSERT_TRUE(db().save_message(make_msg("kept", "c1", "b", 2)));
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_FALSE(*db().message_exists("dropped"));
  EXPECT_TRUE(*db().message_exists("kept"));
  EXPECT_NE(sqlite3_get_autocommit(connection(db())), 0);
  exec("BEGIN");  // a transaction already open: this one cannot begin
  // The constructor does not report that it could not begin; commit does, so its result must be
  // checked.
  zolv_desktop_lib::WriteTransaction inner(db());
  EXPECT_EQ(inner.commit(), std::unexpected(std::string("cannot begin a transaction")));
  // Ends the transaction opened by hand above, which the failed inner one did not close.
  exec("ROLLBACK");
}

}  // namespace
