// Changing single messages after the fact: the user's reactions, deletion here or for everyone,
// and retiring a view-once message once shown.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "commands/groups.hpp"
#include "commands/shared.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/protocol.hpp"
#include "zolv_desktop_lib/state.hpp"
#include "zolv_platform/files.hpp"

namespace zolv_desktop_lib::commands {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger(logging::kDesktopCommands); }

constexpr std::string_view kViewedText = "[View-once media viewed]";

asio::awaitable<CommandResult> react_to_message(const Args& args, ZolvState& state, const AppHandle&) {
  auto message_id = args.required<std::string>("messageId");
  if (!message_id) co_return std::unexpected(message_id.error());
  auto conversation_id = args.required<std::string>("conversationId");
  if (!conversation_id) co_return std::unexpected(conversation_id.error());
  auto emoji = args.required<std::string>("emoji");
  if (!emoji) co_return std::unexpected(emoji.error());
  auto remove = args.required<bool>("remove");
  if (!remove) co_return std::unexpected(remove.error());
  // The peer drops longer ones, so they are refused here rather than shown only on this side.
  if (emoji->size() > kMaxEmojiBytes) {
    co_return std::unexpected(fmt::format("Invalid emoji: at most {} bytes", kMaxEmojiBytes));
  }

  {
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
  BodyMaker body = [record] { return protocol::write_message_reaction(record); };
  co_await send_to_conversation_peer(state, *conversation_id, protocol::WireKind::KIND_REACTION, body);
  co_return ordered_json(nullptr);
}

asio::awaitable<void> delete_message_for_me_inner(ZolvState& state, std::string message_id,
                                                  std::string conversation_id) {
  {
    auto all = co_await state.messages.lock();
    if (auto it = all->find(conversation_id); it != all->end()) {
      std::erase_if(it->second, [&](const Message& m) { return m.id == message_id; });
    }
  }
  auto db = co_await state.persistence.lock();
  if (db->has_value()) {
    const std::vector<SqlValue> params{message_id};
    (void)(*db)->execute("DELETE FROM messages WHERE id = ?1", params);
  }
}

asio::awaitable<CommandResult> delete_message_for_me(const Args& args, ZolvState& state, const AppHandle&) {
  auto message_id = args.required<std::string>("messageId");
  if (!message_id) co_return std::unexpected(message_id.error());
  auto conversation_id = args.required<std::string>("conversationId");
  if (!conversation_id) co_return std::unexpected(conversation_id.error());
  co_await delete_message_for_me_inner(state, *message_id, *conversation_id);
  log()->info("[ZOLV] Deleted message {} (for me)", *message_id);
  co_return ordered_json(nullptr);
}

asio::awaitable<CommandResult> delete_message_for_everyone(const Args& args, ZolvState& state, const AppHandle&) {
  auto message_id = args.required<std::string>("messageId");
  if (!message_id) co_return std::unexpected(message_id.error());
  auto conversation_id = args.required<std::string>("conversationId");
  if (!conversation_id) co_return std::unexpected(conversation_id.error());
  co_await delete_message_for_me_inner(state, *message_id, *conversation_id);
  const protocol::DeleteRequest record{{*message_id}, false};
  BodyMaker body = [record] { return protocol::write_delete_request(record); };
  co_await send_to_conversation_peer(state, *conversation_id, protocol::WireKind::KIND_DELETE_MESSAGES, body);
  log()->info("[ZOLV] Deleted message {} (for everyone)", *message_id);
  co_return ordered_json(nullptr);
}

// One pass of zeros over a regular file where it lies (never through a link), then removal.
bool overwrite_and_remove(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    zolv_platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) {
      const std::vector<uint8_t> zeros(65536, 0);
      uint64_t remaining = static_cast<uint64_t>(st.st_size);
      while (remaining > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(remaining, zeros.size()));
        if (!zolv_platform::write_all(fd.get(), {zeros.data(), n})) break;
        remaining -= n;
      }
    }
  }
  (void)::unlink(path.c_str());
  return true;
}

asio::awaitable<CommandResult> mark_view_once_viewed(const Args& args, ZolvState& state, const AppHandle&) {
  auto message_id = args.required<std::string>("messageId");
  if (!message_id) co_return std::unexpected(message_id.error());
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
    if (found != nullptr) {
      if (!found->view_once) co_return std::unexpected(std::string("Message is not view-once"));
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
