#include "providers/codex/codex_session.h"

#include "common/json/json.h"
#include "providers/codex/tests/support/codex_test_support.h"

#include <boost/json/array.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Matched as text, so the order of the members counts as well as their values.
constexpr std::string_view kInitializeLine =
    R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"brackmoor_live","title":"Wrenhollow","version":"0.7.0"},"capabilities":{"experimentalApi":true}}})";
constexpr std::string_view kInitializedLine = R"({"method":"initialized","params":{}})";

/// A plan whose "initialize" is answered with `steps`.
bj::object initialize_plan(bj::array steps) {
  bj::object replies;
  replies["initialize"] = std::move(steps);
  bj::object plan;
  plan["replies"] = std::move(replies);
  return plan;
}

class CodexSessionTest : public testing::CodexPeerTest {
 protected:
  // Runs the opening coroutine to its end, so a test gets the session or the error as a plain
  // value. The default token is one that nobody fires.
  std::expected<std::shared_ptr<CodexSession>, ProviderError> open(const CodexServerOptions& options,
                                                                    common::async::CancellationToken cancel = {}) {
    return run(open_codex_app_server(options, std::move(cancel)));
  }
};

TEST_F(CodexSessionTest, OpensWithTheHandshakeInAPrivateHome) {
  auto options = peer_options();
  options.codex_home = scratch_.path() / "data" / "codex";
  const fs::path home = *options.codex_home;
  auto session = open(options);
  ASSERT_TRUE(session) << session.error().message;
  // The next request is numbered after "initialize".
  bj::object params;
  // $ID is filled in with the id of the request being answered. "initialize" took 1, so this
  // request is 2 and its result reads "2".
  params["do"] = bj::array{bj::value(R"({"id":$ID,"result":$ID})")};
  EXPECT_EQ(testing::outcome_text(run(send_codex_request(*session, "next", params))), "2");
  run(close_codex_app_server(*session));

  const auto lines = peer_lines(home);
  // "initialize", "initialized" and the "next" request sent above.
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_EQ(lines[0], kInitializeLine);
  EXPECT_EQ(lines[1], kInitializedLine);
  const bj::object start = peer_start(home);
  EXPECT_EQ(common::json::to_string(start.at("argv")), R"(["app-server","--listen","stdio://"])");
  EXPECT_EQ(start.at("codexHome").as_string(), home.string());
}

// One way for "initialize" to go wrong, with the error expected from the opening.
struct HandshakeFailure {
  std::string name;
  bj::array steps;  // the stand-in's answer to "initialize"
  std::uint8_t kind;
  std::string message;
  // Short only where the wait itself is what fails: a loaded machine may
  // take longer than that to start the stand-in.
  std::chrono::milliseconds request_timeout{20'000};
};

TEST_F(CodexSessionTest, AFailedHandshakeClosesTheSession) {
  bj::object exit_step;
  exit_step["exit"] = 0;
  // An error reply is prefixed with the method's name, with "request failed" in place of a missing
  // message. The last row plans no steps at all, so it has to wait out its 300 ms.
  const HandshakeFailure cases[] = {
      {"error reply", bj::array{bj::value(R"({"id":$ID,"error":{"code":-32603,"message":"not today"}})")},
       kProviderErrorRequest, "initialize: not today"},
      {"error reply without a message", bj::array{bj::value(R"({"id":$ID,"error":{}})")}, kProviderErrorRequest,
       "initialize: request failed"},
      {"program exits", bj::array{exit_step}, kProviderErrorEnded, "Codex App Server exited."},
      {"no answer", bj::array{}, kProviderErrorTimeout, "Codex initialize timed out.", std::chrono::milliseconds(300)},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    plan(initialize_plan(row.steps));
    auto options = peer_options();
    options.request_timeout = row.request_timeout;
    auto session = open(options);
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, row.kind);
    EXPECT_EQ(session.error().message, row.message);
    // By the time the error is returned the program must be gone, not just told to stop.
    EXPECT_FALSE(testing::process_alive(peer_start().at("pid").to_number<std::int64_t>()));
    EXPECT_EQ(peer_lines(), std::vector<std::string>{std::string(kInitializeLine)}) << "no \"initialized\" after it";
  }
}

TEST_F(CodexSessionTest, AStopBeforeTheHandshakeWritesNothing) {
  common::async::CancellationToken cancel;
  cancel.cancel();
  auto session = open(peer_options(), cancel);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, kProviderErrorCancelled);
  EXPECT_EQ(session.error().message, "Stopped by you.");
  EXPECT_TRUE(peer_lines().empty());
}

TEST_F(CodexSessionTest, LaunchFailuresComeBackAsTheyAre) {
  auto options = peer_options();
  // The directory is missing as well as the program, so the start itself fails and there is no
  // handshake to report on.
  options.executable = (scratch_.path() / "nowhere" / "codex").string();
  auto session = open(options);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().kind, kProviderErrorLaunch);
  EXPECT_EQ(session.error().message,
            "Cannot launch Codex: entity not found. Install the Codex CLI or set its executable path.");
  EXPECT_TRUE(fs::is_directory(home())) << "the home is made before the start";
}

}  // namespace
}  // namespace brackmoor::providers
