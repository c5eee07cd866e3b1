/*
 * Turns a named invocation with JSON arguments into a spawned coroutine, and that coroutine's
 * outcome into an answer. Handlers are registered in a CommandTable under names from a fixed list;
 * dispatch finds one, moves the invocation's name and arguments into an Args and starts the
 * matching runner. Handlers read their values through Args, whose errors name both the key and the
 * command. Results, errors and exceptions from a handler all come back through the invocation's
 * resolve callbacks.
 */
#include "zolv_desktop_lib/commands.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>

#include <asio/co_spawn.hpp>
#include <fmt/format.h>

#include "zolv_desktop_lib/async_mutex.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib {
namespace {

// The size is written out here and in known_command_names, so a new name needs both changed. A
// surplus name fails to compile, but a size larger than the list would silently leave empty names
// at the end, which is_known_command would then accept.
constexpr std::array<std::string_view, 97> kNames = {
    // storage
    "init_persistence",
    // messaging and conversations
    "add_contact", "add_to_folder", "cancel_scheduled_message", "capture_photo", "create_folder",
    "create_group_invite", "crypto_demo", "delete_conversation", "delete_folder", "delete_message_for_everyone",
    "delete_message_for_me", "detect_links", "forward_message", "get_contacts", "get_conversations",
    "get_disappearing_timer", "get_folders", "get_messages", "get_my_story_viewers", "get_note_to_self",
    "get_pinned_messages", "get_scheduled_messages", "get_starred_messages", "get_stories", "join_group_via_invite",
    "mark_messages_read", "mark_read", "mark_view_once_viewed", "pin_message", "post_story", "react_to_message",
    "read_file_as_data_url", "remove_from_folder", "rename_contact", "schedule_message", "search_gifs",
    "search_messages", "send_file_message", "send_message", "send_reply", "send_typing_indicator", "star_message",
    "unpin_message", "unstar_message", "view_story",
    // identity, security, privacy and settings
    "activate_decoy_vault", "activate_panic_mode", "biometric_authenticate", "biometric_available", "check_canary",
    "connect_to_peer", "copy_secure", "delete_notification_rule", "generate_identity", "get_crypto_stats",
    "get_display_name", "get_identity", "get_lockout_state", "get_mesh_status", "get_network_diagnostics",
    "get_network_status", "get_notification_privacy", "get_notification_rules", "get_online_status_visibility",
    "get_polling_config", "get_privacy_mode", "get_travel_mode", "get_wallet_balance", "is_decoy_active",
    "is_pin_configured", "load_theme_config", "lookup_username", "poll_messages_now", "register_username",
    "report_screenshot", "run_scheduled_deletion", "save_theme_config", "send_notification",
    "set_disappearing_timer", "set_display_name", "set_lock_mode", "set_notification_privacy",
    "set_notification_rule", "set_online_status_visibility", "set_polling_interval", "set_retention_policy",
    "set_typing_indicators", "set_wipe_threshold", "setup_duress_pin", "setup_pin", "should_show_lock",
    "start_network", "toggle_mesh", "toggle_privacy_mode", "toggle_travel_mode", "verify_pin"};

// The JSON kind named in type errors; never the value itself.
std::string_view kind_of(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "floating point";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    // Reached by the library's remaining kinds, binary and discarded values.
    default: return "value";
  }
}

std::string invalid_type(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", kind_of(v), expected);
}

template <typename U>
std::expected<U, std::string> unsigned_value(const nlohmann::json& v, std::string_view expected) {
  // This test must come first: is_number_integer is also true for unsigned values, and reading one
  // above the int64_t maximum as signed would make it look negative. For u32, 4294967295 passes
  // and 4294967296 gives "invalid value: integer, expected u32".
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    if (n > std::numeric_limits<U>::max()) return std::unexpected(fmt::format("invalid value: integer, expected {}", expected));
    return static_cast<U>(n);
  }
  // Parsed text yields signed storage for negative numbers, but a tree built in code may hold a
  // positive one this way too, so the range is checked instead of refusing outright. The sign is
  // tested before the cast, because -1 cast to uint64_t would become a huge positive number.
  if (v.is_number_integer()) {
    const auto n = v.get<int64_t>();
    if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<U>::max()) {
      return std::unexpected(fmt::format("invalid value: integer, expected {}", expected));
    }
    return static_cast<U>(n);
  }
  // Floating point ends here even when it is whole: 3.0 is an invalid type, not 3.
  return std::unexpected(invalid_type(v, expected));
}

