#include "commands/groups.hpp"

namespace zolv_desktop_lib::commands {

void register_storage_commands(CommandTable&) {}

}  // namespace zolv_desktop_lib::commands
