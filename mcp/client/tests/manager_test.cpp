/*
 * Drives the manager against a scripted Python server run as a child process, and in one test
 * against an in-process transport whose close hangs. The fixture's make builds a manager for one
 * server mode, connect runs the handshake with an approving hook, and the tests then read the
 * status, the session or the recorded traffic. Settings reach the child through environment
 * variables, so they must be set before the connect that starts it. The fixture disconnects
 * everything before it deletes the scratch directory that holds the record.
 */
#include "mcp/client/manager.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/async/timeouts.h"
#include "common/json/json.h"
#include "common/testing/source_file.h"
#include "mcp/config/tests/support/fixed_secret_store.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace brackmoor::mcp {
namespace {

namespace fs = std::filesystem;
using common::async::Task;

// Grants every request and keeps its kind, so a test can tell how often the host was asked and for
// what.
class ApproveAll final : public McpApprovalHook {
 public:
  Task<bool> approve(McpApprovalRequest request, common::async::CancellationToken) override {
    kinds.push_back(request.kind);
    co_return true;
  }
  std::vector<McpOperationKind> kinds;
};

/// A transport whose close hangs far past every bound until it is abandoned;
/// it answers the handshake and one tool list and refuses anything else.
class HangingCloseTransport final : public McpTransport {
 public:
  TransportKind kind() const override { return TransportKind::Http; }
  Task<McpExchangeResult> exchange(bj::object message, std::optional<std::uint64_t> expected_id,
                                   std::string protocol_version) override {
    (void)protocol_version;
    const std::string method(message.at("method").as_string());
    // A notification carries no expected id, and its only outcome here is no response.
    if (!expected_id) co_return McpExchangeResult::no_response();
    if (method == "initialize") {
      // The tools capability makes the connect go on to list tools, which the branch below answers
      // with one tool.
      co_return McpExchangeResult::response(common::json::parse(
          R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"hang"}})").value());
    }
    if (method == "tools/list") co_return McpExchangeResult::response(common::json::parse(R"({"tools":[{"name":"t"}]})").value());
    co_return McpExchangeResult::failure("unexpected " + method);
  }
  // The coroutine is static and owns a share of the marks, so it never touches the transport and
  // may outlive it.
  Task<void> close() override { return hang(marks); }

  struct Marks {
    std::atomic<bool> close_started{false};
    std::atomic<bool> close_abandoned{false};
  };
  std::shared_ptr<Marks> marks = std::make_shared<Marks>();

 private:
  static Task<void> hang(std::shared_ptr<Marks> marks) {
    // Raised before the first suspension, so a test can wait until the close is truly under way.
    marks->close_started = true;
    // Kept apart from an `if`: g++ 12 miscompiles a void coroutine that ends in `if (!co_await …) …;`.
    const bool slept = co_await common::async::sleep_for_quietly(std::chrono::minutes(10));
    // The sleep reports false when it was cut short, so this mark becomes true only if someone
    // gave up on the close before the ten minutes were over.
    marks->close_abandoned = !slept;
    co_return;
  }
};

