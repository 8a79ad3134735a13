/*
 * Drives the MCP host actions through their real handler and a real manager, with only the secret
 * store replaced by an in-memory one. The fixture's act sends JSON text to a named action, and
 * prepare builds on it to turn an edit into either the written entry or its refusal text. Tests
 * then follow the entry's encryptedKey back into the store to compare what was sealed with what
 * the entry shows. The last test leaves the handler aside and asks the desktop approval hook
 * directly.
 */
#include "engine/mcp/mcp_host_actions.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "engine/mcp/mcp_tools.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>

namespace brackmoor::engine::mcp_unit {
namespace {

using common::async::Task;

/// Keeps sealed parts in memory, keyed by the text it hands out.
class MemorySecrets final : public mcp::McpSecretStore {
 public:
  Task<std::expected<std::optional<std::string>, std::string>> seal(std::string id, mcp::PrivateConfig config) override {
    if (refuse_seal) co_return std::unexpected(std::string("Wrenhollow is locked."));
    // The counter gives each seal a new key, so sealing the same id again leaves the earlier part
    // in place: "one" sealed twice in a fresh store gives "sealed-one-1" and "sealed-one-2".
    std::string key = "sealed-" + id + "-" + std::to_string(++count_);
    sealed[key] = config;
    co_return std::optional<std::string>(key);
  }
  // No key means an empty private part, not an error; only a key that was never handed out fails.
  Task<std::expected<mcp::PrivateConfig, std::string>> open(std::string, std::optional<std::string> key) override {
    if (!key) co_return mcp::PrivateConfig{};
    auto found = sealed.find(*key);
    if (found == sealed.end()) co_return std::unexpected(std::string("no such key"));
    co_return found->second;
  }
  // Reports success but erases nothing, so parts of replaced entries stay readable through
  // sealed_part.
  Task<std::expected<void, std::string>> forget(std::string, std::optional<std::string>) override {
    co_return std::expected<void, std::string>{};
  }
  std::map<std::string, mcp::PrivateConfig> sealed;
  bool refuse_seal = false;

 private:
  int count_ = 0;
};

/// The unit's action of that name.
const McpHostMethod& method_named(std::string_view name) {
  // An unknown name throws, so a misspelt action fails the test at once instead of passing as a
  // refusal.
  const auto* found = std::find_if(kMcpHostMethods.begin(), kMcpHostMethods.end(),
                                   [&](const McpHostMethod& method) { return method.name == name; });
  if (found == kMcpHostMethods.end()) throw std::invalid_argument(std::string(name));
  return *found;
}

class McpHostActionsTest : public common::async::testing::AsyncTest {
 protected:
  McpHostActionsTest() {
    state_ = std::make_shared<McpHostState>();
    state_->secrets = secrets_;
    state_->manager = mcp::McpManager::create({}, secrets_, mcp::refuse_all_approval_hook()).value();
    // Reads saved_ on each call, so entries a test adds after construction are seen by the next
    // action.
    state_->saved_entries = [this] { return saved_; };
  }

  // Each call gets a fresh cancel scope, so one action's cancellation cannot reach the next. The
  // args must be the text of a JSON object.
  common::Result<bj::value> act(std::string_view method, std::string_view args) {
    bj::value parsed = common::json::parse(args).value();
    return run(handle_mcp_host_action(state_, method_named(method), parsed.as_object(), core::new_cancel_scope()));
  }

  /// "core:mcp-prepare" of the value over the existing entry; the entry written or the refusal.
  std::string prepare(std::string_view value, const bj::value& existing = nullptr) {
    // "p1" is the only project offered, which is what makes "p2" an invalid scope in the tests. A
    // null existing stands for a new server.
    bj::object args;
    args["projects"] = bj::array{"p1"};
    args["value"] = common::json::parse(value).value();
    args["existing"] = existing;
    auto answer = act("core:mcp-prepare", common::json::to_string(bj::value(args)));
    return answer ? common::json::to_string(*answer) : "refused: " + answer.error().text();
  }

  // Throws if the entry has no encryptedKey or the store lacks that key, so a comparison cannot
  // pass on a missing part.
  mcp::PrivateConfig sealed_part(const std::string& entry_text) {
    auto entry = common::json::parse(entry_text).value();
    return secrets_->sealed.at(std::string(entry.at("encryptedKey").as_string()));
  }

