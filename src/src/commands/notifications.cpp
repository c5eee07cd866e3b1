// Desktop notifications and the notification settings the page keeps in the key-value store.
// The core stores the level and the rules for the page; send_notification uses only the level it
// is given.
#include <algorithm>

#include <zolv_crypto/utf8.hpp>

#include "commands/groups.hpp"
#include "commands/shared.hpp"
#include "zolv_desktop_lib/blocking.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib::commands {
namespace {

constexpr std::string_view kPrivacyKey = "notification_privacy";
constexpr std::string_view kRulesKey = "notification_rules";
// Answered by get_notification_privacy as long as no readable level is stored.
constexpr std::string_view kDefaultPrivacy = "maximum";
// "standard" shows this many characters (code points) of the text.
constexpr std::size_t kStandardPreviewChars = 40;

// The first `n` code points of valid UTF-8 text (the JSON reader checked it).
std::string first_code_points(const std::string& s, std::size_t n) {
  // Steps from one lead byte to the next and cuts only between characters. For "aéb" and n = 2,
  // "a" moves i to 1 and the two-byte "é" moves it to 3, so three bytes are kept. Text with fewer
  // than n code points comes back whole.
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The tests run from the longest form down, so each lead byte meets its own length first. In
    // valid text i never lands on a continuation byte.
    i += b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  }
  return s.substr(0, std::min(i, s.size()));
}

// Without an id this checks the shape alone: an object whose "id" is a string. With one, the value
// must match as well. set_notification_rule uses both forms, first to check the new rule and then
// to find its predecessor. List entries of another shape never match, so they are neither replaced
// nor deleted.
bool is_rule_with_id(const nlohmann::json& v, const std::string* id = nullptr) {
  if (!v.is_object()) return false;
  const auto it = v.find("id");
  if (it == v.end() || !it->is_string()) return false;
  return id == nullptr || it->get_ref<const std::string&>() == *id;
}

// The level decides how much is revealed: "off" shows nothing, "moderate" names the sender, and
// "standard" puts the sender in the title and the start of the text in the body. Any other level,
// "maximum" and unknown words included, shows only the general "New Message".
asio::awaitable<CommandResult> send_notification(const Args& args, ZolvState&, const AppHandle& app) {
  auto sender = args.required<std::string>("senderName");
  CO_RETURN_IF_ERROR(sender);
  auto text = args.required<std::string>("text");
  CO_RETURN_IF_ERROR(text);
  auto level = args.required<std::string>("privacyLevel");
  CO_RETURN_IF_ERROR(level);

  // Comes after the argument checks, so a call with "off" still fails when the sender or the text
  // is missing.
  if (*level == "off") co_return ordered_json(nullptr);
  std::string title = "ZOLV";
  std::string body = "New Message";
  if (*level == "moderate") {
    body = "Message from " + *sender;
  } else if (*level == "standard") {
    title = *sender;
    body = first_code_points(*text, kStandardPreviewChars);
  }
  // A notification server that hangs must not hold an I/O thread.
  auto& notifier = app.notifications();
  // Named, not built in the co_await'ed call's arguments (GCC 12 would destroy it twice).
  auto show = [&notifier, title, body] { return notifier.show(title, body); };
  // The command waits for the notifier's answer, so a failure still reaches the caller. The title
  // and body were copied into the lambda; the notifier is only referenced.
  auto shown = co_await run_blocking(show);
  if (!shown) co_return std::unexpected("Notification failed: " + shown.error());
  co_return ordered_json(nullptr);
}

// The level is stored as given, without a check against the known words. The answer is a success
// even when no database is open.
asio::awaitable<CommandResult> set_notification_privacy(const Args& args, ZolvState& state, const AppHandle&) {
  auto level = args.required<std::string>("level");
  CO_RETURN_IF_ERROR(level);
  auto db = co_await state.persistence.lock();
  if (db->has_value()) (void)(*db)->save_kv(kPrivacyKey, std::string_view(*level));  // failure dropped
  co_return ordered_json(nullptr);
}

