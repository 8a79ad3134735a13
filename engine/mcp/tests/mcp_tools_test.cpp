/*
 * Runs McpToolProvider against a Python stdio server started for each test and compares its
 * answers, mostly as JSON text. The fixture connects the server through an McpManager; `call` then
 * builds a new provider and chat context for every request, and `found` reduces a search answer to
 * its tool names. The manager's connection and the approval recorder last for a whole test, so the
 * expected number of recorded approvals depends on the order of the calls. The tool list travels
 * in an environment variable, which has to be set before the manager connects.
 */
#include "engine/mcp/mcp_tools.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "common/testing/source_file.h"
#include "mcp/config/tests/support/fixed_secret_store.h"

#include <csignal>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace brackmoor::engine::mcp_unit {
namespace {

using common::async::Task;

// Approves the connection and declines every other kind of operation, so a tool call that succeeds
// in these tests did not get its approval from this hook.
class ConnectOnly final : public mcp::McpApprovalHook {
 public:
  Task<bool> approve(mcp::McpApprovalRequest request, common::async::CancellationToken) override {
    co_return request.kind == mcp::McpOperationKind::Connect;
  }
};

/// Records the approvals a chat's call asks the user for, and answers them.
class RecordingApprovals final : public core::ApprovalRequester {
 public:
  Task<bool> request_approval(bj::object request, core::CancelHandle) override {
    asked.push_back(common::json::to_string(bj::value(std::move(request))));
    co_return answer;
  }
  // One serialized request per question, in the order asked. With `answer` left false, each
  // question is declined.
  std::vector<std::string> asked;
  bool answer = false;
};

// Ten tools, two more than the eight a search is expected to return. "zeta" and "Zeta" differ only
// in case, alpha has an annotation title of the wrong type, and beta has a very long title.
constexpr const char* kTools = R"([
  {"name":"zeta","description":"Reads tok-1234 notes"},
  {"name":"Zeta","title":"Upper"},
  {"name":"alpha","annotations":{"title":5},"title":"Ignored","description":"first\tline"},
  {"name":"beta","title":")" "TTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTTT" R"("},
  {"name":"gamma","description":"search the web, search again"},
  {"name":"delta"},{"name":"epsilon"},{"name":"eta"},{"name":"theta"},{"name":"iota"}
])";

class McpToolsTest : public common::async::testing::AsyncTest {
 protected:
  McpToolsTest() {
    // Writing to the pipe of a server that has exited raises SIGPIPE, which by default ends the
    // whole test process. Ignored, the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    ::setenv("FAKE_MCP_TOOLS", kTools, 1);
    // The TOKEN value also stands in zeta's description and in the arguments of a later call,
    // which is what makes redaction visible in the answers.
    mcp::PrivateConfig secret{
        .args = {common::testing::source_file("mcp/transport/tests/fake_stdio_server.py").string(), "plain"},
        .env = {{"TOKEN", "tok-1234"}},
        .headers = {}};
    mcp::McpServerConfig config;
    config.id = "srv";
    config.name = "Fake";
    config.enabled = true;
    config.command = "python3";
    // Matches the two entries of `secret.args`, the script path and "plain"; change both together.
    config.argument_count = 2;
    config.env_keys = {"TOKEN"};
    config.env_allowlist = {"FAKE_MCP_TOOLS"};
    manager_ = mcp::McpManager::create({config}, std::make_shared<mcp::testing::FixedSecretStore>(secret),
                                       std::make_shared<ConnectOnly>())
                   .value();
    mcp::McpRequestContext context;
    context.approval = std::make_shared<ConnectOnly>();
    // A constructor cannot use the ASSERT_ macros, because they return from the function; a failed
    // connection is recorded here and the test body still runs.
    EXPECT_TRUE(run(manager_->connect("srv", context)));
  }
  ~McpToolsTest() override {
    // This body runs before the AsyncTest base is destroyed, so `run` can still drive the
    // disconnect to its end.
    run(manager_->disconnect_all());
    ::unsetenv("FAKE_MCP_TOOLS");
  }

