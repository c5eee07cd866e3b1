#pragma once
// Records the commands keep as whole lists in the key-value store (folders, scheduled messages,
// stories, and plain lists of identifiers). Written in field order; read back strictly, so a list
// that is not exactly ours (a missing or repeated key, a wrong type) reads as an error, never as
// a half-read list that the next save would make permanent.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zolv_desktop_lib/protocol.hpp"

namespace zolv_desktop_lib {

struct ConversationFolder {
  std::string id;
  std::string name;
  std::vector<std::string> conversation_ids;
  friend bool operator==(const ConversationFolder&, const ConversationFolder&) = default;
};

struct ScheduledMessage {
  std::string id;
  std::string conversation_id;
  std::string text;
  uint64_t send_at_ms = 0;     // Unix milliseconds
  uint64_t created_at_ms = 0;  // Unix milliseconds
  friend bool operator==(const ScheduledMessage&, const ScheduledMessage&) = default;
};

struct StoryEntry {
  std::string story_id;
  std::string content_type;
  std::string content;
  std::string background_color;
  uint64_t expires_at = 0;  // Unix milliseconds
  std::string author_peer_id;
  std::string author_name;
  uint64_t created_at = 0;  // Unix milliseconds
  bool viewed = false;
  std::vector<std::string> viewers;
  friend bool operator==(const StoryEntry&, const StoryEntry&) = default;
};

void to_json(nlohmann::ordered_json& j, const ConversationFolder& f);
void to_json(nlohmann::ordered_json& j, const ScheduledMessage& m);
void to_json(nlohmann::ordered_json& j, const StoryEntry& s);

// Stored lists: a JSON array (whitespace around it allowed) of the record, each in object or
// array form; keys a record does not know are skipped. These are our own values, so no size
// bound applies.
protocol::ReadResult<std::vector<std::string>> read_text_list(std::string_view text);
protocol::ReadResult<std::vector<ConversationFolder>> read_folder_list(std::string_view text);
protocol::ReadResult<std::vector<ScheduledMessage>> read_scheduled_list(std::string_view text);
protocol::ReadResult<std::vector<StoryEntry>> read_story_list(std::string_view text);

}  // namespace zolv_desktop_lib