// Falls back to "maximum" when no database is open, the load fails, nothing is stored, or the
// stored bytes are not valid UTF-8.
asio::awaitable<CommandResult> get_notification_privacy(const Args&, ZolvState& state, const AppHandle&) {
  std::string level(kDefaultPrivacy);
  {
    auto db = co_await state.persistence.lock();
    if (db->has_value()) {
      auto stored = (*db)->load_kv(kPrivacyKey);
      if (stored && stored->has_value()) {
        std::string text(reinterpret_cast<const char*>((*stored)->data()), (*stored)->size());
        // The store returns raw bytes, while nlohmann's dump throws by default on a string that is
        // not valid UTF-8, so they are checked before they can enter the answer.
        if (zolv_crypto::utf8::is_valid(text)) level = std::move(text);
      }
    }
  }
  co_return ordered_json(level);
}

asio::awaitable<CommandResult> get_notification_rules(const Args&, ZolvState& state, const AppHandle&) {
  auto db = co_await require_database(state);
  CO_RETURN_IF_ERROR(db);
  auto rules = load_kv_list<nlohmann::json>(**db, kRulesKey);
  CO_RETURN_IF_ERROR(rules);
  // The rules are already loaded, so the database is released before the answer is built.
  db->unlock();
  ordered_json out = ordered_json::array();
  // nlohmann::json keeps object keys sorted, so the fields of a rule come out in alphabetical
  // order and not in the order the page sent them.
  for (const auto& r : *rules) out.push_back(ordered_json(r));
  co_return out;
}

// Adds a rule, or replaces the stored one with the same id, which keeps its place in the list. The
// rule is parsed and checked before the database is requested, so a bad one never reaches the
// store.
asio::awaitable<CommandResult> set_notification_rule(const Args& args, ZolvState& state, const AppHandle&) {
  auto text = args.required<std::string>("ruleJson");
  CO_RETURN_IF_ERROR(text);
  nlohmann::json rule;
  try {
    rule = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(std::string("Invalid rule JSON: ") + e.what());
  }
  if (!is_rule_with_id(rule)) co_return std::unexpected(std::string("Rule must have an 'id' field"));
  // Copied now because the rule is moved into the list further down, while the log line still
  // needs the id.
  const std::string id = rule["id"].get<std::string>();

  // The database stays locked from the load to the save. If it were released in between, two
  // commands could start from the same list and the later save would undo the earlier one.
  auto db = co_await require_database(state);
  CO_RETURN_IF_ERROR(db);
  auto rules = load_kv_list<nlohmann::json>(**db, kRulesKey);
  // Going on after a failed load would overwrite the stored rules with a list holding only the new
  // one.
  CO_RETURN_IF_ERROR(rules);
  const auto same = std::find_if(rules->begin(), rules->end(), [&](const nlohmann::json& r) { return is_rule_with_id(r, &id); });
  if (same != rules->end()) {
    *same = std::move(rule);
  } else {
    rules->push_back(std::move(rule));
  }
  if (auto saved = save_kv_list(**db, kRulesKey, *rules); !saved) co_return std::unexpected(saved.error());
  logging::logger(logging::kDesktopCommands)->info("[ZOLV] Notification rule saved: {}", id);
  co_return ordered_json(nullptr);
}

asio::awaitable<CommandResult> delete_notification_rule(const Args& args, ZolvState& state, const AppHandle&) {
  auto id = args.required<std::string>("ruleId");
  CO_RETURN_IF_ERROR(id);
  auto db = co_await require_database(state);
  CO_RETURN_IF_ERROR(db);
  auto rules = load_kv_list<nlohmann::json>(**db, kRulesKey);
  CO_RETURN_IF_ERROR(rules);
  const auto before = rules->size();
  // Removes every rule with this id, should the stored list hold more than one.
  std::erase_if(*rules, [&](const nlohmann::json& r) { return is_rule_with_id(r, &*id); });
  // An unchanged size means that nothing matched; this is reported as an error and the store is
  // not written.
  if (rules->size() == before) co_return std::unexpected("Notification rule " + *id + " not found");
  if (auto saved = save_kv_list(**db, kRulesKey, *rules); !saved) co_return std::unexpected(saved.error());
  logging::logger(logging::kDesktopCommands)->info("[ZOLV] Notification rule {} deleted", *id);
  co_return ordered_json(nullptr);
}

}  // namespace

void register_notification_commands(CommandTable& table) {
  table.add("send_notification", send_notification);
  table.add("set_notification_privacy", set_notification_privacy);
  table.add("get_notification_privacy", get_notification_privacy);
  table.add("get_notification_rules", get_notification_rules);
  table.add("set_notification_rule", set_notification_rule);
  table.add("delete_notification_rule", delete_notification_rule);
}

}  // namespace zolv_desktop_lib::commands
