/*
 * Turns the page's message into a checked request, and a command's result back into JSON text.
 * Size and nesting are checked before the parser runs, so the recursive work that follows is
 * bounded. A refusal is returned as a value and carries a null id until the id itself has been
 * accepted.
 */
#include "zolv_shell/bridge_request.hpp"

namespace zolv_shell {
namespace {

// Whether no array or object in `text` is nested deeper than `limit` (text inside strings is
// skipped); malformed text is left to the parser.
bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      // In "a\"[" the backslash sets escaped, the quote after it is skipped, and the bracket still
      // counts as text.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // With a limit of 2, [[1]] passes and the third bracket of [[[1]]] ends the scan.
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::unexpected<BridgeRefusal> refused(nlohmann::ordered_json id, const char* why) {
  return std::unexpected(BridgeRefusal{std::move(id), std::string("Invalid request: ") + why});
}

}  // namespace

std::expected<BridgeRequest, BridgeRefusal> parse_bridge_request(std::string_view text) {
  if (text.size() > kMaxBridgeMessage) return refused(nullptr, "message too large");
  if (!nesting_within(text, kMaxBridgeNesting)) return refused(nullptr, "nested too deeply");
  // With exceptions off, malformed text gives a discarded value, which is tested next.
  const auto request = nlohmann::json::parse(text, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return refused(nullptr, "not a JSON object");
  BridgeRequest r;
  const auto id = request.find("id");
  if (id == request.end() || !(id->is_number() || id->is_string())) {
    return refused(nullptr, "id must be a number or a string");
  }
  // The two JSON types differ, so the id is converted by way of its text.
  r.id = nlohmann::ordered_json::parse(id->dump());
  const auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) return refused(r.id, "cmd must be a string");
  r.cmd = cmd->get<std::string>();
  r.args = nlohmann::json::object();
  if (const auto a = request.find("args"); a != request.end() && !a->is_null()) r.args = *a;
  return r;
}

std::string bridge_answer(const nlohmann::ordered_json& id, const Answer& answer) {
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  if (answer) {
    if (const auto* text = std::get_if<AnswerText>(&*answer)) {
      // Joining the text avoids parsing a finished answer again: id 7 with [1] gives
      // {"id":7,"ok":[1]}.
      return "{\"id\":" + id.dump(-1, ' ', false, kReplace) + ",\"ok\":" + text->json + "}";
    }
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  if (answer) {
    out["ok"] = std::get<nlohmann::ordered_json>(*answer);
  } else {
    out["err"] = answer.error();
  }
  return out.dump(-1, ' ', false, kReplace);
}

}  // namespace zolv_shell
