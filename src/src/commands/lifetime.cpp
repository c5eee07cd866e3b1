// How long messages live: the per-conversation disappearing timer (stored and reported only) and
// the retention period that run_scheduled_deletion applies to the database and to memory.
#include <charconv>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <zolv_runtime/text_time.hpp>

#include "commands/groups.hpp"
#include "commands/shared.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/protocol.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib::commands {
namespace {

// The prefix keeps the two settings of one conversation apart in the shared key-value store: for
// the id "c1" this gives "disappearing:c1", while retention_key gives "retention:c1".
std::string disappearing_key(std::string_view conversation_id) {
  return "disappearing:" + std::string(conversation_id);
}
std::string retention_key(std::string_view conversation_id) { return "retention:" + std::string(conversation_id); }

// An optional "+" and one or more ASCII digits that fit T; anything else is absent.
template <typename T>
std::optional<T> read_stored_number(const std::expected<std::optional<std::vector<uint8_t>>, std::string>& stored) {
  // A failed load and a missing key are treated alike: both mean that no number is stored.
  if (!stored || !stored->has_value()) return std::nullopt;
  const auto& bytes = **stored;
  const char* p = reinterpret_cast<const char*>(bytes.data());
  const char* end = p + bytes.size();
  // std::from_chars accepts no leading "+", so it is stepped over by hand.
  if (p != end && *p == '+') ++p;
  // A digit must come next, which turns away an empty value, a lone "+" and "+-5".
  if (p == end || *p < '0' || *p > '9') return std::nullopt;
  T value{};
  const auto r = std::from_chars(p, end, value);
  // from_chars stops at the first character it cannot use, so the end check rejects "30d". The
  // error code catches digits too large for T, such as "4294967296" for uint32_t.
  if (r.ec != std::errc() || r.ptr != end) return std::nullopt;
  return value;
}

asio::awaitable<CommandResult> set_disappearing_timer(const Args& args, ZolvState& state, const AppHandle&) {
  auto conversation_id = args.required<std::string>("conversationId");
  CO_RETURN_IF_ERROR(conversation_id);
  auto seconds = args.required<uint64_t>("seconds");
  CO_RETURN_IF_ERROR(seconds);

  // Unlike the retention setter, this one needs an open database and reports a failed write to the
  // caller.
  auto db = co_await require_database(state);
  CO_RETURN_IF_ERROR(db);
  if (auto saved = (*db)->save_kv(disappearing_key(*conversation_id), std::string_view(std::to_string(*seconds)));
      !saved) {
    co_return std::unexpected(saved.error());
  }
  logging::logger(logging::kDesktopCommands)
      ->info("[ZOLV] Disappearing timer set: {}s for {}", *seconds, zolv_runtime::utf8_prefix_chars(*conversation_id, 8));
  co_return ordered_json(nullptr);
}

asio::awaitable<CommandResult> get_disappearing_timer(const Args& args, ZolvState& state, const AppHandle&) {
  auto conversation_id = args.required<std::string>("conversationId");
  CO_RETURN_IF_ERROR(conversation_id);
  auto db = co_await require_database(state);
  CO_RETURN_IF_ERROR(db);
  // A timer that was never set and a stored value that is not a number both answer 0.
  const auto seconds = read_stored_number<uint64_t>((*db)->load_kv(disappearing_key(*conversation_id)));
  co_return ordered_json(seconds.value_or(0));
}

// Answers success even when no database is open or the write fails. A period of 0 days means "keep
// forever": run_scheduled_deletion leaves such a conversation out of its plan.
asio::awaitable<CommandResult> set_retention_policy(const Args& args, ZolvState& state, const AppHandle&) {
  auto conversation_id = args.required<std::string>("conversationId");
  CO_RETURN_IF_ERROR(conversation_id);
  auto max_days = args.required<uint32_t>("maxDays");
  CO_RETURN_IF_ERROR(max_days);
  {
    auto db = co_await state.persistence.lock();
    if (db->has_value()) {
      (void)(*db)->save_kv(retention_key(*conversation_id), std::string_view(std::to_string(*max_days)));
    }
  }
  const std::string period = *max_days == 0 ? std::string("forever") : std::to_string(*max_days);
  logging::logger(logging::kDesktopCommands)
      ->info("[ZOLV] Retention policy set: {} days for {}", period, zolv_runtime::utf8_prefix_chars(*conversation_id, 8));
  co_return ordered_json(nullptr);
}

// Works in stages: collect the conversation ids from the contacts, load their retention periods
// into a plan, delete from the database, then delete from memory. The database lock is released
// before the messages lock is taken, so the two are never held together here. The answer is the
// sum of what the database reported as removed.
asio::awaitable<CommandResult> run_scheduled_deletion(const Args&, ZolvState& state, const AppHandle&) {
  std::vector<std::string> conversation_ids;
  co_await state.contacts.read(
      [&](const auto& v) { for (const auto& c : v) conversation_ids.push_back(c.conversation_id); });

  // Conversation -> (days, cutoff). Each cutoff is read from the clock once and used for both the
  // database and memory, so the two never disagree about a message near the line.
  std::map<std::string, std::pair<uint32_t, int64_t>> plan;
  {
    auto db = co_await state.persistence.lock();
    // Without a database there are no periods to apply, so the answer is 0 and messages in memory
    // stay.
    if (!db->has_value()) co_return ordered_json(0);
    for (const auto& id : conversation_ids) {
      const auto days = read_stored_number<uint32_t>((*db)->load_kv(retention_key(id)));
      // Contacts that share a conversation give one entry, because try_emplace keeps the first
      // cutoff.
      if (days && *days != 0) plan.try_emplace(id, *days, retention_cutoff(*days));
    }
  }
  if (plan.empty()) co_return ordered_json(0);

  uint32_t total = 0;
  {
    auto db = co_await state.persistence.lock();
    // The lock was given up after the plan was built, so the database has to be checked again.
    // Losing it at this point is an error, not the plain 0 answered above.
    if (!db->has_value()) co_return std::unexpected(std::string("Database not initialized"));
    for (const auto& [id, period] : plan) {
      auto removed = (*db)->cleanup_old_messages(id, period.first, period.second);
      CO_RETURN_IF_ERROR(removed);
      total += *removed;
    }
  }
  if (total == 0) co_return ordered_json(0);

  {
    auto messages = co_await state.messages.lock();
    for (const auto& [id, period] : plan) {
      // find, not operator[], so a conversation with nothing in memory does not gain an empty
      // entry.
      const auto it = messages->find(id);
      if (it == messages->end()) continue;
      const int64_t cutoff = period.second;
      // Timestamps are unsigned and the cutoff is signed. A timestamp above the int64_t maximum
      // would turn negative in the cast and look older than the cutoff, so the first test keeps
      // such a message. The comparison is strict: with a cutoff of 1000, a message at 999 goes and
      // one at 1000 stays.
      std::erase_if(it->second, [cutoff](const Message& m) {
        return m.timestamp <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) &&
               static_cast<int64_t>(m.timestamp) < cutoff;
      });
    }
  }
  co_return ordered_json(total);
}

}  // namespace

void register_lifetime_commands(CommandTable& table) {
  table.add("set_disappearing_timer", set_disappearing_timer);
  table.add("get_disappearing_timer", get_disappearing_timer);
  table.add("set_retention_policy", set_retention_policy);
  table.add("run_scheduled_deletion", run_scheduled_deletion);
}

}  // namespace zolv_desktop_lib::commands
