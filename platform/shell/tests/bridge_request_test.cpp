/*
 * Checks how message text from the page becomes a request, and how a result becomes the text sent
 * back. parse_bridge_request gives either a request or an error holding a message and the id to
 * echo, while bridge_answer wraps an id with a value, an error string or ready-made JSON text.
 * Expected errors and answers are compared as exact strings, so a change in wording or key order
 * fails here.
 */
#include <string>

#include <gtest/gtest.h>
#include <zolv_shell/bridge_request.hpp>

namespace {

using zolv_shell::bridge_answer;
using zolv_shell::parse_bridge_request;

TEST(BridgeRequest, ReadsIdCommandAndArguments) {
  auto r = parse_bridge_request(R"({"id":7,"cmd":"get_display_name","args":{"a":1}})");
  // Stops the test on failure, because the lines below dereference r.
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->id, 7);
  EXPECT_EQ(r->cmd, "get_display_name");
  EXPECT_EQ(r->args, (nlohmann::json{{"a", 1}}));
  // Both a missing args and an explicit null come out as an empty object, so a command need not
  // tell them apart.
  for (const char* text : {R"({"id":"x","cmd":"c"})", R"({"id":"x","cmd":"c","args":null})"}) {
    r = parse_bridge_request(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(r->args, nlohmann::json::object()) << text;
  }
}

TEST(BridgeRequest, RefusesMalformedMessages) {
  // Nesting as deep as a hostile page can send in a few hundred kilobytes; copying or printing it
  // would overflow the stack.
  const std::string deep_id = R"({"id":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"cmd":"c"})";
  // Only one brace is closed, so this is not valid JSON either; the expected error shows that
  // depth is judged before syntax.
  const std::string deep_args = R"({"id":1,"cmd":"c","args":)" + std::string(100000, '{') + "}";
  // The args sit inside the outer object, so nested(n) is n + 1 levels deep.
  auto nested = [](int levels) { return R"({"id":1,"cmd":"c","args":)" + std::string(levels, '[') + std::string(levels, ']') + "}"; };
  struct Case {
    std::string text;
    std::string error;
    nlohmann::ordered_json id;  // echoed in the answer, so the caller's promise is settled
  };
  // The id is echoed only once it has been read as a number or string. A refusal for size or depth
  // comes earlier, which is why deep_args answers null although its id is 1.
  const Case cases[] = {
      {"", "Invalid request: not a JSON object", nullptr},
      {"[1]", "Invalid request: not a JSON object", nullptr},
      {R"({"id":1})", "Invalid request: cmd must be a string", 1},
      {R"({"id":"k","cmd":5})", "Invalid request: cmd must be a string", "k"},
      {std::string(zolv_shell::kMaxBridgeMessage + 1, ' '), "Invalid request: message too large", nullptr},
      {deep_id, "Invalid request: nested too deeply", nullptr},
      {deep_args, "Invalid request: nested too deeply", nullptr},
      {nested(zolv_shell::kMaxBridgeNesting), "Invalid request: nested too deeply", nullptr},
      {R"({"cmd":"c"})", "Invalid request: id must be a number or a string", nullptr},
      {R"({"id":null,"cmd":"c"})", "Invalid request: id must be a number or a string", nullptr},
      {R"({"id":[1],"cmd":"c"})", "Invalid request: id must be a number or a string", nullptr},
      {R"({"id":{"a":1},"cmd":"c"})", "Invalid request: id must be a number or a string", nullptr},
      {R"({"id":true,"cmd":"c"})", "Invalid request: id must be a number or a string", nullptr},
  };
  for (const auto& c : cases) {
    const auto r = parse_bridge_request(c.text);
    // Prints only the start of the text, as some cases run to hundreds of kilobytes.
    ASSERT_FALSE(r.has_value()) << c.text.substr(0, 40);
    EXPECT_EQ(r.error().error, c.error) << c.text.substr(0, 40);
    EXPECT_EQ(r.error().id, c.id) << c.text.substr(0, 40);
  }
  // The outermost object counts as one level; brackets inside strings are text.
  for (const std::string& text : {nested(zolv_shell::kMaxBridgeNesting - 1),
                                  R"({"id":"[[[[","cmd":"c","args":{"s":")" + std::string(1000, '{') + R"(\"\\"}})"}) {
    // In the second text the escaped quote must not end the string, and the escaped backslash must
    // not hide the real closing quote after it.
    const auto r = parse_bridge_request(text);
    EXPECT_TRUE(r.has_value()) << text.substr(0, 60) << (r ? "" : r.error().error);
  }
}

TEST(BridgeRequest, AnswersCarryTheCallsId) {
  // ordered_json keeps insertion order, so id comes before ok.
  EXPECT_EQ(bridge_answer(3, nlohmann::ordered_json("ZOLV User")), R"({"id":3,"ok":"ZOLV User"})");
  EXPECT_EQ(bridge_answer("a", nlohmann::ordered_json(nullptr)), R"({"id":"a","ok":null})");
  EXPECT_EQ(bridge_answer(4, std::unexpected(std::string("Command Send_message not found"))),
            R"({"id":4,"err":"Command Send_message not found"})");
  // Text that is not UTF-8 is replaced, never thrown.
  EXPECT_EQ(bridge_answer(5, nlohmann::ordered_json(std::string("a\xff"))), "{\"id\":5,\"ok\":\"a\xEF\xBF\xBD\"}");
  // Text a command wrote goes in as it is: the same answer as its tree's, beside any id.
  const auto tree = nlohmann::ordered_json::parse(R"([{"k":"v\n\u0001","n":18446744073709551615},null,"\u00e9"])");
  // The second id needs both a quote escaped and a bad byte replaced.
  for (const nlohmann::ordered_json& id : {nlohmann::ordered_json(6), nlohmann::ordered_json("b\"\xff")}) {
    // The replace handler is needed for the failure message: a plain dump() throws on the \xff in
    // the second id.
    EXPECT_EQ(bridge_answer(id, zolv_shell::AnswerText{tree.dump()}), bridge_answer(id, tree)) << id.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

}  // namespace
