#pragma once
// The page's side of a command call as the shell receives it: JSON text {id, cmd, args}, and the
// JSON text of the answer, {id, ok} or {id, err}.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace zolv_shell {

// A message bigger than this is refused unread (the largest argument the page sends is a file's
// data URL, well below it).
inline constexpr std::size_t kMaxBridgeMessage = 64u * 1024 * 1024;

// Arrays and objects nested deeper than this are refused before parsing: the page's deepest
// arguments are a few levels, and copying or printing a value recurses on its nesting.
inline constexpr int kMaxBridgeNesting = 64;

struct BridgeRequest {
  nlohmann::ordered_json id;  // a number or a string
  std::string cmd;
  nlohmann::json args;  // an object; {} when absent or null
};

// Why a message was refused ("Invalid request: ..."), with its id once that was read, so the
// caller's promise is settled.
struct BridgeRefusal {
  nlohmann::ordered_json id;
  std::string error;
};

std::expected<BridgeRequest, BridgeRefusal> parse_bridge_request(std::string_view text);

// An answer the command already wrote as one compact JSON value in valid UTF-8: goes in as it is.
struct AnswerText {
  std::string json;
};

// A command's answer: a value (or its written text), or an error text.
using Answer = std::expected<std::variant<nlohmann::ordered_json, AnswerText>, std::string>;

// Compact JSON; text that is not valid UTF-8 is replaced.
std::string bridge_answer(const nlohmann::ordered_json& id, const Answer& answer);

}  // namespace zolv_shell
