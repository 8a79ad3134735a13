// A bridge's life: its file and folder, two at once, the shutdown racing
// work in flight, the drop, the start-up sweep and a start that fails.
#include "providers/mcp_bridge/mcp_bridge.h"

#include "providers/mcp_bridge/bridge_requests.h"
#include "providers/mcp_bridge/tests/support/bridge_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <set>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace brackmoor::providers {
namespace {

namespace fs = std::filesystem;
using testing::curl_post;
using testing::kPingRequest;

// curl_post gives the status, a space and the body. Where curl itself fails, the tests expect
// "curl" and its exit code: 52 for a connection that ended without a reply, 7 for one that could
// not be made.
const std::string kPingReply = std::string("200 ") + testing::kPingResponse;

// The gate's "hold" reacts to its cancelled token, while "stall" ends only when it is abandoned.
// The shutdown test needs both kinds in flight.
constexpr const char* kHold = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"hold"}})";
constexpr const char* kStall = R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"stall"}})";
// Carries id 2, the id of kHold.
constexpr const char* kCancelledReply =
    R"(200 {"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\"error\":\"Project operation cancelled.\"}"}],"isError":true}})";

// A file that cannot be opened gives an empty text, not an error.
std::string file_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Looks at the entry itself, not through a link, and masks off the file type: 0100600 becomes
// 0600.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class BridgeLifecycle : public testing::BridgeTest {
 protected:
  // Waits on the test's own runtime and says whether the condition came true. `condition` is used
  // by reference, which is sound because run does not return before the wait is over.
  bool eventually(const std::function<bool()>& condition) {
    return run([&]() -> common::async::Task<bool> {
      co_return co_await common::async::testing::eventually(condition);
    }());
  }
};

TEST_F(BridgeLifecycle, TheConfigurationFileIsExactPrivateAndNamedAnew) {
  ::umask(0);
  // With the umask at 0 nothing is masked away, so the modes checked below are the ones the bridge
  // asks for itself. Both bridges stay open together, which is why their ports must differ.
  auto first = open_bridge();
  auto second = open_bridge();
  ASSERT_TRUE(first && second);
  const std::regex url(R"(http://127\.0\.0\.1:[1-9][0-9]*/mcp)");
  const std::regex name(R"(native-mcp-[0-9a-f]{24}\.json)");
  const std::regex token(R"([0-9a-f]{64})");
  for (const auto* bridge : {first.get(), second.get()}) {
    EXPECT_TRUE(std::regex_match(bridge->url(), url)) << bridge->url();
    EXPECT_EQ(bridge->config_path().parent_path(), bridges_folder);
    EXPECT_TRUE(std::regex_match(bridge->config_path().filename().string(), name)) << bridge->config_path();
    EXPECT_TRUE(std::regex_match(token_of(*bridge), token));
    // Compared as a whole text, so even an added space or a final newline would fail.
    EXPECT_EQ(file_text(bridge->config_path()),
              R"({"mcpServers":{"brackmoor-project-work":{"type":"http","url":")" + bridge->url() +
                  R"(","headers":{"Authorization":"Bearer )" + token_of(*bridge) + R"("}}}})");
    EXPECT_EQ(mode_of(bridge->config_path()), 0600u);
  }
  EXPECT_EQ(mode_of(bridges_folder), 0700u);
  EXPECT_NE(first->url(), second->url());
  EXPECT_NE(first->config_path(), second->config_path());
  EXPECT_NE(token_of(*first), token_of(*second));
  // Each token opens its own bridge only.
  EXPECT_EQ(curl_post(first->url(), token_of(*first), kPingRequest), kPingReply);
  EXPECT_EQ(curl_post(second->url(), token_of(*first), kPingRequest), "403 ");
  ::umask(022);
}

TEST_F(BridgeLifecycle, ShutdownCancelsToolCallsInFlightAndEndsTheirConnections) {
  auto bridge = open_bridge();
  ASSERT_TRUE(bridge);
  // Copied now, since the shutdown wipes the token and the last request still needs the old one.
  const std::string url = bridge->url();
  const std::string token = token_of(*bridge);
  std::string held;
  std::string stalled;
  std::thread holding([&] { held = curl_post(url, token, kHold); });
  std::thread stalling([&] { stalled = curl_post(url, token, kStall); });
  // Both calls must have reached the gate, or the shutdown would have nothing to cancel or
  // abandon.
  ASSERT_TRUE(eventually([&] { return gate->held.load() == 2; }));

  run(shutdown_project_mcp_bridge(*bridge));
  // Both calls were over before the shutdown returned: the one that honours
  // its token saw it cancelled, unless the end of its connection abandoned
  // it first (the two race, as its answer below does); the other was
  // abandoned with its connection.
  EXPECT_EQ(gate->saw_cancel.load() + gate->abandoned_holds.load(), 1);
  EXPECT_EQ(gate->abandoned.load(), 1);
  holding.join();
  stalling.join();
  EXPECT_EQ(stalled, "curl 52");
  // The cancelled call's answer races the end of its connection.
  EXPECT_TRUE(held == "curl 52" || held == kCancelledReply) << held;
  EXPECT_FALSE(fs::exists(bridge->config_path()));
  // The clearing leaves only the scheme and its space, 7 characters.
  EXPECT_EQ(bridge->state()->expected_authorization(), "Bearer ");
  EXPECT_TRUE(bridge->state()->closed.load());
  // Even the right token is of no use: the listener is closed, so curl cannot connect.
  EXPECT_EQ(curl_post(url, token, kPingRequest), "curl 7");
  // Only the first shutdown acts.
  run(shutdown_project_mcp_bridge(*bridge));
}

