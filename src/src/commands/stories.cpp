// Stories: posts on this device that expire a day after they are made, kept as one list under
// "stories". No story is sent to or received from a peer; expired ones leave the store at the
// next post.
#include <algorithm>

#include <zolv_crypto/uuid.hpp>
#include <zolv_runtime/text_time.hpp>

#include "commands/groups.hpp"
#include "commands/shared.hpp"
#include "zolv_desktop_lib/kv_lists.hpp"
#include "zolv_desktop_lib/logging.hpp"

namespace zolv_desktop_lib::commands {
namespace {

using Stories = std::vector<StoryEntry>;

std::shared_ptr<spdlog::logger> log() { return logging::logger(logging::kDesktopCommands); }

constexpr std::string_view kStoriesKey = "stories";
constexpr uint64_t kStoryLifetimeMillis = 86'400'000;  // one day

std::optional<Stories> parse_stories(const std::string& text) {
  auto list = read_story_list(text);
  if (!list) return std::nullopt;
  return std::move(*list);
}

asio::awaitable<CommandResult> post_story(const Args& args, ZolvState& state, const AppHandle&) {
  auto content = args.required<std::string>("content");
  CO_RETURN_IF_ERROR(content);
  auto content_type = args.required<std::string>("contentType");
  CO_RETURN_IF_ERROR(content_type);
  auto background = args.required<std::string>("backgroundColor");
  CO_RETURN_IF_ERROR(background);

  const uint64_t created_at = zolv_runtime::now_millis();
  StoryEntry story;
  story.story_id = zolv_crypto::new_uuid_v4();
  story.author_name = co_await state.display_name.read();
  story.content_type = std::move(*content_type);
  story.content = std::move(*content);
  story.background_color = std::move(*background);
  story.expires_at = created_at + kStoryLifetimeMillis;
  story.author_peer_id = "self";
  story.created_at = created_at;
  story.viewed = true;

  auto db = co_await require_database(state);
  CO_RETURN_IF_ERROR(db);
  auto list = load_kv_list<StoryEntry>(**db, kStoriesKey, parse_stories);
  CO_RETURN_IF_ERROR(list);  // a failed read replaces nothing
  std::erase_if(*list, [&](const StoryEntry& s) { return s.expires_at <= created_at; });
  list->push_back(story);
  if (auto saved = save_kv_list(**db, kStoriesKey, *list); !saved) co_return std::unexpected(saved.error());
  log()->info("[ZOLV] Story posted: {}", story.story_id);
  db->unlock();
  co_return ordered_json(story);
}

asio::awaitable<CommandResult> get_stories(const Args&, ZolvState& state, const AppHandle&) {
  const uint64_t now = zolv_runtime::now_millis();
  auto db = co_await require_database(state);
  CO_RETURN_IF_ERROR(db);
  auto list = load_kv_list<StoryEntry>(**db, kStoriesKey, parse_stories);
  db->unlock();
  ordered_json current = ordered_json::array();
  if (list) {
    for (const StoryEntry& s : *list) {
      if (s.expires_at > now) current.push_back(s);
    }
  }
  co_return current;
}

asio::awaitable<CommandResult> view_story(const Args& args, ZolvState& state, const AppHandle&) {
  auto story_id = args.required<std::string>("storyId");
  CO_RETURN_IF_ERROR(story_id);
  auto db = co_await require_database(state);
  CO_RETURN_IF_ERROR(db);
  auto list = load_kv_list<StoryEntry>(**db, kStoriesKey, parse_stories);
  CO_RETURN_IF_ERROR(list);
  const auto found = std::find_if(list->begin(), list->end(), [&](const StoryEntry& s) { return s.story_id == *story_id; });
  if (found != list->end()) found->viewed = true;
  if (auto saved = save_kv_list(**db, kStoriesKey, *list); !saved) co_return std::unexpected(saved.error());
  log()->info("[ZOLV] Story {} viewed", *story_id);
  co_return ordered_json(nullptr);
}

asio::awaitable<CommandResult> get_my_story_viewers(const Args& args, ZolvState& state, const AppHandle&) {
  auto story_id = args.required<std::string>("storyId");
  CO_RETURN_IF_ERROR(story_id);
  auto db = co_await require_database(state);
  CO_RETURN_IF_ERROR(db);
  auto list = load_kv_list<StoryEntry>(**db, kStoriesKey, parse_stories);
  db->unlock();
  if (list) {
    for (const StoryEntry& s : *list) {
      if (s.story_id == *story_id) co_return ordered_json(s.viewers);
    }
  }
  co_return ordered_json::array();
}

}  // namespace

void register_story_commands(CommandTable& table) {
  table.add("post_story", post_story);
  table.add("get_stories", get_stories);
  table.add("view_story", view_story);
  table.add("get_my_story_viewers", get_my_story_viewers);
}

}  // namespace zolv_desktop_lib::commands
