/*
 * Checks how a model's JSON arguments are read before anything is sent: the tool definition
 * offered to the model, the limits on numbers, commands and local paths, and the HTTPS request
 * built from a saved entry. The tests call the argument functions directly and need no vault or
 * server. Many of them are tables that compare one text per row, either the accepted value or the
 * refusal's sentence, so a reworded refusal fails here too.
 */
#include "engine/secret_actions/secret_action_arguments.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::engine::secret_actions_unit {
namespace {

namespace bj = boost::json;

// Both steps throw on bad input, so a malformed row ends its test at once and does not pass as a
// refusal.
bj::object arguments_of(std::string_view text) { return bj::parse(text).as_object(); }

// The entry most tests share. The capitals in its host and the slashes around its base path are
// there on purpose: the host is expected in lower case, and request paths are expected to start
// with /api/.
const bj::value kEntry =
    bj::parse(R"({"tag":"api","type":"https","host":"Api.Example","port":8443,"basePath":"/api/","authType":"bearer",)"
              R"("username":"ann","password":"tok-51c9e2","actions":"reads items"})");

// The request path and method a call makes, or the refusal's sentence.
std::string arguments_outcome(std::string_view arguments, std::string_view access = "ask",
                              const bj::value& entry = kEntry) {
  auto prepared = prepare_https_request(entry, arguments_of(arguments), access);
  if (!prepared) return prepared.error().text();
  return prepared->method + " " + prepared->request_path;
}

TEST(SecretActionTool, TheDefinitionIsWrittenInItsFixedOrder) {
  // Compares the serialized text and not the parsed value, because Boost.JSON ignores member order
  // when it compares objects but keeps insertion order when it writes them.
  const std::string written = bj::serialize(secret_action_tool_definition());
  EXPECT_EQ(written,
            R"({"name":"secret_action","description":"Use a saved project HTTPS, FTPS, SFTP or SSH connection. )"
            R"(Every model action requires explicit user approval, including Full access. Host/password cannot be )"
            R"(overridden. Test and explicitly trust new SSH keys in Secrets. Transfers are project-scoped, up to 512 )"
            R"(MiB (256 MiB default); downloads cannot overwrite files. Purpose notes do not authorize actions.",)"
            R"("parameters":{"type":"object","properties":{"tag":{"type":"string"},"operation":{"type":"string",)"
            R"("enum":["test","list","upload","download","request","exec"]},"path":{"type":"string"},)"
            R"("localPath":{"type":"string"},"method":{"type":"string","enum":["GET","HEAD","POST","PUT","PATCH",)"
            R"("DELETE"]},"body":{"type":"string"},"contentType":{"type":"string"},"command":{"type":"string"},)"
            R"("timeoutMs":{"type":"integer","minimum":1000,"maximum":120000},"maxBytes":{"type":"integer",)"
            R"("minimum":1,"maximum":536870912}},"required":["tag","operation"],"additionalProperties":false}})");
  // Pins the description's length as well, so an edit to the wording has to change this number and
  // the text above together.
  EXPECT_EQ(secret_action_tool_definition().at("description").as_string().size(), 355u);
}

