#include "commands/groups.hpp"

namespace zolv_desktop_lib {

CommandTable build_command_table() {
  CommandTable table;
  commands::register_storage_commands(table);
  commands::register_identity_commands(table);
  commands::register_reading_commands(table);
  commands::register_contact_commands(table);
  return table;
}

}  // namespace zolv_desktop_lib
