// The conversation list, derived from the contacts each time it is asked for.
#include <algorithm>
#include <zolv_runtime/text_time.hpp>

#include "zolv_desktop_lib/protocol.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib {
namespace {

// Characters of the last message that the sidebar shows.
constexpr std::size_t kPreviewChars = 50;

}  // namespace

asio::awaitable<std::vector<ConversationSummary>> ZolvState::get_conversations() const {
  auto c = co_await contacts.lock();
  auto m = co_await messages.lock();
  auto u = co_await unread_counts.lock();
  std::vector<ConversationSummary> out;
  out.reserve(c->size());
  for (const Contact& contact : *c) {
    ConversationSummary s;
    s.id = contact.conversation_id;
    s.display_name = contact.display_name;
    if (const auto list = m->find(contact.conversation_id); list != m->end() && !list->second.empty()) {
      const Message& last = list->second.back();
      s.last_message_preview = std::string(zolv_runtime::utf8_prefix_chars(last.text, kPreviewChars));
      s.last_message_time = last.timestamp;
    }
    if (const auto n = u->find(contact.conversation_id); n != u->end()) s.unread_count = n->second;
    out.push_back(std::move(s));
  }
  u.unlock();
  m.unlock();
  c.unlock();
  // Sort positions, not summaries: each summary then moves once.
  std::vector<std::pair<uint64_t, std::size_t>> order;
  order.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) order.emplace_back(out[i].last_message_time, i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<ConversationSummary> sorted;
  sorted.reserve(out.size());
  for (const auto& [time, i] : order) sorted.push_back(std::move(out[i]));
  co_return sorted;
}

}  // namespace zolv_desktop_lib