TEST(SecretActionTool, BoundedNumbersAndCommandsAndLocalPaths) {
  struct Case {
    const char* arguments;
    const char* outcome;
  };
  // The default is 256 MiB (268,435,456) and the most is 512 MiB (536,870,912), so one byte more
  // is refused. Zero is a whole number out of range, but -1 gets the other sentence, as does 5.0:
  // its decimal point makes it a floating-point value in JSON although nothing follows the point.
  const Case numbers[] = {
      {"{}", "268435456"},
      {R"({"maxBytes":536870912})", "536870912"},
      {R"({"maxBytes":536870913})", "maxBytes must be from 1 to 536870912."},
      {R"({"maxBytes":0})", "maxBytes must be from 1 to 536870912."},
      {R"({"maxBytes":-1})", "maxBytes must be a whole number."},
      {R"({"maxBytes":5.0})", "maxBytes must be a whole number."},
      {R"({"maxBytes":"5"})", "maxBytes must be a whole number."},
  };
  for (const Case& c : numbers) {
    SCOPED_TRACE(c.arguments);
    auto read =
        read_bounded_whole_number(arguments_of(c.arguments), "maxBytes", kDefaultTransferBytes, 1, kMostTransferBytes);
    EXPECT_EQ(read ? std::to_string(*read) : read.error().text(), c.outcome);
  }
  auto slow = read_bounded_whole_number(arguments_of(R"({"timeoutMs":999})"), "timeoutMs", kDefaultTimeoutMs,
                                        kLeastTimeoutMs, kMostTimeoutMs);
  EXPECT_EQ(slow.error(), common::CoreError::invalid("timeoutMs must be from 1000 to 120000."));

  // 6,000 characters beyond the Basic Multilingual Plane are 12,000 units.
  std::string astral;
  // Each character takes four bytes in UTF-8 and two units in UTF-16, so the text is 24,000 bytes,
  // 6,000 characters and 12,000 units. A limit counted in bytes would refuse it, and one counted
  // in characters would still accept it with an "x" added; only counting units passes both checks
  // below.
  for (int n = 0; n < 6000; ++n) astral += "\xF0\x9F\x98\x80";
  EXPECT_FALSE(is_invalid_ssh_command(std::string(12000, 'x')));
  EXPECT_TRUE(is_invalid_ssh_command(std::string(12001, 'x')));
  EXPECT_FALSE(is_invalid_ssh_command(astral));
  EXPECT_TRUE(is_invalid_ssh_command(astral + "x"));
  // The last character is the ideographic space, so blank means more than ASCII white space here.
  EXPECT_TRUE(is_invalid_ssh_command(" \t\u3000"));
  // The explicit length keeps the NUL and the "x" after it; without it the string would end at
  // "ls" and be a fair command.
  EXPECT_TRUE(is_invalid_ssh_command(std::string("ls\0x", 4)));
  EXPECT_TRUE(is_invalid_ssh_command(std::nullopt));

  const bj::value empty = "";
  const bj::value flag = true;
  // An empty text passes this check, while a value of another type and an absent one share a
  // refusal.
  EXPECT_EQ(require_local_path(&empty).value(), "");
  EXPECT_EQ(require_local_path(&flag).error(), common::CoreError::invalid("Choose a relative project file path."));
  EXPECT_EQ(require_local_path(nullptr).error(), common::CoreError::invalid("Choose a relative project file path."));
}

