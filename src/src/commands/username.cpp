// User names with the identity lookup service: register, look up, canary. No lock is held while
// a request or the proof of work runs; both run on the blocking pool.
#include <fmt/format.h>

#include "commands/groups.hpp"
#include "zolv_desktop_lib/blocking.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/lookup_client.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib::commands {
namespace {

using lookup::HttpFailure;

constexpr std::chrono::seconds kRegisterTimeout{15};
constexpr std::chrono::seconds kQueryTimeout{10};

// "HTTP client error: {}" when the client could not be made, else the command's own prefix.
std::string http_error(const lookup::HttpError& e, std::string_view transfer_prefix) {
  if (e.kind == HttpFailure::ClientBuild) return fmt::format("HTTP client error: {}", e.text);
  return fmt::format("{}: {}", transfer_prefix, e.text);
}

asio::awaitable<CommandResult> register_username(const Args& args, ZolvState& state, const AppHandle&) {
  auto username = args.required<std::string>("username");
  CO_RETURN_IF_ERROR(username);
  if (!lookup::is_valid_username(*username)) {
    co_return std::unexpected(std::string("Username must be 3-32 chars, lowercase, numbers, _ or -"));
  }
  auto identity = co_await state.get_identity();
  CO_RETURN_IF_ERROR(identity);

  const std::string name = *username;
  const std::string key_hex = identity->public_key_hex;
  const auto nonce = co_await run_blocking([&] { return lookup::find_pow_nonce(name, key_hex); });
  if (!nonce) co_return std::unexpected(std::string("PoW computation timeout"));

  ordered_json body = ordered_json::object();
  body["pow_nonce"] = *nonce;
  body["public_key_bundle"] = key_hex;
  body["username"] = name;

  const auto config = lookup::service_config();
  lookup::HttpRequest request{"POST", config.base_url + "/register", body.dump(), kRegisterTimeout,
                              lookup::kMaxErrorBody};
  auto response = co_await run_blocking([&] { return lookup::perform(request, config); });
  if (!response) co_return std::unexpected(http_error(response.error(), "Registration failed"));

  const long status = response->status;
  if (status == 409) co_return std::unexpected(std::string("Username already taken"));
  if (status != 200 && status != 201) {
    co_return std::unexpected(fmt::format("Registration failed ({}): {}", status, sanitize_utf8(response->body)));
  }

  co_await state.display_name.assign(name);
  {
    auto db = co_await state.persistence.lock();
    if (db->has_value()) (void)(*db)->save_kv("display_name", std::string_view(name));  // failure ignored
  }
  logging::logger(logging::kDesktopCommands)->info("[ZOLV] Username '{}' registered successfully", name);
  co_return ordered_json(nullptr);
}

asio::awaitable<CommandResult> lookup_username(const Args& args, ZolvState&, const AppHandle&) {
  auto username = args.required<std::string>("username");
  CO_RETURN_IF_ERROR(username);
  if (username->empty()) co_return std::unexpected(std::string("Username cannot be empty"));
  // Dot segments are removed by clients and servers, so they would change the path: no such user.
  if (*username == "." || *username == "..") co_return ordered_json(nullptr);

  const auto config = lookup::service_config();
  lookup::HttpRequest request{"GET", config.base_url + "/lookup/" + lookup::percent_encode_segment(*username), "",
                              kQueryTimeout, lookup::kMaxLookupBody};
  auto response = co_await run_blocking([&] { return lookup::perform(request, config); });
  if (!response) co_return std::unexpected(http_error(response.error(), "Lookup failed"));

  const long status = response->status;
  if (status == 404) co_return ordered_json(nullptr);
  if (status < 200 || status > 299) {
    co_return std::unexpected(fmt::format("Identity server error: {} {}", status, lookup::reason_phrase(status)));
  }
  if (response->truncated) co_return std::unexpected(std::string("Invalid response: response too large"));
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(response->body);
  } catch (const nlohmann::json::exception& e) {
    co_return std::unexpected(fmt::format("Invalid response: {}", e.what()));
  }
  if (!value.is_object()) co_return ordered_json(nullptr);
  auto member = value.find("public_key_bundle");
  if (member == value.end()) member = value.find("public_key");
  if (member == value.end() || !member->is_string()) co_return ordered_json(nullptr);
  co_return ordered_json(member->get<std::string>());
}

asio::awaitable<CommandResult> check_canary(const Args&, ZolvState&, const AppHandle&) {
  const auto config = lookup::service_config();
  lookup::HttpRequest request{"GET", config.base_url + "/canary", "", kQueryTimeout, 0};
  auto response = co_await run_blocking([&] { return lookup::perform(request, config); });
  if (!response) co_return std::unexpected(http_error(response.error(), "Canary check failed"));
  co_return ordered_json(response->status >= 200 && response->status <= 299);
}

}  // namespace

void register_username_commands(CommandTable& table) {
  table.add("register_username", register_username);
  table.add("lookup_username", lookup_username);
  table.add("check_canary", check_canary);
}

}  // namespace zolv_desktop_lib::commands