class McpManagerTest : public common::async::testing::AsyncTest {
 protected:
  McpManagerTest() {
    // Writing to a child that has exited raises SIGPIPE, whose default action would end the whole
    // test program; ignored, the write simply fails.
    std::signal(SIGPIPE, SIG_IGN);
    // The process id and the test name keep parallel runs out of each other's directories.
    scratch_ = fs::temp_directory_path() / ("mcp-manager-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(scratch_);
    ::setenv("FAKE_MCP_RECORD", (scratch_ / "record").c_str(), 1);
  }
  ~McpManagerTest() override {
    // Comes before the directory is removed, because a running child may still write its record
    // there.
    if (manager_) run(manager_->disconnect_all());
    fs::remove_all(scratch_);
    // The environment belongs to the process, so a value left behind would reach the next test's
    // server.
    for (const char* name : {"FAKE_MCP_RECORD", "FAKE_MCP_VERSION", "FAKE_MCP_CURSOR"}) ::unsetenv(name);
  }

  /// A manager (its snapshot taken now) over the fake server in `mode`.
  McpManager& make(const std::string& mode, std::uint64_t timeout_ms = 30'000) {
    // Two arguments and the key TOKEN must agree with argument_count and env_keys in config, or
    // the connect is refused.
    PrivateConfig secret{.args = {common::testing::source_file("mcp/transport/tests/fake_stdio_server.py").string(), mode},
                         .env = {{"TOKEN", "tok-secret"}},
                         .headers = {}};
    secrets_ = std::make_shared<testing::FixedSecretStore>(secret);
    // The manager's own hook refuses, so a connect succeeds only with a context that brings its
    // own approver, as approving does.
    manager_ = McpManager::create({config("s", timeout_ms)}, secrets_, refuse_all_approval_hook()).value();
    return *manager_;
  }

  static McpServerConfig config(std::string id, std::uint64_t timeout_ms = 30'000) {
    McpServerConfig config;
    config.id = id;
    config.name = id;
    config.enabled = true;
    config.command = "python3";
    config.timeout_ms = timeout_ms;
    config.argument_count = 2;
    config.env_keys = {"TOKEN"};
    // Each variable that the tests set for the child is listed here.
    config.env_allowlist = {"FAKE_MCP_RECORD", "FAKE_MCP_VERSION", "FAKE_MCP_CURSOR", "FAKE_MCP_TOOLS"};
    return config;
  }

  McpRequestContext approving() {
    McpRequestContext context;
    context.approval = approver_;
    return context;
  }

  std::string connect(std::string id = "s") {
    auto status = run(manager_->connect(std::move(id), approving()));
    // A state comes back as JSON text with its quotes and an error without them, so the two cannot
    // be confused in a comparison.
    if (!status) return status.error();
    return common::json::to_string(bj::value(status->at("state")));
  }

  bj::object status(std::string id = "s") { return run(manager_->status(std::move(id))).value(); }

  std::string recorded() {
    // A missing record, as when no server has started, reads as an empty string.
    std::ifstream in(scratch_ / "record");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path scratch_;
  std::shared_ptr<testing::FixedSecretStore> secrets_;
  std::shared_ptr<ApproveAll> approver_ = std::make_shared<ApproveAll>();
  McpManagerPtr manager_;
};

TEST_F(McpManagerTest, ConnectsWithTheHandshakeAndReportsTheStatus) {
  make("plain");
  // Compared as one string, which also pins the order of the keys. Nothing has connected yet, so
  // the server's own fields are null and the tool count is 0.
  EXPECT_EQ(common::json::to_string(bj::value(status())),
            R"({"id":"s","name":"s","enabled":true,"transport":"stdio","timeoutMs":30000,"state":"disconnected",)"
            R"("tools":0,"resources":false,"prompts":false,"serverName":null,"serverVersion":null,)"
            R"("toolCatalogTruncated":false,"error":"","endpoint":null,"command":"python3","argumentCount":2,)"
            R"("envKeys":["TOKEN"],"envAllowlist":["FAKE_MCP_RECORD","FAKE_MCP_VERSION","FAKE_MCP_CURSOR","FAKE_MCP_TOOLS"],)"
            R"("headerKeys":[]})");
  // The default hook refuses, and nothing starts.
  EXPECT_EQ(run(manager_->connect("s", McpRequestContext{})).error(), "MCP operation was not approved by the host.");
  EXPECT_EQ(connect(), "\"connected\"");
  const bj::object connected = status();
  EXPECT_EQ(connected.at("tools"), 1);
  // The prefix is 5 characters and the padding 115, so the reported name is 120 characters long.
  EXPECT_EQ(connected.at("serverName").as_string(), "fake " + std::string(115, 'n'));
  EXPECT_TRUE(connected.at("serverVersion").is_null());
  // Three lines for one connect. The notification between the two requests takes no id, so the
  // tool listing gets 2.
  EXPECT_EQ(recorded(),
            R"({"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},)"
            R"("clientInfo":{"name":"Wrenhollow","version":"0.7.0"}},"id":1})" "\n"
            R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})" "\n"
            R"({"jsonrpc":"2.0","method":"tools/list","params":{},"id":2})" "\n");
  // A second connect asks nothing and sends nothing.
  EXPECT_EQ(connect(), "\"connected\"");
  // The refused attempt went to the manager's own hook, so this approver saw a single request even
  // though connect was called twice.
  EXPECT_EQ(approver_->kinds, std::vector<McpOperationKind>{McpOperationKind::Connect});
  EXPECT_EQ(std::ranges::count(recorded(), '\n'), 3);
}

