// Changing single messages after the fact: the user's reactions, deletion here or for everyone,
// and retiring a view-once message once shown.
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <zolv_storage/panic_delete.hpp>

#include "commands/groups.hpp"
#include "commands/shared.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/protocol.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib::commands {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger(logging::kDesktopCommands); }

// Replaces the text of a view-once message after viewing, so whatever text came with the media no
// longer stays in the list.
constexpr std::string_view kViewedText = "[View-once media viewed]";

// Changes the held message first, then sends the same record to the peer. The local lookup is no
// condition for sending: with an unknown conversation or message nothing changes here, yet the
// record still goes out and the answer is null.
asio::awaitable<CommandResult> react_to_message(const Args& args, ZolvState& state, const AppHandle&) {
  auto message_id = args.required<std::string>("messageId");
  CO_RETURN_IF_ERROR(message_id);
  auto conversation_id = args.required<std::string>("conversationId");
  CO_RETURN_IF_ERROR(conversation_id);
  auto emoji = args.required<std::string>("emoji");
  CO_RETURN_IF_ERROR(emoji);
  auto remove = args.required<bool>("remove");
  CO_RETURN_IF_ERROR(remove);
  // The peer drops longer ones, so they are refused here rather than shown only on this side.
  if (emoji->size() > kMaxEmojiBytes) {
    co_return std::unexpected(fmt::format("Invalid emoji: at most {} bytes", kMaxEmojiBytes));
  }

  {
    // The block bounds this lock. It is released before the send below, which may wait for room in
    // the node's channel and would otherwise keep other users of the messages waiting too.
    auto all = co_await state.messages.lock();
    if (auto it = all->find(*conversation_id); it != all->end()) {
      for (auto& m : it->second) {
        if (m.id != *message_id) continue;
        if (*remove) {
          remove_own_reaction(m.reactions, *emoji);
        } else {
          add_own_reaction(m.reactions, *emoji);
        }
        break;
      }
    }
  }
  const protocol::MessageReaction record{*message_id, *emoji, *remove};
  // The maker captures its own copy of the record, so it does not depend on this frame, and it has
  // a name because of the GCC 12 rule stated at the declaration of send_to_conversation_peer.
  BodyMaker body = [record] { return protocol::write_message_reaction(record); };
  co_await send_to_conversation_peer(state, *conversation_id, protocol::WireKind::KIND_REACTION, body);
  co_return ordered_json(nullptr);
}

// The shared local half of both delete commands. The strings are taken by value so that this
// coroutine's frame owns them across its suspension; they are then moved into a deletion that
// lists a single message.
asio::awaitable<void> delete_message_for_me_inner(ZolvState& state, std::string message_id,
                                                  std::string conversation_id) {
  MessageDeletion deletion{std::move(conversation_id), {std::move(message_id)}};
  co_await delete_messages(state.messages, state.persistence, std::move(deletion));
}

asio::awaitable<CommandResult> delete_message_for_me(const Args& args, ZolvState& state, const AppHandle&) {
  auto message_id = args.required<std::string>("messageId");
  CO_RETURN_IF_ERROR(message_id);
  auto conversation_id = args.required<std::string>("conversationId");
  CO_RETURN_IF_ERROR(conversation_id);
  co_await delete_message_for_me_inner(state, *message_id, *conversation_id);
  log()->info("[ZOLV] Deleted message {} (for me)", *message_id);
  co_return ordered_json(nullptr);
}

asio::awaitable<CommandResult> delete_message_for_everyone(const Args& args, ZolvState& state, const AppHandle&) {
  auto message_id = args.required<std::string>("messageId");
  CO_RETURN_IF_ERROR(message_id);
  auto conversation_id = args.required<std::string>("conversationId");
  CO_RETURN_IF_ERROR(conversation_id);
  // The local deletion comes first and does not depend on the peer. The send returns no result, so
  // the command answers null even when nothing could be sent and only the log tells why.
  co_await delete_message_for_me_inner(state, *message_id, *conversation_id);
  const protocol::DeleteRequest record{{*message_id}, false};
  BodyMaker body = [record] { return protocol::write_delete_request(record); };
  co_await send_to_conversation_peer(state, *conversation_id, protocol::WireKind::KIND_DELETE_MESSAGES, body);
  log()->info("[ZOLV] Deleted message {} (for everyone)", *message_id);
  co_return ordered_json(nullptr);
}

// One synced pass of zeros over a regular file where it lies (never through a link), then removal.
bool overwrite_and_remove(const std::string& path) {
  struct stat st{};
  // lstat describes a link itself instead of its target. A path that is already gone ends here
  // with false, and the caller then logs no deletion.
  if (::lstat(path.c_str(), &st) != 0) return false;
  // For a symbolic link the overwrite is skipped and the unlink removes just the link, leaving the
  // file it points to untouched.
  if (S_ISREG(st.st_mode)) (void)zolv_storage::overwrite_with_byte(path, 0x00, static_cast<uint64_t>(st.st_size));
  (void)::unlink(path.c_str());
  return true;
}

// Clears the record under the lock and takes the file path out of it, then works on the file after
// the lock is released. The id is searched across all conversations because the caller names none.
asio::awaitable<CommandResult> mark_view_once_viewed(const Args& args, ZolvState& state, const AppHandle&) {
  auto message_id = args.required<std::string>("messageId");
  CO_RETURN_IF_ERROR(message_id);
  std::optional<std::string> path;
  {
    auto all = co_await state.messages.lock();
    Message* found = nullptr;
    for (auto& [conversation, list] : *all) {
      for (auto& m : list) {
        if (m.id == *message_id) {
          found = &m;
          break;
        }
      }
      if (found != nullptr) break;
    }
    // An unknown id changes nothing and is still answered with null. The pointer refers into the
    // locked list, so it must not be used beyond this block.
    if (found != nullptr) {
      // This check precedes every change, so an ordinary message keeps its text and attachment.
      if (!found->view_once) co_return std::unexpected(std::string("Message is not view-once"));
      // Moving from an optional leaves it engaged with a moved-from string, so the reset on the
      // next line is what really empties the field. A second call for the same message then finds
      // no path and skips the file step.
      path = std::move(found->attachment_path);
      found->attachment_path.reset();
      found->attachment_name.reset();
      found->attachment_mime.reset();
      found->text = std::string(kViewedText);
    }
  }
  if (path && overwrite_and_remove(*path)) log()->info("[ZOLV] View-once media securely deleted: {}", *path);
  log()->info("[ZOLV] View-once message {} marked as viewed", *message_id);
  co_return ordered_json(nullptr);
}

}  // namespace

void register_reaction_commands(CommandTable& table) {
  table.add("react_to_message", react_to_message);
  table.add("delete_message_for_me", delete_message_for_me);
  table.add("delete_message_for_everyone", delete_message_for_everyone);
  table.add("mark_view_once_viewed", mark_view_once_viewed);
}

}  // namespace zolv_desktop_lib::commands
