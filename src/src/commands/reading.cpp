// Reading a conversation, marking it read (with a receipt to the peer), searching the stored
// texts and telling the peer about typing.
#include <algorithm>

#include <zolv_crypto/clock.hpp>

#include "commands/groups.hpp"
#include "commands/shared.hpp"

namespace zolv_desktop_lib::commands {
namespace {

constexpr uint64_t kDefaultSearchLimit = 50;

// Copies the list inside the read callback and converts it to JSON afterwards, so the conversion
// works on a private copy. An unknown conversation gives an empty array, not an error.
asio::awaitable<CommandResult> get_messages(const Args& args, ZolvState& state, const AppHandle&) {
  auto conversation_id = args.required<std::string>("conversationId");
  CO_RETURN_IF_ERROR(conversation_id);
  std::vector<Message> copy;
  co_await state.messages.read([&](const auto& v) {
    if (auto it = v.find(*conversation_id); it != v.end()) copy = it->second;
  });
  co_return ordered_json(copy);
}

// Works in four steps: drop the unread counter, collect the ids of the peer's unread messages,
// mark exactly those as read, and send one receipt naming them. The counter goes first, so it is
// cleared even when no message is left to mark.
asio::awaitable<CommandResult> mark_messages_read(const Args& args, ZolvState& state, const AppHandle&) {
  auto conversation_id = args.required<std::string>("conversationId");
  CO_RETURN_IF_ERROR(conversation_id);
  co_await state.unread_counts.modify([&](auto& v) { v.erase(*conversation_id); });
  std::vector<std::string> ids;
  {
    auto all = co_await state.messages.lock();
    if (auto it = all->find(*conversation_id); it != all->end()) {
      for (const auto& m : it->second) {
        // Own messages are skipped: their status is not this side's to set to read, and they must
        // not appear in a receipt to the peer.
        if (!m.is_mine && m.status != "read") ids.push_back(m.id);
      }
    }
  }
  // With nothing newly read no receipt is sent, so opening the same conversation again stays
  // silent towards the peer.
  if (ids.empty()) co_return ordered_json(nullptr);
  {
    auto all = co_await state.messages.lock();
    if (auto it = all->find(*conversation_id); it != all->end()) {
      for (auto& m : it->second) {
        // Matches against the collected ids instead of testing the status again. A message that
        // arrives between the two locks is not in the list and stays unread, so the marks and the
        // receipt agree.
        if (std::find(ids.begin(), ids.end(), m.id) != ids.end()) m.status = "read";
      }
    }
  }
  // The clamp to zero matters because the clock value is signed: a reading of -1 would otherwise
  // turn into 18446744073709551615 in the unsigned field.
  const protocol::ReadReceipt receipt{std::move(ids),
                                      static_cast<uint64_t>(std::max<int64_t>(0, zolv_crypto::now_unix_millis()))};
  // Named values only: GCC 12 destroys temporaries of a co_await'ed call's arguments twice.
  const std::string conversation = *conversation_id;
  const BodyMaker body = [receipt] { return protocol::write_read_receipt(receipt); };
  co_await send_to_conversation_peer(state, conversation, protocol::WireKind::KIND_READ_RECEIPT, body);
  co_return ordered_json(nullptr);
}

asio::awaitable<CommandResult> search_messages(const Args& args, ZolvState& state, const AppHandle&) {
  auto query = args.required<std::string>("query");
  CO_RETURN_IF_ERROR(query);
  auto conversation_id = args.optional<std::string>("conversationId");
  CO_RETURN_IF_ERROR(conversation_id);
  auto limit = args.optional<uint64_t>("limit");
  CO_RETURN_IF_ERROR(limit);
  // A blank query is answered before the database is asked for, so it gives an empty array even
  // when none is open. The trimmed text serves this test alone; the search gets the query as
  // typed.
  if (trim_white_space(*query).empty()) co_return ordered_json::array();

  auto db = co_await require_database(state);
  CO_RETURN_IF_ERROR(db);
  auto found = (*db)->search_messages(*query, *conversation_id, limit->value_or(kDefaultSearchLimit));
  // The result is already held in `found`, so the lock can go before the error check and the JSON
  // conversion.
  db->unlock();
  CO_RETURN_IF_ERROR(found);
  co_return ordered_json(*found);
}

// Sends the kind byte with no body, and only if the stored setting allows it. A disabled setting
// is answered with null, just like a sent indicator.
asio::awaitable<CommandResult> send_typing_indicator(const Args& args, ZolvState& state, const AppHandle&) {
  auto conversation_id = args.required<std::string>("conversationId");
  CO_RETURN_IF_ERROR(conversation_id);
  auto is_typing = args.required<bool>("isTyping");
  CO_RETURN_IF_ERROR(is_typing);
  bool enabled = false;
  {
    auto db = co_await state.persistence.lock();
    if (db->has_value()) {
      const auto stored = (*db)->load_kv("typing_indicators_enabled");
      static constexpr std::string_view kOn = "true";
      // The stored bytes must be exactly "true". A failed read, an absent key or a value such as
      // "True" or "true " all leave the indicator off.
      enabled = stored && stored->has_value() && std::equal((*stored)->begin(), (*stored)->end(), kOn.begin(), kOn.end());
    }
  }
  if (!enabled) co_return ordered_json(nullptr);
  const std::string conversation = *conversation_id;
  const BodyMaker none;
  co_await send_to_conversation_peer(state, conversation, protocol::typing_kind(*is_typing), none);
  co_return ordered_json(nullptr);
}

}  // namespace

void register_reading_commands(CommandTable& table) {
  table.add("get_messages", get_messages);
  table.add("mark_messages_read", mark_messages_read);
  table.add("search_messages", search_messages);
  table.add("send_typing_indicator", send_typing_indicator);
}

}  // namespace zolv_desktop_lib::commands
