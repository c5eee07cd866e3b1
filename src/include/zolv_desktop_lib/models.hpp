#pragma once
// The records that carry conversation data between the core, the database and the front-end.
// Each is written as a compact JSON object with its keys in declared order; texts that are not
// valid UTF-8 are written with U+FFFD in place of the bad bytes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zolv_desktop_lib {

// The status of a text of the user's own that went through the loopback session: encrypted and
// decrypted again on this device, never sent to anyone. Earlier versions stored "read" for it.
inline constexpr std::string_view kLoopbackStatus = "local";

struct ReactionDisplay {
  std::string emoji;
  uint32_t count = 0;
  bool is_mine = false;
  friend bool operator==(const ReactionDisplay&, const ReactionDisplay&) = default;
};

struct Message {
  std::string id;
  std::string conversation_id;
  std::string text;
  uint64_t timestamp = 0;  // Unix milliseconds
  bool is_mine = false;
  std::string status;
  std::optional<std::string> attachment_path;
  std::optional<std::string> attachment_name;
  std::optional<std::string> attachment_mime;
  uint64_t encrypted_size = 0;
  uint32_t ratchet_message_number = 0;
  std::optional<std::string> reply_to_id;
  std::optional<std::string> reply_to_text;
  std::vector<ReactionDisplay> reactions;
  bool forwarded = false;
  bool view_once = false;

  // Deep copy (every field is a value, so this is the copy constructor spelled out).
  Message clone() const { return *this; }
  friend bool operator==(const Message&, const Message&) = default;
};

struct Contact {
  std::string id;
  std::string display_name;
  std::string public_key_hex;
  std::string conversation_id;
  friend bool operator==(const Contact&, const Contact&) = default;
};

struct ConversationSummary {
  std::string id;
  std::string display_name;
  std::string last_message_preview;
  uint64_t last_message_time = 0;
  uint32_t unread_count = 0;
  bool is_group = false;
  friend bool operator==(const ConversationSummary&, const ConversationSummary&) = default;
};

struct SearchResult {
  std::string message_id;
  std::string conversation_id;
  std::string snippet;
  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

// Reactions are fed by peers too, so each message's list is bounded.
// Bytes of one emoji: the longest emoji sequences in use (flags, families with skin tones) fit.
inline constexpr std::size_t kMaxEmojiBytes = 32;
// Distinct emoji kept on one message; further ones are ignored.
inline constexpr std::size_t kMaxReactionsPerMessage = 64;

// The user's reaction: joins an entry of the same emoji (counted once) or adds one.
void add_own_reaction(std::vector<ReactionDisplay>& reactions, const std::string& emoji);
// Removes the user's entry of this emoji, whatever its count.
void remove_own_reaction(std::vector<ReactionDisplay>& reactions, const std::string& emoji);
// A peer's reaction: counts once on the first entry of the emoji (a repeat changes nothing),
// else adds one.
void add_peer_reaction(std::vector<ReactionDisplay>& reactions, const std::string& emoji);
// Removes the entries of this emoji that are not the user's.
void remove_peer_reaction(std::vector<ReactionDisplay>& reactions, const std::string& emoji);

// nlohmann conversions (found by ADL), so records and vectors of records convert directly.
void to_json(nlohmann::ordered_json& j, const ReactionDisplay& r);
void to_json(nlohmann::ordered_json& j, const Message& m);
void to_json(nlohmann::ordered_json& j, const Contact& c);
void to_json(nlohmann::ordered_json& j, const ConversationSummary& s);
void to_json(nlohmann::ordered_json& j, const SearchResult& r);

// Compact JSON text of a record or a list of records.
template <typename T>
std::string to_json_text(const T& value) {
  nlohmann::ordered_json j = value;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The text to_json_text(list) gives, written without a tree: the sidebar polls a list of a
// thousand conversations, and the tree cost several times the lookup it wrote.
std::string write_conversation_list(std::span<const ConversationSummary> list);

}  // namespace zolv_desktop_lib
