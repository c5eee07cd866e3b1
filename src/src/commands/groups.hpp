#pragma once
// Each command group registers the handlers it has built.
#include <algorithm>
#include <cstdint>
#include <string>

#include <zolv_crypto/clock.hpp>
#include <zolv_runtime/text_time.hpp>

#include "zolv_desktop_lib/commands.hpp"

namespace zolv_desktop_lib::commands {

void register_storage_commands(CommandTable& table);
void register_identity_commands(CommandTable& table);
void register_username_commands(CommandTable& table);
void register_appearance_commands(CommandTable& table);
void register_privacy_commands(CommandTable& table);
void register_lifetime_commands(CommandTable& table);
void register_security_commands(CommandTable& table);
void register_biometric_commands(CommandTable& table);
void register_reading_commands(CommandTable& table);
void register_contact_commands(CommandTable& table);
void register_conversation_commands(CommandTable& table);
void register_crypto_demo_commands(CommandTable& table);
void register_bookmark_commands(CommandTable& table);
void register_folder_commands(CommandTable& table);
void register_scheduled_commands(CommandTable& table);
void register_invite_commands(CommandTable& table);
void register_story_commands(CommandTable& table);
void register_sending_commands(CommandTable& table);
void register_network_commands(CommandTable& table);
void register_notification_commands(CommandTable& table);
void register_media_commands(CommandTable& table);
void register_reaction_commands(CommandTable& table);

// White space (every Unicode White_Space character) removed from both ends.
std::string trim_white_space(const std::string& s);

}  // namespace zolv_desktop_lib::commands
