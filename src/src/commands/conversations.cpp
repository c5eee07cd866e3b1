// Whole conversations: the list the sidebar polls, clearing an unread count, deleting a
// conversation here (and asking its peer to do the same), and the note-to-self conversation.
#include <algorithm>

#include "commands/groups.hpp"
#include "commands/shared.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/protocol.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib::commands {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger(logging::kDesktopCommands); }

// The note-to-self contact is known by its fixed identifier: a display name can be given to any
// contact, and a peer's contact renamed "Note to Self" must not receive the user's notes.
constexpr std::string_view kNoteContactId = "note-to-self-contact";
constexpr std::string_view kNoteConversationId = "note-to-self";

// Characters of a peer identifier shown in log lines.
constexpr std::size_t kPeerLogChars = 16;

asio::awaitable<WrittenResult> get_conversations(const Args&, ZolvState& state, const AppHandle&) {
  const auto list = co_await state.get_conversations();
  co_return WrittenAnswer{write_conversation_list(list)};
}

asio::awaitable<CommandResult> mark_read(const Args& args, ZolvState& state, const AppHandle&) {
  auto conversation_id = args.required<std::string>("conversationId");
  CO_RETURN_IF_ERROR(conversation_id);
  co_await state.unread_counts.modify([&](auto& v) { v.erase(*conversation_id); });
  co_return ordered_json(nullptr);
}

asio::awaitable<CommandResult> delete_conversation(const Args& args, ZolvState& state, const AppHandle&) {
  auto conversation_id = args.required<std::string>("conversationId");
  CO_RETURN_IF_ERROR(conversation_id);
  auto for_everyone = args.required<bool>("forEveryone");
  CO_RETURN_IF_ERROR(for_everyone);
  const std::string& id = *conversation_id;

  co_await state.messages.modify([&](auto& v) { v.erase(id); });
  co_await state.contacts.modify(
      [&](auto& v) { std::erase_if(v, [&](const Contact& contact) { return contact.conversation_id == id; }); });
  co_await state.unread_counts.modify([&](auto& v) { v.erase(id); });
  {
    auto db = co_await state.persistence.lock();
    if (db->has_value()) {
      for (const auto& error : (*db)->delete_conversation(id)) {
        log()->error("[ZOLV] Failed to delete conversation data: {}", error);
      }
    }
  }

  if (*for_everyone) {
    BodyMaker body = [] { return protocol::write_delete_request(protocol::DeleteRequest{{}, true}); };
    co_await send_to_conversation_peer(state, id, protocol::WireKind::KIND_DELETE_CONVERSATION, std::move(body));
  }

  std::optional<std::string> peer;
  {
    auto p = co_await state.peer_conversations.lock();
    for (auto it = p->begin(); it != p->end();) {
      if (it->second == id) {
        if (!peer) peer = it->first;
        it = p->erase(it);
      } else {
        ++it;
      }
    }
  }
  if (peer) {
    co_await state.sessions.modify([&](auto& v) { v.remove_session(*peer); });
    log()->info("[ZOLV] Removed session for peer {}", std::string_view(*peer).substr(0, kPeerLogChars));
  }
  {
    // Dropping the loopback session wipes its secret and ratchets.
    auto ls = co_await state.conversation_sessions.lock();
    ls->erase(id);
  }

  log()->info("[ZOLV] Deleted conversation {} (for_everyone: {})", id, *for_everyone);
  co_return ordered_json(nullptr);
}

asio::awaitable<CommandResult> get_note_to_self(const Args&, ZolvState& state, const AppHandle&) {
  Contact contact{std::string(kNoteContactId), "Note to Self", "self", std::string(kNoteConversationId)};
  {
    // Looked up and added under one lock: back-to-back first calls add one contact.
    auto c = co_await state.contacts.lock();
    const auto found = std::find_if(c->begin(), c->end(), [](const Contact& k) { return k.id == kNoteContactId; });
    if (found != c->end()) {
      std::string existing = found->conversation_id;
      c.unlock();
      co_return ordered_json(existing);
    }
    c->push_back(contact);
  }
  {
    // Never replaces notes already held.
    auto m = co_await state.messages.lock();
    m->try_emplace(contact.conversation_id);
  }
  {
    auto db = co_await state.persistence.lock();
    if (db->has_value()) (void)(*db)->save_contact(contact, std::nullopt);  // failure ignored
  }
  log()->info("[ZOLV] Note to Self created");
  co_return ordered_json(contact.conversation_id);
}

}  // namespace

void register_conversation_commands(CommandTable& table) {
  table.add_written("get_conversations", get_conversations);
  table.add("mark_read", mark_read);
  table.add("delete_conversation", delete_conversation);
  table.add("get_note_to_self", get_note_to_self);
}

}  // namespace zolv_desktop_lib::commands