// A handler's throw becomes its error answer, so every call is answered exactly once.
template <typename Result, typename H>
asio::awaitable<Result> call_guarded(H& handler, Args& args, ZolvState& state, AppHandle& app) {
  // The handler, arguments, state and app are references; they stay valid across suspension
  // because run_command and run_written hold them, or the shared pointer to them, in their own
  // coroutine frames until this call ends.
  try {
    co_return co_await handler(args, state, app);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  } catch (...) {
    co_return std::unexpected(std::string("command failed"));
  }
}

asio::awaitable<void> run_command(Handler handler, Args args, std::shared_ptr<ZolvState> state, AppHandle app,
                                  std::function<void(CommandResult)> resolve) {
  // Parameters are taken by value so that they live as long as the coroutine. The callback runs
  // outside the guard, so an exception it throws is not turned into a second answer.
  resolve(co_await call_guarded<CommandResult>(handler, args, *state, app));
}

asio::awaitable<void> run_written(WrittenHandler handler, Args args, std::shared_ptr<ZolvState> state, AppHandle app,
                                  std::function<void(CommandResult)> resolve,
                                  std::function<void(WrittenResult)> resolve_written) {
  WrittenResult result = co_await call_guarded<WrittenResult>(handler, args, *state, app);
  // The written callback, when present, receives success and failure alike. Without it, the caller
  // only understands trees, so the written JSON is parsed back for resolve.
  if (resolve_written) {
    resolve_written(std::move(result));
  } else if (!result) {
    // The non-throwing form of parse is used here: malformed text yields a discarded value, which
    // the branch can test.
    resolve(std::unexpected(std::move(result.error())));
  } else if (auto tree = ordered_json::parse(result->json, nullptr, false); tree.is_discarded()) {
    resolve(std::unexpected(std::string("command failed")));  // never written so; still answered once
  } else {
    resolve(std::move(tree));
  }
}

}  // namespace

std::string Args::error(std::string_view key, std::string_view cause) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause);
}

// Each branch either returns the converted value at once or leaves the bare cause in r, so the key
// and command are added in one place at the end. For a number under `id`, the cause "invalid type:
// integer, expected a string" gets the prefix "invalid args `id` for command ...".
template <typename T>
std::expected<T, std::string> Args::convert(std::string_view key, const nlohmann::json& v) const {
  std::expected<T, std::string> r = std::unexpected(std::string());
  if constexpr (std::is_same_v<T, std::string>) {
    if (v.is_string()) return v.get<std::string>();
    r = std::unexpected(invalid_type(v, "a string"));
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.is_boolean()) return v.get<bool>();
    r = std::unexpected(invalid_type(v, "a boolean"));
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    r = unsigned_value<uint32_t>(v, "u32");
    if (r) return r;
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    r = unsigned_value<uint64_t>(v, "u64");
    if (r) return r;
  } else if constexpr (std::is_same_v<T, double>) {
    // Integers are accepted as well, so 5 arrives as 5.0.
    if (v.is_number()) return v.get<double>();
    r = std::unexpected(invalid_type(v, "f64"));
  } else {
    static_assert(std::is_same_v<T, nlohmann::json>);
    // Raw JSON is passed through unchecked, null included.
    return v;
  }
  return std::unexpected(error(key, r.error()));
}

template <typename T>
std::expected<T, std::string> Args::required(std::string_view key) const {
  // Null arguments are an error here, unlike in optional, since no key can be found in them.
  if (!args_.is_object()) return std::unexpected(error(key, invalid_type(args_, "a map")));
  const auto it = args_.find(key);
  if (it == args_.end()) {
    return std::unexpected(error(key, fmt::format("command {} missing required key {}", command_, key)));
  }
  // A key that is present with null counts as found, so it fails in convert with "invalid type:
  // null" for every type but raw JSON, which accepts it.
  return convert<T>(key, *it);
}

