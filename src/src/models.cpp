/*
 * Turns messages, contacts, conversation summaries and search results into JSON, and keeps the
 * reaction list of a message. Text passes through UTF-8 repair on its way out, because nlohmann's
 * default dump throws on invalid UTF-8. The conversation list can also be written straight to a
 * string without building a tree, and that writer has to keep the same keys and order as the
 * summary's to_json. The reaction functions change the vector they are given and treat an entry's
 * count as including the user's own reaction when is_mine is set.
 */
#include "zolv_desktop_lib/models.hpp"

#include <charconv>
#include <iterator>

#include <zolv_crypto/utf8.hpp>

#include "zolv_desktop_lib/json_text.hpp"

namespace zolv_desktop_lib {

// Walks the bytes by lead byte: len is the length the lead promises, good is how many bytes really
// fit. For E2 82 41, len is 3 but good stops at 2, so one replacement character stands for E2 82
// and the 41 is then read afresh as "A".
std::string sanitize_utf8(std::string_view text) {
  // Almost every text is valid: one check and one copy instead of a copy per character.
  if (zolv_crypto::utf8::is_valid(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    // Only the second byte has a narrower range for some leads, which shuts out overlong forms,
    // surrogates and values above U+10FFFF. Leads such as C0 or F5 match no case and leave len at
    // 0.
    uint32_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }  // no surrogates
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    std::size_t good = 0;
    if (len == 1) {
      good = 1;
    } else if (len > 1) {
      good = 1;
      // The bound on i + k ends the loop at a sequence cut off by the end of the text; good then
      // stays below len and the piece is replaced.
      for (std::size_t k = 1; k < len && i + k < n; ++k) {
        const unsigned char b = s[i + k];
        const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
        ++good;
      }
    }
    if (len != 0 && good == len) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      // One replacement character per maximal invalid prefix.
      out += "\xEF\xBF\xBD";
      // A byte that cannot start a character has good 0 and must still advance by one, or the loop
      // would never end.
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

namespace {
// An absent value leaves its key out altogether instead of writing null.
void put_optional(nlohmann::ordered_json& j, const char* key, const std::optional<std::string>& v) {
  if (v) j[key] = sanitize_utf8(*v);
}
}  // namespace

void to_json(nlohmann::ordered_json& j, const ReactionDisplay& r) {
  j = nlohmann::ordered_json::object();
  j["emoji"] = sanitize_utf8(r.emoji);
  j["count"] = r.count;
  j["is_mine"] = r.is_mine;
}

void to_json(nlohmann::ordered_json& j, const Message& m) {
  j = nlohmann::ordered_json::object();
  j["id"] = sanitize_utf8(m.id);
  j["conversation_id"] = sanitize_utf8(m.conversation_id);
  j["text"] = sanitize_utf8(m.text);
  j["timestamp"] = m.timestamp;
  j["is_mine"] = m.is_mine;
  j["status"] = sanitize_utf8(m.status);
  put_optional(j, "attachment_path", m.attachment_path);
  put_optional(j, "attachment_name", m.attachment_name);
  put_optional(j, "attachment_mime", m.attachment_mime);
  j["encrypted_size"] = m.encrypted_size;
  j["ratchet_message_number"] = m.ratchet_message_number;
  put_optional(j, "reply_to_id", m.reply_to_id);
  put_optional(j, "reply_to_text", m.reply_to_text);
  auto reactions = nlohmann::ordered_json::array();
  for (const auto& r : m.reactions) reactions.push_back(r);
  j["reactions"] = std::move(reactions);
  j["forwarded"] = m.forwarded;
  j["view_once"] = m.view_once;
}

void to_json(nlohmann::ordered_json& j, const Contact& c) {
  j = nlohmann::ordered_json::object();
  j["id"] = sanitize_utf8(c.id);
  j["display_name"] = sanitize_utf8(c.display_name);
  j["public_key_hex"] = sanitize_utf8(c.public_key_hex);
  j["conversation_id"] = sanitize_utf8(c.conversation_id);
}

void to_json(nlohmann::ordered_json& j, const ConversationSummary& s) {
  j = nlohmann::ordered_json::object();
  // Six is the number of keys set below; ordered_json keeps its object in a vector, so this avoids
  // regrowth. Raise it when a key is added.
  j.get_ref<nlohmann::ordered_json::object_t&>().reserve(6);  // the sidebar list holds a thousand of these
  j["id"] = sanitize_utf8(s.id);
  j["display_name"] = sanitize_utf8(s.display_name);
  j["last_message_preview"] = sanitize_utf8(s.last_message_preview);
  j["last_message_time"] = s.last_message_time;
  j["unread_count"] = s.unread_count;
  j["is_group"] = s.is_group;
}

namespace {
// As the tree holds a text: sanitized only when it is not valid UTF-8.
void append_text(std::string& out, std::string_view text) {
  if (zolv_crypto::utf8::is_valid(text)) append_json_string(out, text);
  else append_json_string(out, sanitize_utf8(text));
}

void append_number(std::string& out, uint64_t n) {
  // Twenty digits hold the largest uint64_t, 18446744073709551615, so to_chars cannot run out of
  // room.
  char digits[20];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), n).ptr;
  out.append(digits, end);
}
}  // namespace

std::string write_conversation_list(std::span<const ConversationSummary> list) {
  // Keys and punctuation of one summary, its numbers at their longest, plus its three texts.
  constexpr std::size_t kFixed = 128;
  // Starts at 2 for the brackets. The sum only sizes the reserve and is no limit: escapes or
  // replaced bytes can make a text longer, and the string then grows.
  std::size_t size = 2;
  for (const auto& s : list) size += kFixed + s.id.size() + s.display_name.size() + s.last_message_preview.size();
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (const auto& s : list) {
    // Only the opening bracket is there before the first summary, so a size above 1 means a comma
    // is due.
    if (out.size() > 1) out.push_back(',');
    out.append("{\"id\":");
    append_text(out, s.id);
    out.append(",\"display_name\":");
    append_text(out, s.display_name);
    out.append(",\"last_message_preview\":");
    append_text(out, s.last_message_preview);
    out.append(",\"last_message_time\":");
    append_number(out, s.last_message_time);
    out.append(",\"unread_count\":");
    append_number(out, s.unread_count);
    out.append(s.is_group ? ",\"is_group\":true}" : ",\"is_group\":false}");
  }
  out.push_back(']');
  return out;
}

void to_json(nlohmann::ordered_json& j, const SearchResult& r) {
  j = nlohmann::ordered_json::object();
  j["message_id"] = sanitize_utf8(r.message_id);
  j["conversation_id"] = sanitize_utf8(r.conversation_id);
  j["snippet"] = sanitize_utf8(r.snippet);
}

namespace {
void count_one_more(ReactionDisplay& r) {
  if (r.count < UINT32_MAX) ++r.count;  // saturates
}
}  // namespace

// Repeating one's own emoji changes nothing. If the peer already has it with count 1, the entry
// becomes count 2 and is_mine. The limit applies to distinct entries, so a full list still accepts
// an emoji it already shows.
void add_own_reaction(std::vector<ReactionDisplay>& reactions, const std::string& emoji) {
  for (const auto& r : reactions) {
    if (r.emoji == emoji && r.is_mine) return;
  }
  for (auto& r : reactions) {
    if (r.emoji == emoji) {
      count_one_more(r);
      r.is_mine = true;
      return;
    }
  }
  if (reactions.size() < kMaxReactionsPerMessage) reactions.push_back({emoji, 1, true});
}

void remove_own_reaction(std::vector<ReactionDisplay>& reactions, const std::string& emoji) {
  std::erase_if(reactions, [&](const ReactionDisplay& r) { return r.emoji == emoji && r.is_mine; });
}

void add_peer_reaction(std::vector<ReactionDisplay>& reactions, const std::string& emoji) {
  for (auto& r : reactions) {
    if (r.emoji == emoji) {
      // The peer is the conversation's one other party: its count is the one beyond ours, and a
      // repeat of what it already said changes nothing.
      if (r.count <= (r.is_mine ? 1u : 0u)) count_one_more(r);
      return;
    }
  }
  if (reactions.size() < kMaxReactionsPerMessage) reactions.push_back({emoji, 1, false});
}

void remove_peer_reaction(std::vector<ReactionDisplay>& reactions, const std::string& emoji) {
  std::erase_if(reactions, [&](const ReactionDisplay& r) { return r.emoji == emoji && !r.is_mine; });
}

}  // namespace zolv_desktop_lib
