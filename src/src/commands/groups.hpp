#pragma once
// Each command group registers the handlers it has built.
#include <algorithm>
#include <cstdint>
#include <string>

#include <zolv_crypto/clock.hpp>
#include <zolv_runtime/text_time.hpp>

#include "zolv_desktop_lib/commands.hpp"
#include "zolv_desktop_lib/text.hpp"

// Ends the calling command with the error of `result` (a named std::expected) when it holds one.
// A macro, because only the coroutine itself can co_return.
#define CO_RETURN_IF_ERROR(result)                                   \
  do {                                                               \
    if (!(result)) co_return std::unexpected((result).error());      \
  } while (false)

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

}  // namespace zolv_desktop_lib::commands
