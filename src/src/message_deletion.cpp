// Deleting messages: one road for the user's commands and for a peer's deletion request.
#include <set>

#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib {

// A peer's request carries a scope with the conversation and a true flag, while the user's own
// command passes a default scope. Database results are ignored.
void delete_stored_messages(Persistence& db, const MessageDeletion& d) {
  if (d.whole_conversation) {
    (void)db.delete_conversation_messages(d.conversation_id);
    return;
  }
  MessageScope scope;
  if (d.peer_sent) scope = MessageScope{d.conversation_id, true};
  (void)db.delete_messages(d.ids, scope);
}

asio::awaitable<void> delete_messages(AsyncField<std::map<std::string, std::vector<Message>>> messages,
                                      AsyncField<std::optional<Persistence>> persistence, MessageDeletion d) {
  {
    auto all = co_await messages.lock();
    if (d.whole_conversation) {
      all->erase(d.conversation_id);
    } else if (auto it = all->find(d.conversation_id); it != all->end()) {
      const std::set<std::string> listed(d.ids.begin(), d.ids.end());
      // For a peer's request that lists "a" (ours) and "b" (theirs), only "b" goes; the user's own
      // command would remove both.
      std::erase_if(it->second, [&](const Message& m) { return !(d.peer_sent && m.is_mine) && listed.contains(m.id); });
    }
  }
  // The message lock is already released here, so the two locks are never held together.
  auto db = co_await persistence.lock();
  if (db->has_value()) delete_stored_messages(**db, d);
}

}  // namespace zolv_desktop_lib
