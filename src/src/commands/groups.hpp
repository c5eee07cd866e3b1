#pragma once
// Each command group registers the handlers it has built.
#include <string>

#include "zolv_desktop_lib/commands.hpp"

namespace zolv_desktop_lib::commands {

void register_storage_commands(CommandTable& table);
void register_identity_commands(CommandTable& table);
void register_reading_commands(CommandTable& table);
void register_contact_commands(CommandTable& table);

// White space (every Unicode White_Space character) removed from both ends.
std::string trim_white_space(const std::string& s);

}  // namespace zolv_desktop_lib::commands
