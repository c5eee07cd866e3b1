#pragma once
// Two ways to drive the commands: zolv-headless as a process (in-memory keychain, a manual clock
// the test moves), and in-process through the command table, where a test can reach the open
// database to seed or damage what only a broken store would hold.
#include <sqlcipher/sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <zolv_crypto/uuid.hpp>

#include "../storage/database_queries.hpp"
#include "../state/headless_process.hpp"
#include "../state/state_fixture.hpp"
#include "zolv_desktop_lib/commands.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib::test {

using json = nlohmann::ordered_json;

// The manual clock's start in the process tests (a Tuesday in 2023).
inline constexpr int64_t kT = 1'700'000'000'000;

// One call of a scripted table and its expected answer line ({"ok":…} or {"err":…}). In the
// expectation, "<uuid>" matches any lower-case version-4 UUID, "<any>" anything, and "$name"
// binds the value found there the first time and must equal it afterwards; in the arguments,
// "$name" is replaced by the bound value.
struct Step {
  std::string cmd;
  json args;
  json answer;
};
using Bindings = std::map<std::string, json>;

inline json substitute(const json& v, const Bindings& bound) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.starts_with("$") && bound.contains(s.substr(1))) return bound.at(s.substr(1));
    return v;
  }
  if (v.is_structured()) {
    json out = v;
    for (auto it = out.begin(); it != out.end(); ++it) *it = substitute(*it, bound);
    return out;
  }
  return v;
}

inline bool matches(const json& expected, const json& actual, Bindings& bound) {
  if (expected.is_string()) {
    const auto& s = expected.get_ref<const std::string&>();
    if (s == "<any>") return true;
    if (s == "<uuid>") {
      return actual.is_string() && zolv_crypto::canonical_uuid(actual.get<std::string>()) == actual.get<std::string>() &&
             actual.get<std::string>()[14] == '4';
    }
    if (s.starts_with("$")) {
      const auto [it, fresh] = bound.try_emplace(s.substr(1), actual);
      return fresh || it->second == actual;
    }
  }
  if (expected.type() != actual.type() || expected.size() != actual.size()) return false;
  if (expected.is_object()) {
    auto a = actual.begin();
    for (auto e = expected.begin(); e != expected.end(); ++e, ++a) {
      if (e.key() != a.key() || !matches(*e, *a, bound)) return false;
    }
    return true;
  }
  if (expected.is_array()) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (!matches(expected[i], actual[i], bound)) return false;
    }
    return true;
  }
  return expected == actual;
}

// `call(cmd, args)` gives the answer line.
template <typename Call>
void run_steps(Call&& call, const std::vector<Step>& steps, Bindings& bound) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const json args = substitute(step.args, bound);
    const json got = call(step.cmd, args);
    EXPECT_TRUE(matches(step.answer, got, bound))
        << "step " << i << ": " << step.cmd << " " << args.dump() << "\n  expected " << step.answer.dump()
        << "\n  got      " << got.dump();
  }
}

// One zolv-headless process with its own data folder, driven one call at a time.
class Headless {
 public:
  Headless(const std::filesystem::path& data_home, int64_t clock_ms = kT,
           std::map<std::string, std::string> env = {})
      : process_(true, with_data(std::move(env), data_home), {"--manual-clock", std::to_string(clock_ms)}) {}

  // The answer line without its id: {"ok":…} or {"err":"…"}.
  json call(const std::string& cmd, const json& args = json::object()) {
    const int id = ++next_id_;
    json line = process_.call(id, cmd, args);
    if (line.is_object()) line.erase("id");
    return line;
  }
  // The value of a call that must succeed.
  json ok(const std::string& cmd, const json& args = json::object()) {
    json line = call(cmd, args);
    EXPECT_TRUE(line.contains("ok")) << cmd << " " << args.dump() << " -> " << line.dump();
    return line.contains("ok") ? line["ok"] : json();
  }
  // The error text of a call that must fail.
  std::string err(const std::string& cmd, const json& args = json::object()) {
    json line = call(cmd, args);
    EXPECT_TRUE(line.contains("err")) << cmd << " " << args.dump() << " -> " << line.dump();
    return line.contains("err") ? line["err"].get<std::string>() : std::string();
  }
  void set_clock(int64_t ms) {
    const int id = ++next_id_;
    process_.send_raw(json{{"id", id}, {"clock_ms", ms}}.dump());
    auto got = process_.answers(1);
    EXPECT_EQ(got[id].value("ok", json("missing")), nullptr) << got[id].dump();
  }
  // Sends every call before reading any answer, so they run at the same time; answers in order.
  std::vector<json> concurrently(const std::vector<std::pair<std::string, json>>& calls) {
    const int first = next_id_ + 1;
    for (const auto& [cmd, args] : calls) process_.send(++next_id_, cmd, args);
    auto got = process_.answers(calls.size());
    std::vector<json> out;
    for (int id = first; id <= next_id_; ++id) {
      json line = got[id];
      if (line.is_object()) line.erase("id");
      out.push_back(std::move(line));
    }
    return out;
  }
  void run_table(const std::vector<Step>& steps, Bindings& bound) {
    run_steps([this](const std::string& c, const json& a) { return call(c, a); }, steps, bound);
  }
  std::string log() const { return process_.stderr_text(); }
  int finish() { return process_.finish(); }
  HeadlessProcess& process() { return process_; }

