#include "commands/groups.hpp"

namespace zolv_desktop_lib {

CommandTable build_command_table() {
  CommandTable table;
  commands::register_storage_commands(table);
  commands::register_identity_commands(table);
  commands::register_username_commands(table);
  commands::register_appearance_commands(table);
  commands::register_privacy_commands(table);
  commands::register_lifetime_commands(table);
  commands::register_security_commands(table);
  commands::register_biometric_commands(table);
  commands::register_reading_commands(table);
  commands::register_contact_commands(table);
  commands::register_conversation_commands(table);
  commands::register_crypto_demo_commands(table);
  commands::register_bookmark_commands(table);
  commands::register_folder_commands(table);
  commands::register_scheduled_commands(table);
  commands::register_invite_commands(table);
  commands::register_story_commands(table);
  commands::register_sending_commands(table);
  commands::register_network_commands(table);
  commands::register_notification_commands(table);
  commands::register_media_commands(table);
  commands::register_reaction_commands(table);
  return table;
}

}  // namespace zolv_desktop_lib
