// Conversation folders: named lists of conversation identifiers, kept as one list under
// "folders". A folder changes nothing about its conversations and nothing else reads it.
#include <algorithm>

#include <zolv_crypto/uuid.hpp>

#include "commands/groups.hpp"
#include "commands/shared.hpp"
#include "zolv_desktop_lib/kv_lists.hpp"
#include "zolv_desktop_lib/logging.hpp"

namespace zolv_desktop_lib::commands {
namespace {

using Folders = std::vector<ConversationFolder>;

std::shared_ptr<spdlog::logger> log() { return logging::logger(logging::kDesktopCommands); }

// All folders share this one key, so each change loads the whole list, edits it in memory and
// writes all of it back.
constexpr std::string_view kFoldersKey = "folders";

// The parser handed to load_kv_list; text that read_folder_list rejects becomes nullopt.
std::optional<Folders> parse_folders(const std::string& text) {
  auto list = read_folder_list(text);
  if (!list) return std::nullopt;
  return std::move(*list);
}

std::string not_found(const std::string& folder_id) { return "Folder " + folder_id + " not found"; }

// Names need not be unique: the new identifier tells folders apart, and no step here compares
// names.
asio::awaitable<CommandResult> create_folder(const Args& args, ZolvState& state, const AppHandle&) {
  auto name = args.required<std::string>("name");
  CO_RETURN_IF_ERROR(name);
  std::string trimmed = trim_white_space(*name);
  // Checked after trimming and before the database is locked: "  Work " is kept as "Work", while a
  // name of spaces alone is refused.
  if (trimmed.empty()) co_return std::unexpected(std::string("Folder name cannot be empty"));
  ConversationFolder folder{zolv_crypto::new_uuid_v4(), std::move(trimmed), {}};

  // The lock is held until the new list is saved, so two folders created at the same time cannot
  // overwrite each other.
  auto db = co_await require_database(state);
  CO_RETURN_IF_ERROR(db);
  auto list = load_kv_list<ConversationFolder>(**db, kFoldersKey, parse_folders);
  CO_RETURN_IF_ERROR(list);  // a failed read replaces nothing
  // Pushes a copy, because `folder` is still needed for the log line and the answer.
  list->push_back(folder);
  if (auto saved = save_kv_list(**db, kFoldersKey, *list); !saved) co_return std::unexpected(saved.error());
  log()->info("[ZOLV] Folder created: {} ({})", folder.name, folder.id);
  // The answer needs only the local `folder`, so the database is released before the JSON is
  // built.
  db->unlock();
  co_return ordered_json(folder);
}

asio::awaitable<CommandResult> delete_folder(const Args& args, ZolvState& state, const AppHandle&) {
  auto folder_id = args.required<std::string>("folderId");
  CO_RETURN_IF_ERROR(folder_id);
  auto db = co_await require_database(state);
  CO_RETURN_IF_ERROR(db);
  auto list = load_kv_list<ConversationFolder>(**db, kFoldersKey, parse_folders);
  CO_RETURN_IF_ERROR(list);
  // erase_if returns how many folders it removed. Zero means the identifier is unknown, and the
  // command then fails without writing.
  if (std::erase_if(*list, [&](const ConversationFolder& f) { return f.id == *folder_id; }) == 0) {
    co_return std::unexpected(not_found(*folder_id));
  }
  if (auto saved = save_kv_list(**db, kFoldersKey, *list); !saved) co_return std::unexpected(saved.error());
  log()->info("[ZOLV] Folder {} deleted", *folder_id);
  co_return ordered_json(nullptr);
}

// add_to_folder and remove_from_folder: change the first folder with that identifier and write
// the list back in either case.
template <typename Change>
asio::awaitable<CommandResult> change_folder(const Args& args, ZolvState& state, Change change) {
  // `change` gets the folder's identifier list by reference and edits it in place. Both arguments
  // are read before the lock is taken, so a malformed call never waits for the database.
  auto conversation_id = args.required<std::string>("conversationId");
  CO_RETURN_IF_ERROR(conversation_id);
  auto folder_id = args.required<std::string>("folderId");
  CO_RETURN_IF_ERROR(folder_id);
  auto db = co_await require_database(state);
  CO_RETURN_IF_ERROR(db);
  auto list = load_kv_list<ConversationFolder>(**db, kFoldersKey, parse_folders);
  CO_RETURN_IF_ERROR(list);
  // `folder` points into `list` and stays valid through the save, since `change` touches only the
  // identifiers inside that folder and not the list of folders.
  const auto folder =
      std::find_if(list->begin(), list->end(), [&](const ConversationFolder& f) { return f.id == *folder_id; });
  // An unknown folder is an error and nothing is written; adding does not create the folder.
  if (folder == list->end()) co_return std::unexpected(not_found(*folder_id));
  change(folder->conversation_ids, *conversation_id);
  if (auto saved = save_kv_list(**db, kFoldersKey, *list); !saved) co_return std::unexpected(saved.error());
  co_return ordered_json(nullptr);
}

asio::awaitable<CommandResult> add_to_folder(const Args& args, ZolvState& state, const AppHandle&) {
  // Keeps each identifier at most once per folder: adding b to [a, b] leaves [a, b]. Other folders
  // are not looked at, so a conversation can be in several.
  auto add = [](std::vector<std::string>& ids, const std::string& id) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  co_return co_await change_folder(args, state, add);
}

asio::awaitable<CommandResult> remove_from_folder(const Args& args, ZolvState& state, const AppHandle&) {
  // Removing a conversation that is not in the folder changes nothing and still succeeds.
  auto remove = [](std::vector<std::string>& ids, const std::string& id) { std::erase(ids, id); };
  co_return co_await change_folder(args, state, remove);
}

asio::awaitable<CommandResult> get_folders(const Args&, ZolvState& state, const AppHandle&) {
  auto db = co_await require_database(state);
  CO_RETURN_IF_ERROR(db);
  auto list = load_kv_list<ConversationFolder>(**db, kFoldersKey, parse_folders);
  // Only reading needed the lock; `list` is already in memory.
  db->unlock();
  // A list that cannot be loaded is answered as [], unlike in the changing commands, which return
  // the error so that they never save over it.
  if (!list) co_return ordered_json::array();
  co_return ordered_json(*list);
}

}  // namespace

void register_folder_commands(CommandTable& table) {
  table.add("create_folder", create_folder);
  table.add("delete_folder", delete_folder);
  table.add("add_to_folder", add_to_folder);
  table.add("remove_from_folder", remove_from_folder);
  table.add("get_folders", get_folders);
}

}  // namespace zolv_desktop_lib::commands
