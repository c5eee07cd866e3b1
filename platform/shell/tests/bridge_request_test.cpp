#include <string>

#include <gtest/gtest.h>
#include <zolv_shell/bridge_request.hpp>

namespace {

using zolv_shell::bridge_answer;
using zolv_shell::parse_bridge_request;

TEST(BridgeRequest, ReadsIdCommandAndArguments) {
  auto r = parse_bridge_request(R"({"id":7,"cmd":"get_display_name","args":{"a":1}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, 7);
  EXPECT_EQ(r->cmd, "get_display_name");
  EXPECT_EQ(r->args, (nlohmann::json{{"a", 1}}));
  for (const char* text : {R"({"id":"x","cmd":"c"})", R"({"id":"x","cmd":"c","args":null})"}) {
    r = parse_bridge_request(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(r->args, nlohmann::json::object()) << text;
  }
}

TEST(BridgeRequest, RefusesMalformedMessages) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "Invalid request: not a JSON object"},
      {"[1]", "Invalid request: not a JSON object"},
      {R"({"id":1})", "Invalid request: cmd must be a string"},
      {R"({"id":1,"cmd":5})", "Invalid request: cmd must be a string"},
      {std::string(zolv_shell::kMaxBridgeMessage + 1, ' '), "Invalid request: message too large"},
  };
  for (const auto& c : cases) {
    const auto r = parse_bridge_request(c.text);
    ASSERT_FALSE(r.has_value()) << c.text.substr(0, 40);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(BridgeRequest, AnswersCarryTheCallsId) {
  EXPECT_EQ(bridge_answer(3, nlohmann::ordered_json("ZOLV User")), R"({"id":3,"ok":"ZOLV User"})");
  EXPECT_EQ(bridge_answer("a", nlohmann::ordered_json(nullptr)), R"({"id":"a","ok":null})");
  EXPECT_EQ(bridge_answer(4, std::unexpected(std::string("Command Send_message not found"))),
            R"({"id":4,"err":"Command Send_message not found"})");
  // Text that is not UTF-8 is replaced, never thrown.
  EXPECT_EQ(bridge_answer(5, nlohmann::ordered_json(std::string("a\xff"))), "{\"id\":5,\"ok\":\"a\xEF\xBF\xBD\"}");
}

}  // namespace
