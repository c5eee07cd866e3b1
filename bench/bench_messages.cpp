// Message search and message saves on the keyed database, each beside the raw statements it
// stands for on the same connection: search over 100,000 stored messages (a word in about 1 % of
// them, one in about 0.01 %, with and without a conversation filter, at most 50 hits), and one
// message with its full-text row saved in one commit. The summary prints the ratios.
#include <benchmark/benchmark.h>

#include <sqlcipher/sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include <zolv_crypto/random.hpp>

#include "zolv_desktop_lib/persistence.hpp"
// The raw forms reach the connection through the tests' door.
#include "../src/tests/storage/database_queries.hpp"

namespace {

namespace fs = std::filesystem;
using zolv_desktop_lib::Message;
using zolv_desktop_lib::Persistence;
using zolv_desktop_lib::SearchResult;

// Times application calls against hand-written SQL and pairs the results by benchmark name. The
// search cases share one database that is filled on first use, and the save cases share a second
// one, so growth from saves leaves the search index alone. Raw cases borrow the connection inside
// the same Persistence object. Every search case leaves its hit count as a counter; the reporter
// collects times and counts by function name while the benchmarks run, and main prints the ratios
// afterwards, then deletes the folder holding both files.
constexpr int kMessages = 100'000;
constexpr int kConversations = 100;
// The limit bites in one pair of cases only. The common word is in 1,031 messages (0, 97, ...
// 99,910), cut to 50; within the filter conversation it is in 11, and the rare word is in 11
// overall and 1 there.
constexpr uint64_t kLimit = 50;
// The words' periods are prime to the number of conversations, so their hits spread over every
// conversation and the filtered cases find some: the filter conversation holds about 10 of the
// common word's hits and one of the rare word's (message 9,973).
constexpr int kCommonEvery = 97;
constexpr int kRareEvery = 9973;
constexpr const char* kCommonWord = "amber";   // in about 1 % of messages
constexpr const char* kRareWord = "quokka";    // in about 0.01 %
constexpr const char* kFilterConversation = "conversation-73";

// The process id keeps the folders of simultaneous runs apart. The static is set up on the first
// call, so main's clean-up also gets a valid path when no benchmark opened a database.
fs::path bench_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("zolv-bench-messages-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

const zolv_crypto::SecretBytes& bench_key() {
  static const zolv_crypto::SecretBytes key = [] {
    zolv_crypto::SecretBytes k(32);
    zolv_crypto::random_bytes(k.span());
    return k;
  }();
  return key;
}

std::string conversation_of(int i) { return "conversation-" + std::to_string(i % kConversations); }

// The keyed database with the 100,000 messages, filled once for every search benchmark.
Persistence& search_db() {
  // The static makes the first caller pay for the filling; search() and raw_search() call this
  // before their timed loops, so the fill isn't measured. A failure ends the process, since there
  // is no benchmark state here to report it to.
  static std::optional<Persistence> db = [] {
    auto opened = Persistence::open_file(bench_dir() / "search.db", &bench_key());
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().c_str());
      std::exit(1);
    }
    // A fixed seed gives the same texts on each run, so figures from different runs search the
    // same data.
    std::mt19937 rng(7);
    std::vector<std::string> vocabulary;
    // Words such as w12x can't be confused with the two sought words, so the hits come only from
    // the two lines that add those on purpose.
    for (int w = 0; w < 3000; ++w) vocabulary.push_back("w" + std::to_string(w) + "x");
    // One transaction around the whole fill spares a commit for each of the 100,000 saves. It is
    // held in an optional so that it can be ended before the database object moves.
    std::optional<zolv_desktop_lib::WriteTransaction> tx(std::in_place, *opened);
    for (int i = 0; i < kMessages; ++i) {
      Message m;
      m.id = "msg-" + std::to_string(i);
      m.conversation_id = conversation_of(i);
      for (int w = 0; w < 14; ++w) m.text += vocabulary[rng() % vocabulary.size()] + " ";
      if (i % kCommonEvery == 0) m.text += std::string(kCommonWord) + " ";
      if (i % kRareEvery == 0) m.text += std::string(kRareWord) + " ";
      m.text += "end";
      m.timestamp = 1'700'000'000'000 + static_cast<uint64_t>(i);
      m.is_mine = i % 2 == 0;
      m.status = "read";
      if (auto r = opened->save_message(m); !r) {
        std::fprintf(stderr, "save: %s\n", r.error().c_str());
        std::exit(1);
      }
    }
    (void)tx->commit();
    // The transaction was built on *opened, so it has to be gone before the next line moves that
    // object away.
    tx.reset();
    return std::optional<Persistence>(std::move(*opened));
  }();
  return *db;
}