template <typename T>
std::expected<std::optional<T>, std::string> Args::optional(std::string_view key) const {
  // Null arguments, a missing key and a null value all mean "not given". A value of the wrong type
  // is still an error and is never treated as absent.
  if (args_.is_null()) return std::optional<T>();
  if (!args_.is_object()) return std::unexpected(error(key, invalid_type(args_, "a map")));
  const auto it = args_.find(key);
  if (it == args_.end() || it->is_null()) return std::optional<T>();
  auto v = convert<T>(key, *it);
  if (!v) return std::unexpected(v.error());
  return std::optional<T>(std::move(*v));
}

// The template bodies live in this source file, so other files can link only against the types
// instantiated below. A further type needs a branch in convert and a line here.
#define ZOLV_ARGS_INSTANTIATE(T)                                                             \
  template std::expected<T, std::string> Args::required<T>(std::string_view) const;          \
  template std::expected<std::optional<T>, std::string> Args::optional<T>(std::string_view) const;
ZOLV_ARGS_INSTANTIATE(std::string)
ZOLV_ARGS_INSTANTIATE(bool)
ZOLV_ARGS_INSTANTIATE(uint32_t)
ZOLV_ARGS_INSTANTIATE(uint64_t)
ZOLV_ARGS_INSTANTIATE(double)
ZOLV_ARGS_INSTANTIATE(nlohmann::json)
#undef ZOLV_ARGS_INSTANTIATE

const std::array<std::string_view, 97>& known_command_names() { return kNames; }

bool is_known_command(std::string_view name) {
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {
template <typename H>
void add_handler(std::map<std::string, std::variant<Handler, WrittenHandler>, std::less<>>& handlers,
                 std::string_view name, H handler) {
  // An unknown name, a second registration or an empty handler stops the process at registration,
  // instead of surfacing later as a call that cannot be answered properly.
  if (!is_known_command(name) || handlers.contains(name) || !handler) {
    logging::logger(logging::kDesktop)->critical("[ZOLV] cannot register command {}", name);
    std::abort();
  }
  handlers.emplace(std::string(name), std::move(handler));
}
}  // namespace

void CommandTable::add(std::string_view name, Handler handler) { add_handler(handlers_, name, std::move(handler)); }

void CommandTable::add_written(std::string_view name, WrittenHandler handler) {
  add_handler(handlers_, name, std::move(handler));
}

bool CommandTable::contains(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }

// Returns false before anything is moved out, so the caller still holds a complete invocation and
// can answer it. True means only that a task was spawned; the result arrives through the
// callbacks.
bool CommandTable::dispatch(Invocation& invocation, std::shared_ptr<ZolvState> state, const AppHandle& app) const {
  const auto it = handlers_.find(invocation.name);
  if (it == handlers_.end()) return false;
  auto resolve = std::move(invocation.resolve);
  auto resolve_written = std::move(invocation.resolve_written);
  Args args(std::move(invocation.name), std::move(invocation.args));
  // The time is taken here, before the task is spawned, so two sends dispatched one after the
  // other keep that order in their timestamps even if their coroutines interleave. It must also
  // precede the move of state below.
  static constexpr std::string_view kSends[] = {"send_message", "send_reply", "forward_message"};
  if (std::find(std::begin(kSends), std::end(kSends), args.command()) != std::end(kSends)) {
    args.set_sent_at(state->own_message_time());
  }
  // The stored variant decides the runner. The handler is copied into the coroutine's parameter,
  // so the running task does not refer back to the table's entry.
  if (const auto* written = std::get_if<WrittenHandler>(&it->second)) {
    spawn_task(app.executor(),
               run_written(*written, std::move(args), std::move(state), app, resolve, resolve_written),
               [](std::exception_ptr) {});
  } else {
    // The completion callback ignores its exception because a handler's throw has already become
    // an error answer in call_guarded.
    spawn_task(app.executor(),
               run_command(std::get<Handler>(it->second), std::move(args), std::move(state), app, resolve),
               [](std::exception_ptr) {});
  }
  return true;
}

}  // namespace zolv_desktop_lib