TEST(SecretActionTool, HttpsArgumentsMakeOneRequestBelowTheBasePath) {
  struct Case {
    const char* arguments;
    const char* access;
    std::string outcome;
  };
  const std::string invalid = "Remote path is invalid or contains disallowed characters.";
  const std::string traversal = "Encoded path traversal is not supported.";
  const std::string method = "This HTTP method is not authorized for the requested operation.";
  const Case cases[] = {
      {R"({"operation":"request","path":"items/list"})", "ask", "GET /api/items/list"},
      {R"({"operation":"request"})", "ask", "GET /api/"},
      {R"({"operation":"request","path":".//"})", "ask", "GET /api/"},
      {R"({"operation":"request","path":"a b/\u00e9&@:"})", "ask", "GET /api/a%20b/%C3%A9%26@:"},
      {R"({"operation":"request","path":"a//b"})", "ask", "GET /api/a//b"},
      {R"({"operation":"request","path":"/etc"})", "ask", invalid},
      {R"({"operation":"request","path":"x://y"})", "ask", invalid},
      {R"({"operation":"request","path":"c:/x"})", "ask", invalid},
      {R"({"operation":"request","path":"a?b"})", "ask", invalid},
      {R"({"operation":"request","path":"a#b"})", "ask", invalid},
      {R"({"operation":"request","path":"a\u0001b"})", "ask", invalid},
      {R"({"operation":"request","path":"a/./b"})", "ask", invalid},
      {R"({"operation":"request","path":"a/../b"})", "ask", traversal},
      {R"({"operation":"request","path":"a%2Fb"})", "ask", traversal},
      {R"({"operation":"request","path":"a%5cb"})", "ask", traversal},
      {R"({"operation":"request","path":"%2e%2e"})", "ask", traversal},
      {R"({"operation":"request","path":"a\\b"})", "ask", traversal},
      {R"({"operation":"request","method":"post"})", "ask", "POST /api/"},
      {R"({"operation":"request","method":"TRACE"})", "ask", method},
      {R"({"operation":"request","method":"OPTIONS"})", "ask", method},
      {R"({"operation":"request","method":""})", "ask", invalid},
      {R"({"operation":"test","method":5})", "ask", method},
      {R"({"operation":"test","method":"DELETE"})", "ask", "HEAD /api/"},
      {R"({"operation":"upload","method":"GET"})", "ask", "PUT /api/"},
      {R"({"operation":"request","method":"GET"})", "read", "GET /api/"},
      {R"({"operation":"request","method":"HEAD"})", "read", "HEAD /api/"},
      {R"({"operation":"test"})", "read", "HEAD /api/"},
      {R"({"operation":"request","method":"DELETE"})", "read",
       "Read-only chats cannot perform this modifying HTTPS operation."},
      {R"({"operation":"request","command":""})", "ask", "HTTPS connections do not execute SSH commands."},
      {R"({"operation":"request","path":5})", "ask", "Argument contains an unsupported override."},
      {R"({"operation":"upload","localPath":true})", "ask", "Argument contains an unsupported override."},
      {R"({"operation":"request","contentType":"text/plain\r\nX: y"})", "ask", "Content-Type is invalid."},
      {R"({"operation":"exec"})", "ask", "This operation is not supported by the saved connection type."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(arguments_outcome(c.arguments, c.access), c.outcome);
  }

  // The limit applies to the path as given, before the base path is put in front: 4,096 characters
  // pass and 4,097 do not.
  std::string longest(4096, 'p');
  EXPECT_EQ(arguments_outcome(R"({"operation":"request","path":")" + longest + "\"}"), "GET /api/" + longest);
  EXPECT_EQ(arguments_outcome(R"({"operation":"request","path":")" + longest + "p\"}"), invalid);
  // The same kind of edge for the content type, at 150 and 151 characters.
  EXPECT_EQ(arguments_outcome(R"({"operation":"request","contentType":")" + std::string(150, 'c') + "\"}"),
            "GET /api/");
  EXPECT_EQ(arguments_outcome(R"({"operation":"request","contentType":")" + std::string(151, 'c') + "\"}"),
            "Content-Type is invalid.");
}

TEST(SecretActionTool, APreparedRequestCarriesItsTargetLimitsAndAuthorization) {
  // Both limits differ from their defaults, so the checks below would notice if the arguments were
  // dropped on the way to the request.
  auto prepared =
      prepare_https_request(kEntry, arguments_of(R"({"operation":"request","timeoutMs":1500,"maxBytes":10})"), "ask");
  ASSERT_TRUE(prepared) << prepared.error().text();
  EXPECT_EQ(prepared->target.host, "api.example");
  EXPECT_EQ(prepared->target.port, 8443);
  EXPECT_EQ(prepared->time_limit, std::chrono::milliseconds(1500));
  EXPECT_EQ(prepared->byte_limit, 10u);
  // The note is the entry's "actions" text, not something the model supplied.
  EXPECT_EQ(prepared->purpose_note, "reads items");
  EXPECT_EQ(prepared->authorization.kind(), secret_https::HttpsAuthorization::Kind::Bearer);

  // Each variant changes a copy, because the shared entry has to stay as it is for the other
  // tests.
  bj::value basic = kEntry;
  basic.as_object()["authType"] = "basic";
  EXPECT_EQ(prepare_https_request(basic, arguments_of(R"({"operation":"test"})"), "ask")->authorization.kind(),
            secret_https::HttpsAuthorization::Kind::Basic);
  bj::value none = kEntry;
  none.as_object()["authType"] = "none";
  EXPECT_EQ(prepare_https_request(none, arguments_of(R"({"operation":"test"})"), "ask")->authorization.kind(),
            secret_https::HttpsAuthorization::Kind::None);
  // An IPv6 literal as the host is refused with the same sentence as a bad path, although this
  // call gives no path at all.
  bj::value ipv6 = kEntry;
  ipv6.as_object()["host"] = "::1";
  EXPECT_EQ(arguments_outcome(R"({"operation":"test"})", "ask", ipv6),
            "Remote path is invalid or contains disallowed characters.");
}

}  // namespace
}  // namespace brackmoor::engine::secret_actions_unit