void search(benchmark::State& state, const char* word, bool filtered) {
  Persistence& db = search_db();
  const std::optional<std::string> filter =
      filtered ? std::optional<std::string>(kFilterConversation) : std::nullopt;
  std::size_t hits = 0;
  for (auto _ : state) {
    auto r = db.search_messages(word, filter, kLimit);
    if (!r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    hits = r->size();
    benchmark::DoNotOptimize(r->data());
  }
  state.counters["hits"] = static_cast<double>(hits);
}

// The raw statement: the same quoted word, snippet and order, prepared and run on the same
// connection, rows read into the same records.
void raw_search(benchmark::State& state, const char* word, bool filtered) {
  sqlite3* db = storage_test::connection(search_db());
  // The limit's placeholder shifts with the filter: ?3 after the conversation in ?2, otherwise ?2.
  // The bind calls below follow the same rule, so change both together.
  const std::string sql = std::string(
                              "SELECT message_id, conversation_id, snippet(messages_fts, 0, '**', '**', '...', 32) "
                              "FROM messages_fts WHERE messages_fts MATCH ?1 ") +
                          (filtered ? "AND conversation_id = ?2 ORDER BY rank LIMIT ?3" : "ORDER BY rank LIMIT ?2");
  // The double quotes make the word an FTS5 string, so it is matched as text and not read as query
  // syntax.
  const std::string match = std::string("\"") + word + "\"";
  std::size_t hits = 0;
  for (auto _ : state) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr);
    sqlite3_bind_text(s, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    if (filtered) sqlite3_bind_text(s, 2, kFilterConversation, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, filtered ? 3 : 2, static_cast<int64_t>(kLimit));
    std::vector<SearchResult> out;
    while (sqlite3_step(s) == SQLITE_ROW) {
      out.push_back({reinterpret_cast<const char*>(sqlite3_column_text(s, 0)),
                     reinterpret_cast<const char*>(sqlite3_column_text(s, 1)),
                     reinterpret_cast<const char*>(sqlite3_column_text(s, 2))});
    }
    sqlite3_finalize(s);
    hits = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["hits"] = static_cast<double>(hits);
}

// The summary finds partners by name: BM_X is compared with BM_RawX, so a new pair has to keep
// this pattern and get a row in print_summary().
void BM_SearchCommon(benchmark::State& s) { search(s, kCommonWord, false); }
void BM_RawSearchCommon(benchmark::State& s) { raw_search(s, kCommonWord, false); }
void BM_SearchCommonInConversation(benchmark::State& s) { search(s, kCommonWord, true); }
void BM_RawSearchCommonInConversation(benchmark::State& s) { raw_search(s, kCommonWord, true); }
void BM_SearchRare(benchmark::State& s) { search(s, kRareWord, false); }
void BM_RawSearchRare(benchmark::State& s) { raw_search(s, kRareWord, false); }
void BM_SearchRareInConversation(benchmark::State& s) { search(s, kRareWord, true); }
void BM_RawSearchRareInConversation(benchmark::State& s) { raw_search(s, kRareWord, true); }
BENCHMARK(BM_SearchCommon)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSearchCommon)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchCommonInConversation)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSearchCommonInConversation)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchRare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSearchRare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchRareInConversation)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawSearchRareInConversation)->Unit(benchmark::kMicrosecond);

// Saves: one keyed database (WAL, synchronous FULL, the application's schema) for both.
Persistence& save_db() {
  // Kept open across the repeated runs of both save benchmarks, so the tables go on growing
  // through the whole run.
  static std::optional<Persistence> db = [] {
    auto opened = Persistence::open_file(bench_dir() / "save.db", &bench_key());
    if (!opened) {
      std::fprintf(stderr, "open: %s\n", opened.error().c_str());
      std::exit(1);
    }
    return std::optional<Persistence>(std::move(*opened));
  }();
  return *db;
}

// Only the id and timestamp vary, so successive saves carry nearly the same amount of data: n = 3
// with "raw-" gives id raw-3 and timestamp 1,700,000,000,003. The prefixes keep the two
// benchmarks' ids apart in the shared table, where the raw INSERT OR REPLACE would otherwise
// overwrite a row instead of adding one.
Message save_sample(uint64_t n, const char* prefix) {
  Message m;
  m.id = prefix + std::to_string(n);
  m.conversation_id = "3f1c0b7e-0d52-4d8e-9b1e-5a1f3c2d4e6f";
  m.text = "See you at the station at half past eight, bring the blue folder please.";
  m.timestamp = 1'700'000'000'000 + n;
  m.is_mine = true;
  m.status = "sent";
  m.encrypted_size = 412;
  return m;
}

void BM_SaveMessage(benchmark::State& state) {
  Persistence& db = save_db();
  static uint64_t n = 0;  // distinct ids across repeated runs of the body
  for (auto _ : state) {
    const Message m = save_sample(n++, "app-");
    if (auto r = db.save_message(m); !r) {
      state.SkipWithError(r.error().c_str());
      break;
    }
  }
}

