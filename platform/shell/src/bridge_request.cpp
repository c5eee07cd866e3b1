#include "zolv_shell/bridge_request.hpp"

namespace zolv_shell {

std::expected<BridgeRequest, std::string> parse_bridge_request(std::string_view text) {
  if (text.size() > kMaxBridgeMessage) return std::unexpected(std::string("Invalid request: message too large"));
  const auto request = nlohmann::json::parse(text, nullptr, false);
  if (request.is_discarded() || !request.is_object()) {
    return std::unexpected(std::string("Invalid request: not a JSON object"));
  }
  BridgeRequest r;
  if (const auto id = request.find("id"); id != request.end()) r.id = nlohmann::ordered_json::parse(id->dump());
  const auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) return std::unexpected(std::string("Invalid request: cmd must be a string"));
  r.cmd = cmd->get<std::string>();
  r.args = nlohmann::json::object();
  if (const auto a = request.find("args"); a != request.end() && !a->is_null()) r.args = *a;
  return r;
}

std::string bridge_answer(const nlohmann::ordered_json& id, const std::expected<nlohmann::ordered_json, std::string>& answer) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  if (answer) {
    out["ok"] = *answer;
  } else {
    out["err"] = answer.error();
  }
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zolv_shell