 private:
  static std::map<std::string, std::string> with_data(std::map<std::string, std::string> env,
                                                      const std::filesystem::path& data_home) {
    env["XDG_DATA_HOME"] = data_home.string();
    return env;
  }

  HeadlessProcess process_;
  int next_id_ = 0;
};

// A temporary folder for process tests.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zolv-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path data_home() const { return root_ / "data"; }

  std::filesystem::path root_;
};

// The command table in this process, over a ZolvState with a private data folder and an
// in-memory keychain.
class InProcessCommands : public DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    state_ = ZolvState::create();
  }

  // Runs the calls at the same time on a small pool and gives their answers in call order.
  std::vector<CommandResult> call_all(const std::vector<std::pair<std::string, nlohmann::json>>& calls,
                                      unsigned threads = 4) {
    asio::io_context io;
    const AppHandle app(io.get_executor(), {});
    std::vector<CommandResult> results(calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      Invocation inv{calls[i].first, calls[i].second, [&results, i](CommandResult r) { results[i] = std::move(r); }};
      EXPECT_TRUE(table_.dispatch(inv, state_, app)) << calls[i].first;
    }
    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
    return results;
  }
  CommandResult call(const std::string& name, const json& args = json::object()) {
    return call_all({{name, nlohmann::json::parse(args.dump())}}).front();
  }
  // The answer as zolv-headless writes it: {"ok":…} or {"err":…}.
  json line(const std::string& name, const json& args = json::object()) {
    const auto r = call(name, args);
    return r ? json{{"ok", *r}} : json{{"err", r.error()}};
  }
  void run_table(const std::vector<Step>& steps, Bindings& bound) {
    run_steps([this](const std::string& c, const json& a) { return line(c, a); }, steps, bound);
  }
  ordered_json ok(const std::string& name, const json& args = json::object()) {
    auto r = call(name, args);
    EXPECT_TRUE(r.has_value()) << name << " " << args.dump() << " -> " << r.error();
    return r ? *r : ordered_json();
  }

  // Runs `f` on the open database (the test's own statements, seeding, damage).
  void with_database(const std::function<void(Persistence&)>& f) {
    run([](std::shared_ptr<ZolvState> state, std::function<void(Persistence&)> fn) -> asio::awaitable<bool> {
      auto db = co_await state->persistence.lock();
      EXPECT_TRUE(db->has_value());
      if (db->has_value()) fn(**db);
      co_return true;
    }(state_, f));
  }
  std::optional<std::string> stored(const std::string& key) {
    std::optional<std::string> out;
    with_database([&](Persistence& db) {
      auto v = db.load_kv(key);
      ASSERT_TRUE(v.has_value()) << v.error();
      if (v->has_value()) out = std::string((*v)->begin(), (*v)->end());
    });
    return out;
  }
  void seed(const std::string& key, const std::string& value) {
    with_database([&](Persistence& db) { ASSERT_TRUE(db.save_kv(key, std::string_view(value)).has_value()); });
  }

  std::shared_ptr<ZolvState> state_;
  CommandTable table_ = build_command_table();
};

// Interrupts the next statement step on the connection, once: the read of a key-value list fails
// while the write after it would go through.
inline void interrupt_next_step(Persistence& db) { storage_test::interrupt_next_step(storage_test::connection(db)); }
inline void clear_interrupt(Persistence& db) { storage_test::interrupt_steps(storage_test::connection(db), false); }

}  // namespace zolv_desktop_lib::test
