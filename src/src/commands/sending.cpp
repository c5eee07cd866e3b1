/*
 * Sends texts, replies, forwards and files through the state and answers with the resulting
 * message. The state's send calls do the actual work; the code here reads the arguments and adds
 * what those calls do not set. Replies and forwards are completed after the send, once on the
 * returned message and once on the copy held in the conversation's list, matched by id. Both must
 * get the same values, or a later read of the conversation would differ from the answer given
 * here.
 */
#include "commands/groups.hpp"
#include <zolv_runtime/text_time.hpp>
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/protocol.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib::commands {
namespace {

// Characters of a quoted text kept on a reply.
constexpr std::size_t kReplyQuoteChars = 100;

asio::awaitable<CommandResult> send_message(const Args& args, ZolvState& state, const AppHandle&) {
  auto conversation = args.required<std::string>("conversationId");
  CO_RETURN_IF_ERROR(conversation);
  auto plaintext = args.required<std::string>("plaintext");
  CO_RETURN_IF_ERROR(plaintext);
  const std::optional<uint64_t> sent_at = args.sent_at();
  auto sent = co_await state.send_network_message(std::move(*conversation), std::move(*plaintext), std::string(), sent_at);
  CO_RETURN_IF_ERROR(sent);
  co_return ordered_json(*sent);
}

// The send itself gets the id of the message replied to, but not the quoted text. The quote is
// added afterwards on this side, to the answer and to the held message.
asio::awaitable<CommandResult> send_reply(const Args& args, ZolvState& state, const AppHandle&) {
  auto conversation = args.required<std::string>("conversationId");
  CO_RETURN_IF_ERROR(conversation);
  auto reply_to_id = args.required<std::string>("replyToId");
  CO_RETURN_IF_ERROR(reply_to_id);
  auto reply_to_text = args.required<std::string>("replyToText");
  CO_RETURN_IF_ERROR(reply_to_text);
  auto text = args.required<std::string>("text");
  CO_RETURN_IF_ERROR(text);

  // A copy is needed because the send moves the argument away, and the id is used again below to
  // find the held message.
  const std::string conversation_id = *conversation;
  const std::optional<uint64_t> sent_at = args.sent_at();
  auto sent = co_await state.send_network_message(std::move(*conversation), std::move(*text), *reply_to_id, sent_at);
  CO_RETURN_IF_ERROR(sent);
  Message m = std::move(*sent);
  m.reply_to_id = *reply_to_id;
  // Cuts by characters, not bytes, so a multi-byte character is not split: a quote of 250
  // characters keeps its first 100, and a shorter one is kept whole.
  m.reply_to_text = std::string(zolv_runtime::utf8_prefix_chars(*reply_to_text, kReplyQuoteChars));
  {
    // The lock is taken only after the send has returned. The list may have changed by then, so
    // the message is looked up by id and not assumed to be last; if it is gone, only the answer
    // carries the quote.
    auto all = co_await state.messages.lock();
    if (auto it = all->find(conversation_id); it != all->end()) {
      for (auto& held : it->second) {
        if (held.id == m.id) {
          held.reply_to_id = m.reply_to_id;
          held.reply_to_text = m.reply_to_text;
          break;
        }
      }
    }
  }
  co_return ordered_json(m);
}

// Finds the source in any conversation, copies its text and sends that as a new message to the
// target. Nothing else of the source is carried over.
asio::awaitable<CommandResult> forward_message(const Args& args, ZolvState& state, const AppHandle&) {
  auto message_id = args.required<std::string>("messageId");
  CO_RETURN_IF_ERROR(message_id);
  auto target = args.required<std::string>("targetConversationId");
  CO_RETURN_IF_ERROR(target);

  // The optional tells "not found" from "found with empty text": a message whose text is empty
  // still ends the search and gets past the check below.
  std::optional<std::string> text;
  {
    auto all = co_await state.messages.lock();
    for (const auto& [conversation, list] : *all) {
      for (const auto& m : list) {
        if (m.id == *message_id) {
          // Copying the text lets the lock go before the send, which then does not depend on the
          // source staying in the list.
          text = m.text;
          break;
        }
      }
      if (text) break;
    }
  }
  if (!text) co_return std::unexpected("Message " + *message_id + " not found");

  const std::string target_id = *target;
  const std::optional<uint64_t> sent_at = args.sent_at();
  // A forward refers to no earlier message, so the reply id stays empty.
  const std::string no_reply;
  auto sent = co_await state.send_network_message(std::move(*target), std::move(*text), no_reply, sent_at);
  CO_RETURN_IF_ERROR(sent);
  Message m = std::move(*sent);
  m.forwarded = true;
  {
    auto all = co_await state.messages.lock();
    if (auto it = all->find(target_id); it != all->end()) {
      for (auto& held : it->second) {
        if (held.id == m.id) {
          // The flag is set on the held message as well as on the answer, so get_messages shows
          // the forward in the same way.
          held.forwarded = true;
          break;
        }
      }
    }
  }
  // Logs just the first 8 characters of the target conversation and nothing of the text.
  logging::logger(logging::kDesktopCommands)
      ->info("[ZOLV] Message {} forwarded to {}", *message_id, std::string(zolv_runtime::utf8_prefix_chars(target_id, 8)));
  co_return ordered_json(m);
}

// Hands over the path alone; reading the file and building the message are left to the state's
// call of the same name.
asio::awaitable<CommandResult> send_file_message(const Args& args, ZolvState& state, const AppHandle&) {
  auto conversation = args.required<std::string>("conversationId");
  CO_RETURN_IF_ERROR(conversation);
  auto file_path = args.required<std::string>("filePath");
  CO_RETURN_IF_ERROR(file_path);
  auto sent = co_await state.send_file_message(std::move(*conversation), std::move(*file_path));
  CO_RETURN_IF_ERROR(sent);
  co_return ordered_json(*sent);
}

}  // namespace

void register_sending_commands(CommandTable& table) {
  table.add("send_message", send_message);
  table.add("send_reply", send_reply);
  table.add("forward_message", forward_message);
  table.add("send_file_message", send_file_message);
}

}  // namespace zolv_desktop_lib::commands
