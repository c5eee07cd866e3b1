/*
 * Exposes the identity held by the shared state, and the user's display name, as commands. The two
 * identity commands forward to the state and turn its answer, or its error, into the command
 * result. The display name lives in memory and is copied to the key-value store when a database is
 * open; reading it back asks memory alone.
 */
#include "commands/groups.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib::commands {
namespace {

asio::awaitable<CommandResult> get_identity(const Args&, ZolvState& state, const AppHandle&) {
  auto info = co_await state.get_identity();
  CO_RETURN_IF_ERROR(info);
  co_return ordered_json(*info);
}

asio::awaitable<CommandResult> generate_identity(const Args&, ZolvState& state, const AppHandle&) {
  auto info = co_await state.generate_identity();
  CO_RETURN_IF_ERROR(info);
  co_return ordered_json(*info);
}

asio::awaitable<CommandResult> set_display_name(const Args& args, ZolvState& state, const AppHandle&) {
  auto name = args.required<std::string>("name");
  CO_RETURN_IF_ERROR(name);
  // The emptiness check runs on the trimmed text, so a name of blanks is refused and " Ann " is
  // kept as "Ann".
  std::string trimmed = trim_white_space(*name);
  if (trimmed.empty()) co_return std::unexpected(std::string("Display name cannot be empty"));
  co_await state.display_name.assign(trimmed);
  {
    // Memory is already updated here, so without an open database the new name still takes effect,
    // in memory only.
    auto db = co_await state.persistence.lock();
    if (db->has_value()) (void)(*db)->save_kv("display_name", std::string_view(trimmed));  // failure ignored
  }
  co_return ordered_json(nullptr);
}

asio::awaitable<CommandResult> get_display_name(const Args&, ZolvState& state, const AppHandle&) {
  std::string name;
  name = co_await state.display_name.read();
  co_return ordered_json(name);
}

}  // namespace

void register_identity_commands(CommandTable& table) {
  table.add("generate_identity", generate_identity);
  table.add("get_identity", get_identity);
  table.add("set_display_name", set_display_name);
  table.add("get_display_name", get_display_name);
}

}  // namespace zolv_desktop_lib::commands