// Takes the shutdown apart on a bare state, with no server or socket. The token is cleared before
// the flag is set, the reverse of the real order, because a set flag would answer 423 and hide the
// 403 of a cleared token.
TEST_F(BridgeLifecycle, TheShutdownsStepsDecideWhatARacingRequestSees) {
  auto state = std::make_shared<ProjectMcpBridgeState>(testing::test_tools(), "Review.", gate, std::string(64, 'b'));
  // Stands in for the HTTP body and hands over a ping, so that only the head and the state decide
  // the status.
  class GivenBody final : public common::http::RequestBody {
   public:
    common::async::Task<std::expected<std::string, common::http::BodyError>> read_all() override { co_return std::string(kPingRequest); }
  };
  auto status = [&](bool authorized) {
    common::http::RequestHead head;
    head.method = "POST";
    head.target = "/mcp";
    head.headers.push_back({"Content-Type", "application/json", false});
    if (authorized) head.headers.push_back({"Authorization", "Bearer " + std::string(64, 'b'), false});
    GivenBody body;
    return run(handle_bridge_request(*state, head, body)).status;
  };
  EXPECT_EQ(status(true), 200);
  // Past the clearing of the token: the old value no longer opens it.
  state->clear_token();
  EXPECT_EQ(status(true), 403);
  // Past the closed flag: refused before authentication.
  state->closed = true;
  // Without the header an open bridge would answer 403, so the 423 shows that the closed flag is
  // read first.
  EXPECT_EQ(status(false), 423);
  EXPECT_EQ(status(true), 423);
}

TEST_F(BridgeLifecycle, DroppingTheHandleClosesAtOnceWithoutWaiting) {
  auto bridge = open_bridge();
  ASSERT_TRUE(bridge);
  const std::string url = bridge->url();
  const std::string token = token_of(*bridge);
  const fs::path config = bridge->config_path();
  // A handle of its own keeps the state readable after the bridge is gone.
  const std::shared_ptr<ProjectMcpBridgeState> state = bridge->state();
  std::string held;
  std::thread caller([&] { held = curl_post(url, token, kStall); });
  ASSERT_TRUE(eventually([&] { return gate->held.load() == 1; }));

  // Checked without any wait: the destructor sets the flag, cancels and deletes the file before it
  // returns.
  bridge.reset();
  EXPECT_FALSE(fs::exists(config));
  EXPECT_TRUE(state->closed.load());
  EXPECT_TRUE(state->stop_token.is_cancelled());
  caller.join();
  EXPECT_EQ(held, "curl 52");
  // The aborted task ends in its own time, so this has to be waited for, unlike the checks above.
  EXPECT_TRUE(eventually([&] { return gate->abandoned.load() == 1; }));
  EXPECT_EQ(curl_post(url, token, kPingRequest), "curl 7");
}

TEST_F(BridgeLifecycle, TheStartUpSweepRemovesOnlyBridgeFiles) {
  EXPECT_TRUE(sweep_stale_bridge_files(bridges_folder));
  EXPECT_EQ(mode_of(bridges_folder), 0700u);
  // Two of the names match: the full one and "native-mcp-.json", which has nothing between prefix
  // and suffix. The others end in ".tmp", lack the prefix, or lack its last hyphen.
  for (const char* name : {"native-mcp-0123456789abcdef01234567.json", "native-mcp-.json", "native-mcp-x.json.tmp",
                           "other.json", "native-mcp"}) {
    std::ofstream(bridges_folder / name) << "{}";
  }
  auto open = open_bridge();
  ASSERT_TRUE(open);
  // The sweep goes by name alone, so the open bridge's file goes too and is not in `left`. That is
  // why a sweep belongs before the first bridge.
  EXPECT_TRUE(sweep_stale_bridge_files(bridges_folder));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(bridges_folder)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"native-mcp-x.json.tmp", "other.json", "native-mcp"}));
}

TEST_F(BridgeLifecycle, AStartThatCannotMakeItsFolderFailsWithTheSystemsError) {
  // A plain file where a parent folder should be makes the folder step fail. The listener is
  // already bound by then, so this start ends through the path that wipes the token and drops the
  // server.
  std::ofstream(scratch / "taken") << "a file";
  bridges_folder = scratch / "taken" / "native-bridges";
  auto bridge = run(serve_project_mcp_bridge(runtime.executor(), bridges_folder, testing::test_tools(), "", gate));
  ASSERT_FALSE(bridge);
  EXPECT_EQ(bridge.error(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace brackmoor::providers
