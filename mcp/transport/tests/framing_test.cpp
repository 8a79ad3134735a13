/*
 * Checks the framing helpers on literal JSON, with no transport or server involved. The tests
 * cover how an answer becomes an outcome, which ids match, how a server's request is refused, how
 * messages are classified and which protocol versions are accepted. Outcomes are compared as text,
 * so one table can hold successes and failures alike.
 */
#include "mcp/transport/transport.h"

#include "common/json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::mcp {
namespace {

// Throws on text that does not parse, so a mistyped literal fails its test at once.
bj::value json(std::string_view text) { return common::json::parse(text).value(); }

std::string outcome_text(const McpExchangeResult& outcome) {
  switch (outcome.kind) {
    case McpExchangeResult::Kind::Response:
      return "response " + common::json::to_string(outcome.value);
    case McpExchangeResult::Kind::NoResponse:
      return "none";
    case McpExchangeResult::Kind::ServerError:
      // The data is printed only when present, which tells "data":null apart from no data at all.
      return "error " + std::to_string(outcome.code) + " " + outcome.text +
             (outcome.has_data ? " data " + common::json::to_string(outcome.value) : "");
    case McpExchangeResult::Kind::Failure:
      return "failure " + outcome.text;
  }
  return {};
}

TEST(McpFraming, ReadsResultsErrorsAndMalformedAnswers) {
  // A result wins over an error in the same message. A code that is text, a fraction or
  // 9223372036854775808, one above the signed 64-bit maximum, becomes -32603 with the general
  // text.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"result":null})", "response null"},
      {R"({"id":3,"result":{"a":1},"error":{"code":1}})", R"(response {"a":1})"},
      {R"({"id":3,"error":{"code":"bad"}})", "error -32603 MCP request failed."},
      {R"({"id":3,"error":{"code":-32000,"message":"x","data":null}})", "error -32000 x data null"},
      {R"({"id":3,"error":{"code":1.5,"message":7}})", "error -32603 MCP request failed."},
      {R"({"id":3,"error":{"code":9223372036854775808}})", "error -32603 MCP request failed."},
      {R"({"id":3,"error":"text"})", "error -32603 MCP request failed."},
      {R"({"id":3})", "failure MCP server returned a malformed response."},
      {R"([1])", "failure MCP server returned a malformed response."},
  };
  for (const auto& [message, expected] : cases) EXPECT_EQ(outcome_text(parse_mcp_response(json(message))), expected) << message;
  const std::string long_message = R"({"error":{"code":1,"message":")" + std::string(700, 'm') + R"("}})";
  EXPECT_EQ(parse_mcp_response(json(long_message)).text, std::string(600, 'm'));
  // Each emoji takes four bytes in UTF-8, so 600 of them are 2400 bytes and still come back uncut:
  // the limit of 600 counts characters, not bytes.
  std::string emoji;
  for (int i = 0; i < 600; ++i) emoji += "😀";
  EXPECT_EQ(parse_mcp_response(json(R"({"error":{"code":1,"message":")" + emoji + R"("}})")).text, emoji);
}

TEST(McpFraming, MatchesOnlyTheNumericIdAndRefusesServerRequests) {
  EXPECT_TRUE(response_id_matches(json(R"({"id":7})"), 7));
  // The id must be the integer itself; the text "7" and the floating-point 7.0 do not match 7.
  for (const char* other : {R"({"id":"7"})", R"({"id":7.0})", R"({"id":-7})", R"({"id":null})", R"({})"}) {
    EXPECT_FALSE(response_id_matches(json(other), 7)) << other;
  }
  auto refusal = [](std::string_view request) {
    // Kept in a local because the refusal is built from a pointer into this message.
    bj::value message = json(request);
    return common::json::to_string(bj::value(build_server_request_refusal(message.as_object().if_contains("id"))));
  };
  EXPECT_EQ(refusal(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"),
            R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Unsupported server request."}})");
  // A text id of 256 bytes is echoed; one of 300 bytes, or an object as id, is answered with null.
  const std::string id256(256, 'i');
  EXPECT_NE(refusal(R"({"id":")" + id256 + R"(","method":"m"})").find("\"id\":\"" + id256 + "\""), std::string::npos);
  EXPECT_NE(refusal(R"({"id":")" + std::string(300, 'i') + R"(","method":"m"})").find("\"id\":null"), std::string::npos);
  EXPECT_NE(refusal(R"({"id":{"a":1},"method":"m"})").find("\"id\":null"), std::string::npos);
}

TEST(McpFraming, ClassifiesServerMessagesAndAcceptsFiveProtocolVersions) {
  std::atomic<bool> changed{false};
  // The flag depends on the method alone: the id makes this a request, yet the change is still
  // noted.
  EXPECT_EQ(classify_server_message(json(R"({"method":"notifications/tools/list_changed","id":1})"), changed),
            ServerMessage::Request);
  // Cleared here so that the later check proves the other messages leave it alone.
  EXPECT_TRUE(changed.exchange(false));
  EXPECT_EQ(classify_server_message(json(R"({"method":"notifications/progress"})"), changed), ServerMessage::Notification);
  // A method that is not text still keeps the message from counting as an answer, even with an id.
  EXPECT_EQ(classify_server_message(json(R"({"method":5,"id":1})"), changed), ServerMessage::Notification);
  EXPECT_EQ(classify_server_message(json(R"({"id":1,"result":{}})"), changed), ServerMessage::ResponseCandidate);
  EXPECT_FALSE(changed.load());
  for (const char* version : {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05", "2024-10-07"}) {
    EXPECT_TRUE(is_supported_mcp_protocol_version(version)) << version;
  }
  // Near misses: a trailing space, an unpadded month and a date one day off show that the whole
  // text must match.
  for (const char* version : {"2025-11-25 ", "2025-1-25", "2025-11-24", "1.0", ""}) {
    EXPECT_FALSE(is_supported_mcp_protocol_version(version)) << version;
  }
}

}  // namespace
}  // namespace brackmoor::mcp
