/*
 * Runs server settings and saved entries from JSON text through reading, validation and writing,
 * and compares the resulting text. Settings take two steps, parse_mcp_server_settings and then
 * validate_mcp_server_settings, while parse_mcp_server_entry does the work for a saved entry in
 * one call. The written entry carries a summary of the private part, such as the argument count
 * and the names of variables and headers, but not their values. The tables therefore pin defaults,
 * limits, normalization and the exact refusal texts together.
 */
#include "mcp/config/server_config.h"

#include "common/json/json.h"
#include "mcp/config/mcp_text.h"

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::mcp {
namespace {

bj::object object(std::string_view text) { return common::json::parse(text).value().as_object(); }

/// The outcome of reading settings and validating them, as text: the entry written, or the refusal.
std::string resolve(std::string_view settings_text, std::string_view id = "srv") {
  // Reading fails with an error object and validation with a plain string. Both get the same
  // prefix, so a row states the refusal without telling which step made it.
  auto settings = parse_mcp_server_settings(object(settings_text));
  if (!settings) return "refused: " + settings.error().text();
  auto config = validate_mcp_server_settings(*settings, id);
  if (!config) return "refused: " + config.error();
  return common::json::to_string(bj::value(write_mcp_server_entry(*config)));
}

// The count leaves out the two quotes, which matters for the rows at a byte limit.
std::string quoted_repeat(char c, std::size_t count) { return "\"" + std::string(count, c) + "\""; }

// Where several members are wrong, the first one checked decides the text: with "args":null and
// "env":5 the refusal names args. A null list is refused, whereas a missing one counts as empty.
TEST(McpServerSettings, ReadsAndRefusesMembersInTableOrder) {
  struct Case {
    std::string settings;
    // Compared in full when it starts with "refused: " or "{"; any other text only has to occur in
    // the outcome. A fragment such as "120000" therefore also fails on a refusal, which does not
    // contain it.
    std::string expected;
  };
  // Has no braces, so that a row can append further members before closing the object.
  const std::string stdio = R"("transport":"stdio","command":"node")";
  // Out-of-range values are mended, not refused: timeoutMs 10 becomes 250 and 600000 becomes
  // 120000, while -5 and 1.5 fall back to 30000. A name of 130 characters is cut to 120, "enabled"
  // given as text counts as false, and the allowlist is sorted with duplicates removed. Private
  // values are refused instead: an env value may have 8192 bytes but not 8193, and "__proto__" is
  // refused although it has the form of a variable name. For http, a command and args do not
  // prevent acceptance, and credentials, a query or a fragment are refused even over https.
  const Case cases[] = {
      {R"({})", "refused: Choose stdio or Streamable HTTP transport."},
      {R"({"transport":"STDIO"})", "refused: Choose stdio or Streamable HTTP transport."},
      {R"({"transport":"stdio","args":null,"env":5})", "refused: Invalid MCP args."},
      {R"({"transport":"stdio","args":["a",1]})", "refused: Invalid MCP args."},
      {R"({"transport":"stdio","env":{"A":1}})", "refused: Invalid MCP env."},
      {R"({"transport":"stdio","envAllowlist":"PATH"})", "refused: Invalid MCP envAllowlist."},
      {R"({"transport":"http","headers":[]})", "refused: Invalid MCP headers."},
      // Defaults: disabled, 30 s, redaction on, global, the id as name.
      {"{" + stdio + "}",
       R"({"id":"srv","name":"srv","enabled":false,"transport":"stdio","timeoutMs":30000,"redactArguments":true,)"
       R"("scope":"global","projectId":null,"argumentCount":0,"envKeys":[],"envAllowlist":[],"headerKeys":[],"command":"node"})"},
      {"{" + stdio + R"(,"enabled":"true","timeoutMs":10,"redactArguments":false,"name":"a\tb","scope":"project","projectId":7})",
       R"({"id":"srv","name":"a b","enabled":false,"transport":"stdio","timeoutMs":250,"redactArguments":false,)"
       R"("scope":"project","projectId":"","argumentCount":0,"envKeys":[],"envAllowlist":[],"headerKeys":[],"command":"node"})"},
      {"{" + stdio + R"(,"timeoutMs":600000})", "120000"},
      {"{" + stdio + R"(,"timeoutMs":-5})", "30000"},
      {"{" + stdio + R"(,"timeoutMs":1.5})", "30000"},
      {"{" + stdio + R"(,"name":")" + std::string(130, 'n') + R"("})", std::string(120, 'n') + "\""},
      {"{" + stdio + R"(,"args":["x","y"],"env":{"Z_1":"z","A":"a"},"envAllowlist":["PATH","HOME","PATH"],"cwd":"/tmp"})",
       R"("argumentCount":2,"envKeys":["A","Z_1"],"envAllowlist":["HOME","PATH"],"headerKeys":[],"command":"node","cwd":"/tmp"})"},
      {R"({"transport":"stdio","command":"  "})", "refused: A local MCP executable is required."},
      {R"({"transport":"stdio"})", "refused: A local MCP executable is required."},
      {R"({"transport":"stdio","command":)" + quoted_repeat('c', 4097) + "}", "refused: A local MCP executable is required."},
      {"{" + stdio + R"(,"args":[)" + [] {
         std::string many;
         // The 129 short texts make an array of only 517 bytes, so it is their number and not
         // their size that is refused.
         for (int i = 0; i < 129; ++i) many += std::string(i ? "," : "") + "\"a\"";
         return many;
       }() + "]}",
       "refused: MCP arguments must be an array of strings."},
      {"{" + stdio + R"(,"args":["a\u0000"]})", "refused: MCP arguments must be an array of strings."},
      // The compact array of one text is its length plus 4 bytes.
      {"{" + stdio + R"(,"args":[)" + quoted_repeat('a', 65'532) + "]}", "\"argumentCount\":1"},
      {"{" + stdio + R"(,"args":[)" + quoted_repeat('a', 65'533) + "]}",
       "refused: MCP arguments exceeds the 65536-byte limit."},
      {"{" + stdio + R"(,"env":{"1A":"x"}})", "refused: Invalid environment entry."},
      {"{" + stdio + R"(,"env":{"A-B":"x"}})", "refused: Invalid environment entry."},
      {"{" + stdio + R"(,"env":{"_a1":"x"}})", "\"envKeys\":[\"_a1\"]"},
      {"{" + stdio + R"(,"env":{"__proto__":"x"}})", "refused: Invalid environment entry."},
      {"{" + stdio + R"(,"env":{"V":)" + quoted_repeat('v', 8192) + "}}", "\"envKeys\":[\"V\"]"},
      {"{" + stdio + R"(,"env":{"V":)" + quoted_repeat('v', 8193) + "}}", "refused: Invalid environment entry."},
      {"{" + stdio + R"(,"envAllowlist":["A B"]})", "refused: Environment allowlist must contain environment variable names."},
      {"{" + stdio + R"(,"cwd":"a\u0000"})", "refused: Invalid MCP working directory."},
      // Streamable HTTP.
      {R"({"transport":"streamable-http","url":"http://LOCALHOST:8080/mcp","command":"x","args":["s"]})",
       R"("transport":"http",)"},
      {R"({"transport":"http","url":"http://127.1/"})", R"("url":"http://127.0.0.1/"})"},
      {R"({"transport":"http","url":"http://[::1]:9/p"})", R"("url":"http://[::1]:9/p"})"},
      {R"({"transport":"http","url":"HTTPS://Example.com:443"})", R"("url":"https://example.com/"})"},
      {R"({"transport":"http","url":"http://example.com/"})", "refused: " + std::string(kInsecureEndpointText)},
      {R"({"transport":"http","url":"http://128.0.0.1/"})", "refused: " + std::string(kInsecureEndpointText)},
      {R"({"transport":"http","url":"ftp://localhost/"})", "refused: " + std::string(kInsecureEndpointText)},
      {R"({"transport":"http","url":"https://u:p@example.com/"})", "refused: " + std::string(kInsecureEndpointText)},
      {R"({"transport":"http","url":"https://example.com/?q"})", "refused: " + std::string(kInsecureEndpointText)},
      {R"({"transport":"http","url":"https://example.com/#f"})", "refused: " + std::string(kInsecureEndpointText)},
      {R"({"transport":"http","url":"not a url"})", "refused: Enter a valid MCP endpoint URL."},
      {R"({"transport":"http"})", "refused: Enter a valid MCP endpoint URL."},
      {R"({"transport":"http","url":"https://a.example/","headers":{"Authorization":"Bearer t"}})",
       R"("headerKeys":["Authorization"],"url":"https://a.example/"})"},
      {R"({"transport":"http","url":"https://a.example/","headers":{"Content-Type":"x"}})",
       "refused: Invalid or reserved MCP HTTP header."},
      {R"({"transport":"http","url":"https://a.example/","headers":{"HOST":"x"}})",
       "refused: Invalid or reserved MCP HTTP header."},
      {R"({"transport":"http","url":"https://a.example/","headers":{"Mcp-Session-Id":"x"}})",
       "refused: Invalid or reserved MCP HTTP header."},
      {R"({"transport":"http","url":"https://a.example/","headers":{"X":"a\nb"}})",
       "refused: Invalid or reserved MCP HTTP header."},
      {R"({"transport":"http","url":"https://a.example/","headers":{"A B":"x"}})", "refused: Invalid headers entry."},
  };
  for (const Case& c : cases) {
    const std::string outcome = resolve(c.settings);
    if (c.expected.starts_with("refused: ") || c.expected.starts_with("{")) {
      // Some settings are over 65000 bytes long, so a failure prints just their first 200.
      EXPECT_EQ(outcome, c.expected) << c.settings.substr(0, 200);
    } else {
      EXPECT_NE(outcome.find(c.expected), std::string::npos) << c.settings.substr(0, 200) << "\n" << outcome;
    }
  }
}

TEST(McpServerSettings, MapsOfMoreThanSixtyFourEntriesAreRefused) {
  std::string headers;
  // The names H0 to H64 must differ, because equal names would merge in the map and leave fewer
  // than the 65 entries needed to pass the limit.
  for (int i = 0; i < 65; ++i) headers += std::string(i ? "," : "") + "\"H" + std::to_string(i) + "\":\"v\"";
  EXPECT_EQ(resolve(R"({"transport":"http","url":"https://a.example/","headers":{)" + headers + "}}"),
            "refused: headers must contain at most 64 name/value entries.");
}

TEST(McpServerSettings, IdsAreLettersDigitsHyphensAndUnderscores) {
  const std::string settings = R"({"transport":"stdio","command":"node"})";
  EXPECT_EQ(resolve(settings, "a b"), "refused: MCP server ID must use letters, digits, hyphens or underscores.");
  // Each of the 81 characters is allowed, so the length alone causes the refusal, under the same
  // text as a wrong character or an empty id.
  EXPECT_EQ(resolve(settings, std::string(81, 'a')),
            "refused: MCP server ID must use letters, digits, hyphens or underscores.");
  EXPECT_EQ(resolve(settings, ""), "refused: MCP server ID must use letters, digits, hyphens or underscores.");
  // A UUID of 36 characters with hyphens is a valid id.
  EXPECT_NE(resolve(settings, "0b6f3c1e-98d4-4c7a-9f5e-3a2b1c0d9e8f").find("\"id\":\"0b6f3c1e"), std::string::npos);
}

TEST(McpServerEntry, ReadsTheSummaryItCarriesAndWritesItBack) {
  struct Case {
    std::string entry;
    std::string expected;
  };
  // The id is required here, and a number counts as missing. Lists of names are read strictly, but
  // argumentCount is not: "2" as text and -1 both become 0. In the last row the one value in args
  // does not raise that count, and "T" stays in envKeys although no env is given. The sealed text
  // is carried through unchanged, and encryptedKey is left out when there is none.
  // "streamable-http" is written back as "http".
  const Case cases[] = {
      {R"({"transport":"stdio","command":"n"})", "refused: Missing MCP server ID."},
      {R"({"id":5,"transport":"stdio","command":"n"})", "refused: Missing MCP server ID."},
      {R"({"id":"a b","transport":"stdio","command":"n"})",
       "refused: MCP server ID must use letters, digits, hyphens or underscores."},
      {R"({"id":"s","transport":"stdio","command":"n","envKeys":"TOKEN"})", "refused: Invalid MCP envKeys."},
      {R"({"id":"s","transport":"http","url":"https://a.example/","headerKeys":[1]})", "refused: Invalid MCP headerKeys."},
      {R"({"id":"s","name":"S","enabled":true,"transport":"streamable-http","url":"https://a.example/x",)"
       R"("argumentCount":"2","headerKeys":["Authorization"],"encryptedKey":"sealed"})",
       R"({"id":"s","name":"S","enabled":true,"transport":"http","timeoutMs":30000,"redactArguments":true,)"
       R"("scope":"global","projectId":null,"argumentCount":0,"envKeys":[],"envAllowlist":[],)"
       R"("headerKeys":["Authorization"],"url":"https://a.example/x","encryptedKey":"sealed"})"},
      // Values an entry should not carry are checked and dropped; the stored summary wins.
      {R"({"id":"s","transport":"stdio","command":"n","args":["secret"],"argumentCount":-1,"envKeys":["T"]})",
       R"({"id":"s","name":"s","enabled":false,"transport":"stdio","timeoutMs":30000,"redactArguments":true,)"
       R"("scope":"global","projectId":null,"argumentCount":0,"envKeys":["T"],"envAllowlist":[],"headerKeys":[],"command":"n"})"},
  };
  for (const Case& c : cases) {
    auto config = parse_mcp_server_entry(common::json::parse(c.entry).value());
    const std::string outcome = config ? common::json::to_string(bj::value(write_mcp_server_entry(*config)))
                                       : "refused: " + config.error().text();
    EXPECT_EQ(outcome, c.expected) << c.entry;
  }
  // This entry can be read, and its id then fails validation, which makes a Service error.
  auto service = parse_mcp_server_entry(common::json::parse(R"({"id":"a b","transport":"stdio"})").value());
  EXPECT_EQ(service.error().kind(), common::CoreErrorKind::Service);
  // An unknown transport already fails while the settings are read, and that error keeps its
  // Invalid kind instead of turning into Service.
  auto invalid = parse_mcp_server_entry(common::json::parse(R"({"id":"s","transport":"x"})").value());
  EXPECT_EQ(invalid.error().kind(), common::CoreErrorKind::Invalid);
}

}  // namespace
}  // namespace brackmoor::mcp