// The raw form: the same two rows in one explicit transaction, statements prepared once.
void BM_RawSaveMessage(benchmark::State& state) {
  sqlite3* db = storage_test::connection(save_db());
  sqlite3_stmt *begin = nullptr, *insert = nullptr, *index = nullptr, *commit = nullptr;
  sqlite3_prepare_v2(db, "BEGIN", -1, &begin, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT OR REPLACE INTO messages (id, conversation_id, text, timestamp, is_mine, status, "
                     "encrypted_size, attachment_path, attachment_name, attachment_mime) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                     -1, &insert, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO messages_fts(rowid, text, conversation_id, message_id) VALUES (?4, ?1, ?2, ?3)", -1,
                     &index, nullptr);
  sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
  static uint64_t n = 0;
  for (auto _ : state) {
    const Message m = save_sample(n++, "raw-");
    // Each statement is reset after its step so that it can run again in the next round; once a
    // step fails, ok keeps the later ones from running through the short circuit.
    bool ok = sqlite3_step(begin) == SQLITE_DONE;
    sqlite3_reset(begin);
    sqlite3_bind_text(insert, 1, m.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, m.conversation_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, m.text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 4, static_cast<int64_t>(m.timestamp));
    sqlite3_bind_int64(insert, 5, 1);
    sqlite3_bind_text(insert, 6, m.status.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 7, static_cast<int64_t>(m.encrypted_size));
    for (int i = 8; i <= 10; ++i) sqlite3_bind_null(insert, i);
    ok = ok && sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    sqlite3_bind_text(index, 1, m.text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(index, 2, m.conversation_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(index, 3, m.id.c_str(), -1, SQLITE_TRANSIENT);
    // Gives the full-text row the rowid of the messages row. It has to be read after the insert
    // step and before the index step, which is itself an insert and could change the value.
    sqlite3_bind_int64(index, 4, sqlite3_last_insert_rowid(db));
    ok = ok && sqlite3_step(index) == SQLITE_DONE;
    sqlite3_reset(index);
    ok = ok && sqlite3_step(commit) == SQLITE_DONE;
    sqlite3_reset(commit);
    if (!ok) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
  }
  for (sqlite3_stmt* s : {begin, insert, index, commit}) sqlite3_finalize(s);
}

BENCHMARK(BM_SaveMessage)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_RawSaveMessage)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// Remembers each benchmark's real time for the side-by-side summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      // The adjusted time is in the benchmark's own unit. The summary prints it as microseconds,
      // which holds because each registration in this file sets kMicrosecond.
      micros_[r.run_name.function_name] = r.GetAdjustedRealTime();
      if (auto h = r.counters.find("hits"); h != r.counters.end()) hits_[r.run_name.function_name] = h->second;
    }
  }
  void print_summary() const {
    std::printf("\nkeyed database, application call vs raw statements (real time)\n");
    row("search, common word", "BM_SearchCommon", 1.2);
    row("search, common word, one conversation", "BM_SearchCommonInConversation", 1.2);
    row("search, rare word", "BM_SearchRare", 1.2);
    row("search, rare word, one conversation", "BM_SearchRareInConversation", 1.2);
    row("save message + full-text row", "BM_SaveMessage", 1.1);
  }

 private:
  void row(const char* what, const std::string& name, double goal) const {
    const auto ours = micros_.find(name);
    // Dropping the three characters BM_ gives the partner's name: BM_SearchRare becomes
    // BM_RawSearchRare. If a filter left either one out, the row isn't printed.
    const auto raw = micros_.find("BM_Raw" + name.substr(3));
    if (ours == micros_.end() || raw == micros_.end()) return;
    std::printf("  %-40s %10.1f us vs %10.1f us  ratio %.2f (goal <= %.1f)", what, ours->second, raw->second,
                ours->second / raw->second, goal);
    // The save cases set no hits counter, so their row ends without this part.
    const auto hits = hits_.find(name), raw_hits = hits_.find("BM_Raw" + name.substr(3));
    if (hits != hits_.end() && raw_hits != hits_.end()) {
      // A case with no hits, or with other hits than the raw statement's, measures nothing.
      std::printf("  hits %.0f/%.0f%s", hits->second, raw_hits->second,
                  hits->second == 0 ? "  NO HITS" : hits->second != raw_hits->second ? "  HITS DIFFER" : "");
    }
    std::printf("\n");
  }
  std::map<std::string, double> micros_;
  std::map<std::string, double> hits_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_summary();
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code form reports failure without throwing, so a failed clean-up leaves the exit
  // status at 0.
  fs::remove_all(bench_dir(), ec);
  return 0;
}
