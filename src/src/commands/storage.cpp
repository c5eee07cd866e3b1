#include "commands/groups.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib::commands {
namespace {

asio::awaitable<CommandResult> init_persistence(const Args&, ZolvState& state, const AppHandle&) {
  auto r = co_await state.init_persistence();
  CO_RETURN_IF_ERROR(r);
  co_return ordered_json(nullptr);
}

}  // namespace

void register_storage_commands(CommandTable& table) { table.add("init_persistence", init_persistence); }

}  // namespace zolv_desktop_lib::commands