  /// The tool's answer, or "refused: " and the error's text.
  std::string call(std::string name, std::string_view arguments, std::string access = "full") {
    core::ToolCallContext context;
    context.scope.chat_id = "chat";
    context.scope.access = std::move(access);
    context.scope.project_path = "/p";
    context.cancel = core::new_cancel_scope();
    // Shared with the fixture, so a test can set the answer before a call and read the recorded
    // questions after it.
    context.request_approval = approvals_;
    McpToolProvider tools(manager_);
    auto answer = run(tools.call(std::move(name), common::json::parse(arguments).value(), std::move(context)));
    return answer ? common::json::to_string(answer->result) : "refused: " + answer.error().text();
  }

  std::vector<std::string> found(std::string_view arguments) {
    // A refusal is not JSON, so a refused search fails here and cannot pass for an empty list.
    auto answer = common::json::parse(call("mcp_search", arguments)).value();
    std::vector<std::string> names;
    for (const auto& item : answer.at("tools").as_array()) names.emplace_back(item.at("name").as_string());
    return names;
  }

  mcp::McpManagerPtr manager_;
  std::shared_ptr<RecordingApprovals> approvals_ = std::make_shared<RecordingApprovals>();
};

TEST_F(McpToolsTest, SearchRanksByTermsThenNameBytes) {
  using Names = std::vector<std::string>;
  // Without terms only the name order counts. Uppercase 'Z' sorts before lowercase 'a' by byte
  // value, and the cut at eight drops "theta" and the lowercase "zeta".
  EXPECT_EQ(found(R"({"query":""})"), (Names{"Zeta", "alpha", "beta", "delta", "epsilon", "eta", "gamma", "iota"}));
  EXPECT_EQ(found(R"({"query":"SEARCH search web"})"), (Names{"gamma"}));
  // "zeta" contains "eta", so Zeta and zeta match both terms and come first; beta, eta and theta
  // match one term each and follow in byte order.
  EXPECT_EQ(found(R"({"query":"eta zeta"})"), (Names{"Zeta", "zeta", "beta", "eta", "theta"}));
  EXPECT_EQ(found(R"({"query":"fake"})").size(), 8u);  // the server's name matches every tool
  EXPECT_EQ(found(R"({"query":"nothing-like-it"})"), Names{});
  EXPECT_EQ(found(R"({"query":"","serverId":"other"})"), Names{});
  // An empty serverId is a filter that matches no server, unlike a missing one, which searches
  // them all.
  EXPECT_EQ(found(R"({"query":"","serverId":""})"), Names{});

  auto answer = common::json::parse(call("mcp_search", R"({"query":"alpha beta zeta"})", "ask")).value();
  EXPECT_EQ(answer.at("scope"), "current-project");
  for (const auto& item : answer.at("tools").as_array()) {
    EXPECT_EQ(item.at("approvalRequired"), true);
    EXPECT_EQ(item.at("annotationsAreHints"), true);
    const std::string name(item.at("name").as_string());
    if (name == "alpha") {
      // The annotation title is the number 5, and the expected fallback is the tool's name, not
      // its top-level title "Ignored".
      EXPECT_EQ(item.at("title"), "alpha");
      EXPECT_EQ(item.at("description"), "first line");
    }
    if (name == "beta") {
      EXPECT_EQ(item.at("title").as_string().size(), 160u);
    }
    if (name == "zeta") {
      EXPECT_EQ(item.at("description"), "Reads [redacted] notes");
    }
  }
}

