// Group invites: a record one user hands another outside the app, and joining it as a
// conversation. Joining connects to no one: no peer, session or mapping is made. The token is
// never logged.
#include <algorithm>
#include <zolv_runtime/text_time.hpp>

#include "commands/groups.hpp"
#include "commands/shared.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/protocol.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib::commands {
namespace {

using protocol::GroupInviteLink;
using Invites = std::vector<GroupInviteLink>;

std::shared_ptr<spdlog::logger> log() { return logging::logger(logging::kDesktopCommands); }

constexpr std::string_view kInvitesKey = "group_invites";
// Characters of a group identifier shown in log lines.
constexpr std::size_t kGroupLogChars = 8;

std::optional<Invites> parse_invites(const std::string& text) {
  auto list = protocol::read_group_invite_links(text);
  if (!list) return std::nullopt;
  return std::move(*list);
}

asio::awaitable<CommandResult> create_group_invite(const Args& args, ZolvState& state, const AppHandle&) {
  auto group_id = args.required<std::string>("groupConversationId");
  CO_RETURN_IF_ERROR(group_id);

  const uint64_t now = zolv_runtime::now_millis();
  std::string token = protocol::new_invite_token();
  auto sealed = protocol::seal_group_id(*group_id, token);
  CO_RETURN_IF_ERROR(sealed);
  GroupInviteLink invite{*group_id, std::move(*sealed), "self", now + protocol::kInviteLifetimeMillis,
                         std::move(token)};

  auto db = co_await require_database(state);
  CO_RETURN_IF_ERROR(db);
  auto list = load_kv_list<GroupInviteLink>(**db, kInvitesKey, parse_invites);
  CO_RETURN_IF_ERROR(list);  // a failed read replaces nothing
  list->push_back(invite);
  if (auto saved = (*db)->save_kv(kInvitesKey, std::string_view(protocol::write_group_invite_links(*list))); !saved) {
    co_return std::unexpected(saved.error());
  }
  log()->info("[ZOLV] Group invite created for {}", zolv_runtime::utf8_prefix_chars(invite.group_id, kGroupLogChars));
  db->unlock();
  co_return ordered_json::parse(protocol::write_group_invite_link(invite));
}

asio::awaitable<CommandResult> join_group_via_invite(const Args& args, ZolvState& state, const AppHandle&) {
  auto invite_data = args.required<std::string>("inviteData");
  CO_RETURN_IF_ERROR(invite_data);
  auto invite = protocol::parse_group_invite(*invite_data);
  CO_RETURN_IF_ERROR(invite);
  if (auto fresh = protocol::check_invite_expiry(*invite); !fresh) co_return std::unexpected(fresh.error());

  const std::string conversation_id = protocol::joined_group_conversation_id(*invite);
  Contact contact{protocol::joined_group_contact_id(*invite), protocol::joined_group_name(*invite),
                  invite->invite_token, conversation_id};
  {
    // Looked up and added under one lock: a second join adds no second contact.
    auto c = co_await state.contacts.lock();
    if (std::none_of(c->begin(), c->end(), [&](const Contact& k) { return k.id == contact.id; })) {
      c->push_back(contact);
    }
  }
  {
    // Messages already held for the conversation stay.
    auto m = co_await state.messages.lock();
    m->try_emplace(conversation_id);
  }
  {
    auto db = co_await state.persistence.lock();
    if (db->has_value()) (void)(*db)->save_contact(contact, std::nullopt);  // failure ignored
  }
  log()->info("[ZOLV] Joined group via invite: {}", zolv_runtime::utf8_prefix_chars(conversation_id, kGroupLogChars));
  co_return ordered_json(conversation_id);
}

}  // namespace

void register_invite_commands(CommandTable& table) {
  table.add("create_group_invite", create_group_invite);
  table.add("join_group_via_invite", join_group_via_invite);
}

}  // namespace zolv_desktop_lib::commands
