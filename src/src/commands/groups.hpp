#pragma once
// Each command group registers the handlers it has built.
#include "zolv_desktop_lib/commands.hpp"

namespace zolv_desktop_lib::commands {

void register_storage_commands(CommandTable& table);

}  // namespace zolv_desktop_lib::commands
