// Scheduled messages: recorded, listed and cancelled. Nothing sends them: no timer or task reads
// the list, and a record stays listed after its time has passed.
#include <algorithm>

#include <zolv_crypto/uuid.hpp>
#include <zolv_runtime/text_time.hpp>

#include "commands/groups.hpp"
#include "commands/shared.hpp"
#include "zolv_desktop_lib/kv_lists.hpp"
#include "zolv_desktop_lib/logging.hpp"

namespace zolv_desktop_lib::commands {
namespace {

using Scheduled = std::vector<ScheduledMessage>;

std::shared_ptr<spdlog::logger> log() { return logging::logger(logging::kDesktopCommands); }

// One key holds the whole list, so each change below reads, edits and rewrites all records under
// one database lock.
constexpr std::string_view kScheduledKey = "scheduled_messages";

// Fits read_scheduled_list to the parser form that load_kv_list expects, where nullopt means the
// text is not a list.
std::optional<Scheduled> parse_scheduled(const std::string& text) {
  auto list = read_scheduled_list(text);
  if (!list) return std::nullopt;
  return std::move(*list);
}

// Checks the arguments and the time before locking the database. The lock is then held from the
// load to the save, so two commands running at once cannot overwrite each other's record.
asio::awaitable<CommandResult> schedule_message(const Args& args, ZolvState& state, const AppHandle&) {
  auto conversation_id = args.required<std::string>("conversationId");
  CO_RETURN_IF_ERROR(conversation_id);
  auto text = args.required<std::string>("text");
  CO_RETURN_IF_ERROR(text);
  auto send_at = args.required<uint64_t>("sendAtMs");
  CO_RETURN_IF_ERROR(send_at);

  const uint64_t now = zolv_runtime::now_millis();
  // The present millisecond counts as past: with now at 1000, a time of 1000 is refused and 1001
  // is accepted. The same `now` goes into the record, so its send time is later than its creation
  // time.
  if (*send_at <= now) co_return std::unexpected(std::string("Scheduled time must be in the future"));
  // The id made here is the one cancel_scheduled_message looks for, and the caller learns it from
  // the returned record.
  ScheduledMessage record{zolv_crypto::new_uuid_v4(), std::move(*conversation_id), std::move(*text), *send_at, now};

  auto db = co_await require_database(state);
  CO_RETURN_IF_ERROR(db);
  auto list = load_kv_list<ScheduledMessage>(**db, kScheduledKey, parse_scheduled);
  CO_RETURN_IF_ERROR(list);  // a failed read replaces nothing
  list->push_back(record);
  // On a failed save the command returns before the log line and the record, so the caller never
  // receives an id that was not stored.
  if (auto saved = save_kv_list(**db, kScheduledKey, *list); !saved) co_return std::unexpected(saved.error());
  log()->info("[ZOLV] Message scheduled: {} at {}", record.id, record.send_at_ms);  // never the text
  db->unlock();
  co_return ordered_json(record);
}

asio::awaitable<CommandResult> get_scheduled_messages(const Args&, ZolvState& state, const AppHandle&) {
  auto db = co_await require_database(state);
  CO_RETURN_IF_ERROR(db);
  auto list = load_kv_list<ScheduledMessage>(**db, kScheduledKey, parse_scheduled);
  db->unlock();
  // A failed read is shown as an empty array. Unlike in the two changing commands this cannot cost
  // any records, because nothing is written back here.
  if (!list) co_return ordered_json::array();
  co_return ordered_json(*list);
}

// Holds the database lock through load, removal and save, and releases it when the coroutine ends.
asio::awaitable<CommandResult> cancel_scheduled_message(const Args& args, ZolvState& state, const AppHandle&) {
  auto id = args.required<std::string>("id");
  CO_RETURN_IF_ERROR(id);
  auto db = co_await require_database(state);
  CO_RETURN_IF_ERROR(db);
  auto list = load_kv_list<ScheduledMessage>(**db, kScheduledKey, parse_scheduled);
  CO_RETURN_IF_ERROR(list);
  // A count of zero means the id is not in the list. The command then returns before saving, so
  // the stored value is left as it was.
  if (std::erase_if(*list, [&](const ScheduledMessage& m) { return m.id == *id; }) == 0) {
    co_return std::unexpected("Scheduled message " + *id + " not found");
  }
  if (auto saved = save_kv_list(**db, kScheduledKey, *list); !saved) co_return std::unexpected(saved.error());
  log()->info("[ZOLV] Scheduled message {} cancelled", *id);
  co_return ordered_json(nullptr);
}

}  // namespace

void register_scheduled_commands(CommandTable& table) {
  table.add("schedule_message", schedule_message);
  table.add("get_scheduled_messages", get_scheduled_messages);
  table.add("cancel_scheduled_message", cancel_scheduled_message);
}

}  // namespace zolv_desktop_lib::commands
