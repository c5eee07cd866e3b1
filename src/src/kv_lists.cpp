/*
 * Reads lists of texts, folders, scheduled messages and stories from JSON, and writes the three
 * record types back out. The list readers all go through read_list, which owns the Reader and
 * turns a thrown Failure into an error value, while a get_ function fills one record per element.
 * Field names appear twice, in a table for reading and in to_json for writing, so both must change
 * together.
 */
#include "zolv_desktop_lib/kv_lists.hpp"

#include <array>
#include <limits>

#include "zolv_desktop_lib/strict_json.hpp"

namespace zolv_desktop_lib {

using protocol::ReadResult;
using protocol::RecordError;
using strict_json::FieldShape;
using strict_json::Reader;
using strict_json::RecordShape;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Order matters: a field's position in this table is the index get_folder switches on. The element
// count in the kFolder text is written by hand and has to follow the table's length.
constexpr std::array kFolderFields{FieldShape{"id"}, FieldShape{"name"}, FieldShape{"conversation_ids"}};
constexpr RecordShape kFolder{"struct ConversationFolder", "struct ConversationFolder with 3 elements",
                              kFolderFields};

constexpr std::array kScheduledFields{FieldShape{"id"}, FieldShape{"conversation_id"}, FieldShape{"text"},
                                      FieldShape{"send_at_ms"}, FieldShape{"created_at_ms"}};
constexpr RecordShape kScheduled{"struct ScheduledMessage", "struct ScheduledMessage with 5 elements",
                                 kScheduledFields};

constexpr std::array kStoryFields{FieldShape{"story_id"},       FieldShape{"content_type"},
                                  FieldShape{"content"},        FieldShape{"background_color"},
                                  FieldShape{"expires_at"},     FieldShape{"author_peer_id"},
                                  FieldShape{"author_name"},    FieldShape{"created_at"},
                                  FieldShape{"viewed"},         FieldShape{"viewers"}};
constexpr RecordShape kStory{"struct StoryEntry", "struct StoryEntry with 10 elements", kStoryFields};

// Gives a whole list or none: elements gathered before a Failure are dropped with out, and the
// caller gets only the message, line and column. Other exception types pass through.
template <typename T, typename F>
ReadResult<std::vector<T>> read_list(std::string_view text, F&& read_element) {
  try {
    Reader r(text);
    std::vector<T> out;
    // The callback shares r with read_sequence, so read_element must consume exactly one element
    // per call.
    r.read_sequence([&] { out.push_back(read_element(r)); });
    r.end();
    return out;
  } catch (const strict_json::Failure& failure) {
    return std::unexpected(RecordError{failure.message, failure.line, failure.column});
  }
}

ConversationFolder get_folder(Reader& r) {
  ConversationFolder v;
  // Index 2 falls to default. A field added to kFolderFields without its own case would land there
  // too and be read as a string list.
  r.read_record(kFolder, [&](std::size_t i) {
    switch (i) {
      case 0: v.id = r.read_string(); break;
      case 1: v.name = r.read_string(); break;
      default: v.conversation_ids = r.read_string_list(); break;
    }
  });
  return v;
}

ScheduledMessage get_scheduled(Reader& r) {
  ScheduledMessage v;
  r.read_record(kScheduled, [&](std::size_t i) {
    switch (i) {
      case 0: v.id = r.read_string(); break;
      case 1: v.conversation_id = r.read_string(); break;
      case 2: v.text = r.read_string(); break;
      // The whole unsigned 64-bit range is accepted, and send_at_ms is not compared with
      // created_at_ms.
      case 3: v.send_at_ms = r.read_unsigned(kU64Max, "u64"); break;
      default: v.created_at_ms = r.read_unsigned(kU64Max, "u64"); break;
    }
  });
  return v;
}

StoryEntry get_story(Reader& r) {
  StoryEntry v;
  // Indices 0 to 9 follow kStoryFields. Types differ by position, so swapping table rows 7 and 8
  // alone would read the viewed flag as a number.
  r.read_record(kStory, [&](std::size_t i) {
    switch (i) {
      case 0: v.story_id = r.read_string(); break;
      case 1: v.content_type = r.read_string(); break;
      case 2: v.content = r.read_string(); break;
      case 3: v.background_color = r.read_string(); break;
      case 4: v.expires_at = r.read_unsigned(kU64Max, "u64"); break;
      case 5: v.author_peer_id = r.read_string(); break;
      case 6: v.author_name = r.read_string(); break;
      case 7: v.created_at = r.read_unsigned(kU64Max, "u64"); break;
      case 8: v.viewed = r.read_bool(); break;
      default: v.viewers = r.read_string_list(); break;
    }
  });
  return v;
}

}  // namespace

// ordered_json keeps insertion order, so keys come out as assigned here, in the order of
// kFolderFields. Assigning object() first discards whatever j held.
void to_json(nlohmann::ordered_json& j, const ConversationFolder& f) {
  j = nlohmann::ordered_json::object();
  j["id"] = f.id;
  j["name"] = f.name;
  j["conversation_ids"] = f.conversation_ids;
}

void to_json(nlohmann::ordered_json& j, const ScheduledMessage& m) {
  j = nlohmann::ordered_json::object();
  j["id"] = m.id;
  j["conversation_id"] = m.conversation_id;
  j["text"] = m.text;
  j["send_at_ms"] = m.send_at_ms;
  j["created_at_ms"] = m.created_at_ms;
}

void to_json(nlohmann::ordered_json& j, const StoryEntry& s) {
  j = nlohmann::ordered_json::object();
  j["story_id"] = s.story_id;
  j["content_type"] = s.content_type;
  j["content"] = s.content;
  j["background_color"] = s.background_color;
  j["expires_at"] = s.expires_at;
  j["author_peer_id"] = s.author_peer_id;
  j["author_name"] = s.author_name;
  j["created_at"] = s.created_at;
  j["viewed"] = s.viewed;
  j["viewers"] = s.viewers;
}

ReadResult<std::vector<std::string>> read_text_list(std::string_view text) {
  return read_list<std::string>(text, [](Reader& r) { return r.read_string(); });
}

ReadResult<std::vector<ConversationFolder>> read_folder_list(std::string_view text) {
  return read_list<ConversationFolder>(text, get_folder);
}

ReadResult<std::vector<ScheduledMessage>> read_scheduled_list(std::string_view text) {
  return read_list<ScheduledMessage>(text, get_scheduled);
}

ReadResult<std::vector<StoryEntry>> read_story_list(std::string_view text) {
  return read_list<StoryEntry>(text, get_story);
}

}  // namespace zolv_desktop_lib