  std::shared_ptr<MemorySecrets> secrets_ = std::make_shared<MemorySecrets>();
  std::shared_ptr<McpHostState> state_;
  bj::array saved_;
};

// Used in two ways: as an edit it is refused, since its id names no existing entry, and as parsed
// settings it supplies the existing entry "one".
constexpr std::string_view kStdio =
    R"({"id":"one","transport":"stdio","command":"node","args":["a","b","c"],"env":{"T":"tok-1234"},"enabled":true})";

TEST_F(McpHostActionsTest, PrepareMergesEditsOverTheSealedPart) {
  // A new server gets a fresh id; an id of its own must name an existing one.
  const std::string created = prepare(R"({"transport":"stdio","command":"node","args":["x"]})");
  EXPECT_TRUE(std::regex_search(created, std::regex(R"re(^\{"id":"[0-9a-f]{8}-[0-9a-f]{4}-4)re"))) << created;
  EXPECT_EQ(prepare(kStdio), "refused: MCP server was not found.");
  EXPECT_EQ(prepare("[]"), "refused: Supply an MCP configuration.");

  // An existing entry: an entry without private values, its part sealed.
  auto settings = mcp::parse_mcp_server_settings(common::json::parse(kStdio).value().as_object()).value();
  auto config = mcp::validate_mcp_server_settings(settings, "one").value();
  // Sealed directly, because prepare would refuse the id "one" without an existing entry. The
  // values match kStdio: three arguments and one variable.
  config.encrypted_key = run(secrets_->seal("one", {{"a", "b", "c"}, {{"T", "tok-1234"}}, {}})).value();
  const bj::value existing = mcp::write_mcp_server_entry(config);

  // The edit holds only a name, so the rest must come from the existing entry and its opened part.
  // The new entry shows the count 3 and the key T, while the value tok-1234 appears only in the
  // store.
  const std::string renamed = prepare(R"({"name":"Renamed"})", existing);
  ASSERT_TRUE(renamed.starts_with("{")) << renamed;
  EXPECT_NE(renamed.find(R"("name":"Renamed")"), std::string::npos);
  EXPECT_NE(renamed.find(R"("argumentCount":3,"envKeys":["T"])"), std::string::npos);
  EXPECT_EQ(sealed_part(renamed), (mcp::PrivateConfig{{"a", "b", "c"}, {{"T", "tok-1234"}}, {}}));
  EXPECT_EQ(renamed.find("tok-1234"), std::string::npos);

  // A field that is present but empty clears its part, while an absent one is kept: env goes, the
  // three arguments stay.
  const std::string cleared = prepare(R"({"env":{}})", existing);
  EXPECT_EQ(sealed_part(cleared), (mcp::PrivateConfig{{"a", "b", "c"}, {}, {}}));
  EXPECT_EQ(prepare(R"({"id":"other"})", existing), "refused: MCP server ID cannot be changed.");
  EXPECT_EQ(prepare(R"({"scope":"project","projectId":"p2"})", existing), "refused: Choose a valid project scope.");
  EXPECT_NE(prepare(R"({"scope":"project","projectId":"p1"})", existing).find(R"("scope":"project","projectId":"p1")"),
            std::string::npos);

  // A switch to HTTP seals only the headers; back to stdio, the old arguments are gone.
  const std::string remote =
      prepare(R"({"transport":"http","url":"https://a.example/","headers":{"Authorization":"x"}})", existing);
  EXPECT_EQ(sealed_part(remote), (mcp::PrivateConfig{{}, {}, {{"Authorization", "x"}}}));
  // The base is now the HTTP entry, whose part holds only headers. These are dropped too, and the
  // empty part that remains is still sealed under a key.
  const std::string back = prepare(R"({"transport":"stdio","command":"node"})", common::json::parse(remote).value());
  EXPECT_EQ(sealed_part(back), mcp::PrivateConfig{});
  EXPECT_NE(back.find(R"("argumentCount":0,"envKeys":[])"), std::string::npos);

  // A part that no longer opens refuses every edit.
  bj::value lost = existing;
  // The store answers "no such key", but the caller sees the action's own text. A refusal to seal,
  // checked next, passes through word for word.
  lost.as_object()["encryptedKey"] = "gone";
  EXPECT_EQ(prepare(R"({"name":"x"})", lost),
            "refused: MCP credentials could not be unlocked. Re-enter them in Configuration.");
  secrets_->refuse_seal = true;
  EXPECT_EQ(prepare(R"({"name":"x"})", existing), "refused: Wrenhollow is locked.");
}

TEST_F(McpHostActionsTest, ThePrivatePartMayHoldTenThousandBytes) {
  // {"args":["…"],"env":{},"headers":{}} is the argument's length plus 35 bytes.
  const std::string base = R"({"transport":"stdio","command":"node","args":[")";
  // The limit is inclusive: 9,965 + 35 = 10,000 bytes is accepted, and one more byte, 10,001, is
  // refused.
  EXPECT_EQ(prepare(base + std::string(9'965, 'a') + R"("]})").substr(0, 7), R"({"id":")");
  EXPECT_EQ(prepare(base + std::string(9'966, 'a') + R"("]})"),
            "refused: Combined MCP private configuration must be under 10 KB.");
}

TEST_F(McpHostActionsTest, DesktopActionsFindTheSavedEntryFirst) {
  EXPECT_EQ(act("mcp-connect", "{}").error().text(), "MCP server not found.");
  EXPECT_EQ(act("mcp-catalog", R"({"id":"nope"})").error().text(), "MCP server not found.");
  // enabled is the string "true", not a boolean, and connect treats the server as not enabled.
  saved_.push_back(common::json::parse(R"({"id":"s","transport":"stdio","command":"node","enabled":"true"})").value());
  EXPECT_EQ(act("mcp-connect", R"({"id":"s"})").error().text(), "Enable this MCP server first.");
  // The catalog action does not ask for an enabled server. The kind is checked before the session:
  // a missing kind is refused as unknown, tools answers with an empty list while unconnected, and
  // resources needs a connection.
  EXPECT_EQ(act("mcp-catalog", R"({"id":"s"})").error().text(), "Unknown catalog kind.");
  EXPECT_EQ(common::json::to_string(act("mcp-catalog", R"({"id":"s","kind":"tools"})").value()), "[]");
  EXPECT_EQ(act("mcp-catalog", R"({"id":"s","kind":"resources"})").error().text(),
            "Connect this MCP server before using it.");
  // Disconnecting without an id and removing an unknown one both count as done, so repeating them
  // is harmless.
  EXPECT_EQ(act("mcp-disconnect", "{}").value(), true);
  EXPECT_EQ(act("core:mcp-remove", R"({"id":"unknown"})").value(), true);
  // Still empty although saved_ holds "s": a saved entry alone does not show up in the status.
  EXPECT_EQ(common::json::to_string(act("mcp-status", "{}").value()), "[]");
  // Calls the handler directly, since act would supply a scope that is not cancelled. The cancel
  // reason becomes the error text.
  auto cancelled = core::new_cancel_scope();
  core::cancel_with_reason(cancelled, "Stopped by you.");
  auto answer = run(handle_mcp_host_action(state_, method_named("mcp-status"), {}, cancelled));
  EXPECT_EQ(answer.error().text(), "Stopped by you.");
}

TEST_F(McpHostActionsTest, ADesktopActionApprovesOnlyItsOwnConnect) {
  auto scope = core::new_cancel_scope();
  auto hook = desktop_mcp_approval_hook("s", scope);
  auto ask = [&](std::string server, mcp::McpOperationKind kind) {
    mcp::McpApprovalRequest request{.server_id = std::move(server), .server_name = "S", .project_id = std::nullopt,
                                    .detail = std::nullopt, .kind = kind};
    // The token passed here is never cancelled, so the refusal after the cancel below can come
    // only from the hook's own scope.
    return run(hook->approve(std::move(request), common::async::CancellationToken()));
  };
  EXPECT_TRUE(ask("s", mcp::McpOperationKind::Connect));
  EXPECT_FALSE(ask("other", mcp::McpOperationKind::Connect));
  EXPECT_FALSE(ask("s", mcp::McpOperationKind::ToolCall));
  EXPECT_FALSE(ask("s", mcp::McpOperationKind::ResourceRead));
  core::cancel_with_reason(scope, "Stopped by you.");
  // The same request was approved above, so the hook looks at its scope on each approval and not
  // just when it is made.
  EXPECT_FALSE(ask("s", mcp::McpOperationKind::Connect));
}

}  // namespace
}  // namespace brackmoor::engine::mcp_unit
