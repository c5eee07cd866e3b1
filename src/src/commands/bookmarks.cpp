// Stars (one list of message identifiers for all conversations) and pins (one list per
// conversation), kept only in the key-value store. Identifiers are recorded as given: nothing
// checks that such a message exists.
#include <algorithm>
#include <zolv_runtime/text_time.hpp>

#include "commands/groups.hpp"
#include "commands/shared.hpp"
#include "zolv_desktop_lib/kv_lists.hpp"
#include "zolv_desktop_lib/logging.hpp"

namespace zolv_desktop_lib::commands {
namespace {

using TextList = std::vector<std::string>;

std::shared_ptr<spdlog::logger> log() { return logging::logger(logging::kDesktopCommands); }

// "starred" has no colon, so it can never equal a key built from the "pinned:" prefix, whatever
// the conversation identifier is.
constexpr std::string_view kStarredKey = "starred";
constexpr std::string_view kPinnedPrefix = "pinned:";
// Characters of a conversation identifier shown in log lines.
constexpr std::size_t kConversationLogChars = 8;

// The parser handed to load_kv_list: the list when read_text_list accepts the stored text, nullopt
// when it does not.
std::optional<TextList> parse_texts(const std::string& text) {
  auto list = read_text_list(text);
  if (!list) return std::nullopt;
  return std::move(*list);
}

// The identifier is appended unchanged, so "c1" gives "pinned:c1" and each conversation has a list
// of its own. Pinning, unpinning and listing must all build the key here, or they would look at
// different lists.
std::string pinned_key(const std::string& conversation_id) { return std::string(kPinnedPrefix) + conversation_id; }

// The result points into `conversation_id`, so it must be used while that string is alive; the log
// calls below use it at once.
std::string_view short_conversation(const std::string& conversation_id) {
  return zolv_runtime::utf8_prefix_chars(conversation_id, kConversationLogChars);
}

// Appends `id` unless the list holds it (written only when appended); `logged` runs either way.
template <typename Logged>
asio::awaitable<CommandResult> add_once(ZolvState& state, std::string key, std::string id, Logged logged) {
  // `db` keeps the database locked from the load to the save. Without that, two calls could read
  // the same list and the later save would drop the other's change. `key` and `id` are taken by
  // value, so this coroutine owns them while it waits for the lock.
  auto db = co_await require_database(state);
  CO_RETURN_IF_ERROR(db);
  auto list = load_kv_list<std::string>(**db, key, parse_texts);
  CO_RETURN_IF_ERROR(list);  // a failed read replaces nothing
  // With [a, b] stored, adding b writes nothing and adding c writes [a, b, c]: new entries go to
  // the end and the order of the others is kept.
  if (std::find(list->begin(), list->end(), id) == list->end()) {
    list->push_back(id);
    // A failed save returns here, before `logged`, so the log line appears only when the
    // identifier is in the stored list.
    if (auto saved = save_kv_list(**db, key, *list); !saved) co_return std::unexpected(saved.error());
  }
  logged();
  co_return ordered_json(nullptr);
}

// Removes every copy of `id` and writes the list back, also when nothing was removed.
template <typename Logged>
asio::awaitable<CommandResult> remove_all(ZolvState& state, std::string key, std::string id, Logged logged) {
  // Locked across load and save for the same reason as in add_once.
  auto db = co_await require_database(state);
  CO_RETURN_IF_ERROR(db);
  auto list = load_kv_list<std::string>(**db, key, parse_texts);
  CO_RETURN_IF_ERROR(list);
  // With [a, b, a] stored, removing a leaves [b]. Removing an identifier that is not there is a
  // success, not an error.
  std::erase(*list, id);
  if (auto saved = save_kv_list(**db, key, *list); !saved) co_return std::unexpected(saved.error());
  logged();
  co_return ordered_json(nullptr);
}

// A getter answers [] for a list it cannot read; it never writes.
asio::awaitable<CommandResult> list_of(ZolvState& state, std::string key) {
  // A failure to get the database is still returned as an error; only a failure to load the list
  // turns into [].
  auto db = co_await require_database(state);
  CO_RETURN_IF_ERROR(db);
  auto list = load_kv_list<std::string>(**db, key, parse_texts);
  // `list` is a separate object in memory, so the lock can be released before the JSON is built.
  db->unlock();
  if (!list) co_return ordered_json::array();
  co_return ordered_json(*list);
}

asio::awaitable<CommandResult> star_message(const Args& args, ZolvState& state, const AppHandle&) {
  auto message_id = args.required<std::string>("messageId");
  CO_RETURN_IF_ERROR(message_id);
  std::string key(kStarredKey);
  // Captures by reference: `message_id` lives in this coroutine's frame, which stays in place
  // until the awaited add_once has finished and with it the last use of `logged`.
  auto logged = [&] { log()->info("[ZOLV] Message {} starred", *message_id); };
  co_return co_await add_once(state, key, *message_id, logged);
}

asio::awaitable<CommandResult> unstar_message(const Args& args, ZolvState& state, const AppHandle&) {
  auto message_id = args.required<std::string>("messageId");
  CO_RETURN_IF_ERROR(message_id);
  std::string key(kStarredKey);
  auto logged = [&] { log()->info("[ZOLV] Message {} unstarred", *message_id); };
  co_return co_await remove_all(state, key, *message_id, logged);
}

asio::awaitable<CommandResult> get_starred_messages(const Args&, ZolvState& state, const AppHandle&) {
  std::string key(kStarredKey);
  co_return co_await list_of(state, key);
}

asio::awaitable<CommandResult> pin_message(const Args& args, ZolvState& state, const AppHandle&) {
  auto message_id = args.required<std::string>("messageId");
  CO_RETURN_IF_ERROR(message_id);
  auto conversation_id = args.required<std::string>("conversationId");
  CO_RETURN_IF_ERROR(conversation_id);
  // The conversation identifier only selects the list; the list itself holds bare message
  // identifiers, so the same message can be pinned under several conversations.
  std::string key = pinned_key(*conversation_id);
  auto logged = [&] {
    log()->info("[ZOLV] Message {} pinned in {}", *message_id, short_conversation(*conversation_id));
  };
  co_return co_await add_once(state, key, *message_id, logged);
}

asio::awaitable<CommandResult> unpin_message(const Args& args, ZolvState& state, const AppHandle&) {
  auto message_id = args.required<std::string>("messageId");
  CO_RETURN_IF_ERROR(message_id);
  auto conversation_id = args.required<std::string>("conversationId");
  CO_RETURN_IF_ERROR(conversation_id);
  std::string key = pinned_key(*conversation_id);
  auto logged = [&] {
    log()->info("[ZOLV] Message {} unpinned from {}", *message_id, short_conversation(*conversation_id));
  };
  co_return co_await remove_all(state, key, *message_id, logged);
}

asio::awaitable<CommandResult> get_pinned_messages(const Args& args, ZolvState& state, const AppHandle&) {
  auto conversation_id = args.required<std::string>("conversationId");
  CO_RETURN_IF_ERROR(conversation_id);
  std::string key = pinned_key(*conversation_id);
  co_return co_await list_of(state, key);
}

}  // namespace

void register_bookmark_commands(CommandTable& table) {
  table.add("star_message", star_message);
  table.add("unstar_message", unstar_message);
  table.add("get_starred_messages", get_starred_messages);
  table.add("pin_message", pin_message);
  table.add("unpin_message", unpin_message);
  table.add("get_pinned_messages", get_pinned_messages);
}

}  // namespace zolv_desktop_lib::commands