TEST_F(McpToolsTest, CallsAreCheckedBeforeTheyReachTheServer) {
  // The arguments lack a server and a name too, yet the refusal is about access: that check comes
  // first.
  EXPECT_EQ(call("mcp_call", R"({})", "read"), "refused: Read-only chats cannot invoke arbitrary MCP tools.");
  // An explicit null is refused, while leaving "arguments" out sends an empty object, as the later
  // calls show.
  EXPECT_EQ(call("mcp_call", R"({"serverId":"srv","name":"zeta","arguments":null})"),
            "refused: MCP tool arguments must be an object.");
  EXPECT_EQ(call("mcp_call", R"({"serverId":"none","name":"zeta"})"),
            "refused: Connect this MCP server before using it.");
  EXPECT_EQ(call("mcp_call", R"({"serverId":"srv","name":"unlisted"})"),
            "refused: Discover an available MCP tool before invoking it.");
  EXPECT_EQ(call("mcp_call", R"({"serverId":"srv","name":"zeta","arguments":{"q":"tok-1234"}})"),
            R"({"echo":{"name":"zeta","arguments":{"q":"[redacted]"}}})");
  EXPECT_EQ(call("mcp_call", R"({"serverId":"srv","name":"zeta"})", "ask"),
            "refused: MCP operation was not approved by the host.");
  // Exactly one question so far: neither the refused calls nor the one with full access asked the
  // user.
  ASSERT_EQ(approvals_->asked.size(), 1u);
  // "detail" is itself indented JSON held in a string, hence the escaped quotes and newlines.
  // Members that do not apply to a tool call are null.
  EXPECT_EQ(approvals_->asked[0],
            R"({"chatId":"chat","title":"MCP · Fake","detail":"{\n  \"server\": \"Fake\",\n  \"tool\": \"zeta\",\n)"
            R"(  \"action\": null,\n  \"uri\": null,\n  \"arguments\": {}\n}","path":"/p"})");
  approvals_->answer = true;
  EXPECT_EQ(call("mcp_call", R"({"serverId":"srv","name":"zeta"})", "workspace"),
            R"({"echo":{"name":"zeta","arguments":{}}})");
  EXPECT_EQ(call("mcp_other", "{}"), "refused: Unknown MCP tool.");
}

TEST_F(McpToolsTest, ResourceOperationsCheckTheirArguments) {
  EXPECT_EQ(call("mcp_resource", R"({"serverId":"srv"})"), "refused: Unknown MCP content operation.");
  EXPECT_EQ(call("mcp_resource", R"({"serverId":"srv","action":"list_resources"})"),
            R"({"resources":[],"truncated":false})");
  EXPECT_EQ(call("mcp_resource", R"({"serverId":"srv","action":"list_prompts"})"), R"({"prompts":[],"truncated":false})");
  // No serverId is given, yet the refusal names the arguments: the number 1 is rejected before the
  // server is looked up.
  EXPECT_EQ(call("mcp_resource", R"({"action":"get_prompt","arguments":{"n":1}})"),
            "refused: MCP prompts require a name and string argument values.");
  // The URI is 8,193 bytes long, one more than 8,192.
  EXPECT_EQ(call("mcp_resource", R"({"serverId":"srv","action":"read_resource","uri":")" + std::string(8'193, 'u') + "\"}"),
            "refused: A valid MCP resource URI is required.");
  // Reads and prompts ask even in a read-only chat; the user's answer decides.
  EXPECT_EQ(call("mcp_resource", R"({"serverId":"srv","action":"read_resource","uri":"r://1"})", "read"),
            "refused: MCP operation was not approved by the host.");
  // The listings and the calls with bad arguments asked nothing; only the read did.
  EXPECT_EQ(approvals_->asked.size(), 1u);
  // `answer` is still false, so with full access a prompt does not depend on the user's consent.
  EXPECT_EQ(call("mcp_resource", R"({"serverId":"srv","action":"get_prompt","name":"p"})"),
            R"({"echo":{"name":"p","arguments":{}}})");
}

}  // namespace
}  // namespace brackmoor::engine::mcp_unit