TEST_F(McpManagerTest, TheNegotiatedVersionDecides) {
  // Each version is raw JSON text. "1.0" in quotes is a string that is not supported, while
  // 20241105 without quotes is a number and is treated as if no version had been given.
  const std::pair<const char*, const char*> cases[] = {
      {R"("2024-11-05")", "\"connected\""},
      {R"("1.0")", "MCP server selected an unsupported protocol version."},
      {"none", "MCP server omitted its protocol version."},
      {"20241105", "MCP server omitted its protocol version."},
  };
  for (const auto& [version, expected] : cases) {
    ::setenv("FAKE_MCP_VERSION", version, 1);
    make("plain");
    EXPECT_EQ(connect(), expected) << version;
    const bj::object after = status();
    // Every error text here starts with MCP, while the successful state starts with a quote.
    if (std::string_view(expected).starts_with("MCP")) {
      EXPECT_EQ(after.at("state"), "error");
      EXPECT_EQ(after.at("error").as_string(), expected);
    }
    // Ends the session before the next round replaces the manager, and shows that a disconnect
    // also clears the error state.
    run(manager_->disconnect("s"));
    EXPECT_EQ(status().at("state"), "disconnected");
  }
}

TEST_F(McpManagerTest, RequestsMapEveryOutcome) {
  make("hang-calls");
  ASSERT_EQ(connect(), "\"connected\"");
  auto session = run(manager_->connected_session("s")).value();
  // The session is captured by reference, so after the reassignment further down the same helper
  // talks to the new one.
  auto request = [&](std::string method) {
    McpRequestContext quick;
    quick.timeout_ms = 100;  // raised to 250
    auto answer = run(manager_->send_request(session, std::move(method), bj::object(), quick));
    return answer ? common::json::to_string(*answer) : answer.error();
  };
  // The timeout closes the stdio transport and clears readiness but leaves the session in the
  // table, which explains the next three results. Only a disconnect takes it out.
  EXPECT_EQ(request("slow"), "MCP request cancelled or timed out.");
  // The stdio session is no longer ready; it reads "connecting" until disconnected.
  EXPECT_EQ(status().at("state"), "connecting");
  EXPECT_EQ(run(manager_->connected_session("s")).error(), "Connect this MCP server before using it.");
  EXPECT_EQ(connect(), "MCP server is already connecting.");
  run(manager_->disconnect("s"));

  make("plain");
  ASSERT_EQ(connect(), "\"connected\"");
  session = run(manager_->connected_session("s")).value();
  // The server's text repeats the private token; the redactor replaces it before the error leaves
  // the manager.
  EXPECT_EQ(request("fail"), "MCP server error -32601: no such method, token [redacted]");
  bj::object big;
  // The padding alone is 65,536 bytes, so the envelope and the quotes around it push the message
  // over the limit.
  big["pad"] = std::string(65'536, 'p');
  auto too_large = run(manager_->send_request(session, "m", big, McpRequestContext{}));
  EXPECT_EQ(too_large.error(), "MCP request exceeds the 65536-byte limit.");
  common::async::CancellationToken cancelled;
  cancelled.cancel();
  McpRequestContext cancelled_context;
  cancelled_context.cancel = cancelled;
  // The token was cancelled before the call, so the early check answers. Its text differs from the
  // one for a request interrupted on the way.
  EXPECT_EQ(run(manager_->send_request(session, "m", {}, cancelled_context)).error(), "MCP request cancelled.");
}

TEST_F(McpManagerTest, CatalogueListingsStopAtTheirLimits) {
  make("plain");
  ASSERT_EQ(connect(), "\"connected\"");
  auto session = run(manager_->connected_session("s")).value();
  // Hitting a limit yields a value marked truncated, whereas the repeating cursor below yields an
  // error and no items.
  auto endless = run(manager_->list_catalog(session, "items/list", "items", McpRequestContext{})).value();
  EXPECT_TRUE(endless.truncated);
  EXPECT_EQ(endless.items.size(), 300u);
  // A running child does not see later changes to the environment, so the new cursor mode needs a
  // new manager and a new connect.
  run(manager_->disconnect("s"));
  ::setenv("FAKE_MCP_CURSOR", "repeat", 1);
  make("plain");
  ASSERT_EQ(connect(), "\"connected\"");
  session = run(manager_->connected_session("s")).value();
  EXPECT_EQ(run(manager_->list_catalog(session, "items/list", "items", McpRequestContext{})).error(),
            "MCP server returned a repeating pagination cursor.");
}

TEST_F(McpManagerTest, TheTableHoldsThirtyTwoServersSortedById) {
  std::vector<McpServerConfig> many;
  for (int i = 0; i < 33; ++i) many.push_back(config("s" + std::to_string(i)));
  // The null store and hook are enough here, because this test never connects.
  EXPECT_EQ(McpManager::create(many, nullptr, nullptr).error(), "Too many MCP servers.");
  many.pop_back();
  // With 32 entries left, the last one, s31, is renamed to collide with the first.
  many.back().id = "s0";
  EXPECT_EQ(McpManager::create(many, nullptr, nullptr).error(), "Duplicate MCP server ID.");
  // Ids are compared with case, so S0 and s0 are two servers and the table is exactly full.
  many.back().id = "S0";
  manager_ = McpManager::create(many, nullptr, nullptr).value();
  // A full table refuses a new id but still accepts a change to an existing one, as the next line
  // shows.
  EXPECT_EQ(run(manager_->upsert(config("new"))).error(), "MCP server limit reached.");
  EXPECT_EQ(run(manager_->upsert(config("s1", 1'000))).value().at("timeoutMs"), 1'000);
  manager_ = McpManager::create({config("b"), config("a"), config("ab")}, nullptr, nullptr).value();
  std::vector<std::string> ids;
  for (const auto& entry : run(manager_->statuses())) ids.emplace_back(entry.as_object().at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(run(manager_->status("zz")).error(), "MCP server was not found.");
}

TEST_F(McpManagerTest, ConnectRefusesWhatItMayNotStart) {
  make("plain");
  McpServerConfig scoped = config("p");
  scoped.project_id = "proj";
  scoped.enabled = false;
  run(manager_->upsert(scoped));
  // This entry is both out of scope and disabled; the scope is reported first. The disabled state
  // shows only once the project matches.
  EXPECT_EQ(connect("p"), "MCP server is outside the active project scope.");
  auto in_project = approving();
  in_project.project_id = "proj";
  EXPECT_EQ(run(manager_->connect("p", in_project)).error(), "Enable this MCP server before connecting it.");
  EXPECT_EQ(connect("none"), "MCP server was not found.");
  // A private part that does not match the entry's summary cannot start it.
  McpServerConfig more = config("more");
  // The summary promises three arguments while the store's secret holds two, so the connect stops
  // before starting a process.
  more.argument_count = 3;
  run(manager_->upsert(more));
  EXPECT_EQ(connect("more"), "MCP credentials could not be unlocked. Re-enter them in Configuration.");
  run(manager_->remove("more"));
  // Removing an entry also tells the store to forget its secret, and only for that id.
  EXPECT_EQ(secrets_->forgotten, std::vector<std::string>{"more"});
}

TEST_F(McpManagerTest, TheToolListKeepsFirstNamesSmallSchemasAndThreeHundredTools) {
  // The schema {"d":"…"} is the text plus 8 bytes.
  auto schema = [](std::size_t bytes) { return R"({"d":")" + std::string(bytes - 8, 's') + R"("})"; };
  // Five tools that leave three: the second "same" is a duplicate, and the last schema is one byte
  // over the limit while "fits" is exactly on it.
  std::string tools = R"([{"name":"same","n":1},{"name":"same","n":2},{"title":"no name"},)"
                      R"({"name":"fits","inputSchema":)" + schema(32'768) + "}," +
                      R"({"name":"over","inputSchema":)" + schema(32'769) + "}]";
  ::setenv("FAKE_MCP_TOOLS", tools.c_str(), 1);
  make("plain");
  ASSERT_EQ(connect(), "\"connected\"");
  auto session = run(manager_->connected_session("s")).value();
  std::vector<std::string> kept;
  // Copying the pointer releases the lock at the end of the statement; the array behind it does
  // not change afterwards.
  const std::shared_ptr<const bj::array> listed = *session->tools.lock();
  // Twenty characters are just enough to reach the value of n, which tells the first "same" from
  // the second.
  for (const auto& tool : *listed) kept.push_back(common::json::to_string(tool).substr(0, 20));
  EXPECT_EQ(kept, (std::vector<std::string>{R"({"name":"same","n":1)", R"({"title":"no name"})", R"({"name":"fits","inpu)"}));
  // Dropping a duplicate or an oversized tool is not truncation; only a listing that was cut short
  // sets this.
  EXPECT_EQ(status().at("toolCatalogTruncated"), false);
  run(manager_->disconnect("s"));

  std::string many = "[";
  // Names run from t0 to t300, one tool more than the cap.
  for (int i = 0; i < 301; ++i) many += std::string(i ? "," : "") + R"({"name":"t)" + std::to_string(i) + R"("})";
  ::setenv("FAKE_MCP_TOOLS", (many + "]").c_str(), 1);
  make("plain");
  ASSERT_EQ(connect(), "\"connected\"");
  EXPECT_EQ(status().at("tools"), 300);
  EXPECT_EQ(status().at("toolCatalogTruncated"), true);
  ::unsetenv("FAKE_MCP_TOOLS");
}

TEST_F(McpManagerTest, AHangingCloseHoldsOnlyTheSessionsLockAndListingsOnlyTrySessionLocks) {
  make("plain");
  auto transport = std::make_shared<HangingCloseTransport>();
  // The lambda refers to a local variable, so no connect may follow once the test body has ended.
  manager_->set_transport_opener([&](auto&&...) -> std::expected<McpTransportPtr, std::string> { return transport; });
  ASSERT_EQ(connect(), "\"connected\"");
  auto session = run(manager_->connected_session("s")).value();
  {
    // A listing while the session's fields are being written answers at once without them.
    auto tools = session->tools.lock();
    auto identity = session->identity.lock();
    const bj::object busy = run(manager_->statuses()).at(0).as_object();
    EXPECT_EQ(busy.at("state"), "connected");
    // The fields whose locks are held read as 0 and null, while the state is still reported. Once
    // the block ends, the real values return.
    EXPECT_EQ(busy.at("tools"), 0);
    EXPECT_TRUE(busy.at("serverName").is_null());
  }
  EXPECT_EQ(status().at("tools"), 1);
  EXPECT_EQ(status().at("serverName"), "hang");

  // Starts the disconnect and hands back its handle without waiting for the result.
  auto disconnecting = run(common::async::testing::start_here(manager_->disconnect("s")));
  // Without this wait the checks below could run before the disconnect had reached the close.
  ASSERT_TRUE(run(common::async::testing::eventually([&] { return transport->marks->close_started.load(); })));
  // Only the sessions lock is held across the close: the configurations answer meanwhile.
  EXPECT_TRUE(manager_->configuration("s").has_value());
  EXPECT_FALSE(common::async::testing::is_ready(disconnecting));
  // A listing waits for the close's bound, then finds the session gone.
  EXPECT_EQ(run(manager_->statuses()).at(0).at("state"), "disconnected");
  // True means the close was cut short, not that it slept its ten minutes.
  EXPECT_TRUE(transport->marks->close_abandoned.load());
  run(common::async::testing::finish(disconnecting));
  EXPECT_EQ(run(manager_->connected_session("s")).error(), "Connect this MCP server before using it.");
}

}  // namespace
}  // namespace brackmoor::mcp
