// The contact list: listing, adding (through ZolvState::add_contact) and renaming.
#include "commands/groups.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib::commands {
namespace {

auto log() { return logging::logger(logging::kDesktopCommands); }

asio::awaitable<CommandResult> get_contacts(const Args&, ZolvState& state, const AppHandle&) {
  std::vector<Contact> copy;
  // The answer is built from this copy, so a later change to the shared list cannot reach it.
  copy = co_await state.contacts.read();
  co_return ordered_json(copy);
}

asio::awaitable<CommandResult> add_contact(const Args& args, ZolvState& state, const AppHandle&) {
  auto display_name = args.required<std::string>("displayName");
  CO_RETURN_IF_ERROR(display_name);
  auto public_key_hex = args.required<std::string>("publicKeyHex");
  CO_RETURN_IF_ERROR(public_key_hex);
  auto contact = co_await state.add_contact(std::move(*display_name), std::move(*public_key_hex));
  CO_RETURN_IF_ERROR(contact);
  co_return ordered_json(*contact);
}

// Renames in the shared list first, then in the database. The contact can be named by either
// identifier, but the database row is always addressed by the conversation identifier of the
// contact that was found.
asio::awaitable<CommandResult> rename_contact(const Args& args, ZolvState& state, const AppHandle&) {
  auto contact_id = args.optional<std::string>("contactId");
  CO_RETURN_IF_ERROR(contact_id);
  auto conversation_id = args.optional<std::string>("conversationId");
  CO_RETURN_IF_ERROR(conversation_id);
  auto new_name = args.required<std::string>("newName");
  CO_RETURN_IF_ERROR(new_name);

  std::string target_conversation;
  {
    // Held from the search to the rename, because `target` points into the list and another call
    // could otherwise move or remove its elements. The block ends before the persistence lock is
    // taken, so the two locks are never held together.
    auto list = co_await state.contacts.lock();
    if (!*contact_id && !*conversation_id) {
      co_return std::unexpected(std::string("Must provide contact_id or conversation_id"));
    }
    // The first match wins. If contactId matches nothing, the answer is "Contact not found" even
    // when conversationId would have matched.
    Contact* target = nullptr;
    for (auto& c : *list) {
      // A given contact id decides alone.
      if (*contact_id ? c.id == **contact_id : c.conversation_id == **conversation_id) {
        target = &c;
        break;
      }
    }
    if (target == nullptr) co_return std::unexpected(std::string("Contact not found"));
    target->display_name = *new_name;
    // Copied out because `target` must not be used once the lock is released.
    target_conversation = target->conversation_id;
  }
  {
    auto db = co_await state.persistence.lock();
    // With no open database the rename stays in memory and the command still succeeds.
    if (db->has_value()) {
      (void)(*db)->rename_contact(target_conversation, *new_name);  // a failure is dropped
    }
  }
  log()->info("[ZOLV] Contact renamed to '{}'", *new_name);
  co_return ordered_json(nullptr);
}

}  // namespace

void register_contact_commands(CommandTable& table) {
  table.add("get_contacts", get_contacts);
  table.add("add_contact", add_contact);
  table.add("rename_contact", rename_contact);
}

}  // namespace zolv_desktop_lib::commands
