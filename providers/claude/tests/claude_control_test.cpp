// Private control sessions over the strict fake Claude Code program: the
// probe's requests, what the program is started with, and that no process
// or folder outlives a run however it ends.
#include "providers/claude/claude_control.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/async/race.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/testing/json_text.h"
#include "common/testing/scoped_variable.h"
#include "common/testing/source_file.h"
#include "providers/claude/claude_models.h"
#include "providers/claude/claude_session.h"

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace brackmoor::providers::claude_control_test {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::async::CancellationToken;
using common::async::Task;
using common::testing::parse;
using common::testing::ScopedVariable;
using namespace std::chrono_literals;

// Gives each test its own scratch folder holding the fake program, its control file, its log and a
// private temporary folder. A test writes the control file, runs a session, then reads the log to
// see what the program was given and whether it is gone.
class ClaudeControlTest : public common::async::testing::AsyncTest {
 protected:
  ClaudeControlTest() {
    // Writing to a program that has already exited would otherwise kill the test process; with the
    // signal ignored, the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    // The scratch path is taken before TMPDIR is redirected below, because temp_directory_path
    // reads that variable. mkdtemp replaces the X characters in place and so needs a writable
    // string.
    std::string pattern = (fs::temp_directory_path() / "claude-control-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder");
    scratch_ = pattern;
    fs::create_directories(scratch_ / "bin");
    fs::create_directories(tmp());
    fs::create_symlink(common::testing::source_file("tests/fakes/fake_claude.py"), program());
    log_var_.emplace("BRACKMOOR_FAKE_CLAUDE_LOG", (scratch_ / "log.jsonl").string());
    control_var_.emplace("BRACKMOOR_FAKE_CLAUDE_CONTROL", (scratch_ / "control.json").string());
    // Sends temporary folders into the scratch area, which lets a test prove cleanup by finding
    // this folder empty.
    tmpdir_var_.emplace("TMPDIR", tmp().string());
  }
  ~ClaudeControlTest() override {
    tmpdir_var_.reset();
    // The overload with an error code does not report a failed removal by throwing, which inside a
    // destructor would end the process.
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  fs::path tmp() const { return scratch_ / "tmp"; }
  std::string program() const { return (scratch_ / "bin" / "claude").string(); }

  // Opening the file truncates it, so a second call replaces the earlier script. The stream is
  // closed on return, before a test starts the program.
  void control(std::string_view text) {
    std::ofstream out(scratch_ / "control.json");
    out << text;
  }

  /// The fake's log events of one kind, in order.
  std::vector<bj::object> events(std::string_view kind) const {
    // A log that does not exist yet reads as empty text and gives no events, so callers may poll
    // before the program has started.
    std::ifstream in(scratch_ / "log.jsonl");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<bj::object> found;
    // Whole lines only: the program may be writing the last one right now.
    for (std::size_t start = 0, end = 0; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      bj::object event = parse(text.substr(start, end - start)).as_object();
      if (event.at("event").as_string() == kind) found.push_back(std::move(event));
    }
    return found;
  }

  /// Nothing is left: no folder in the temporary folder and no program.
  void expect_nothing_left() {
    EXPECT_TRUE(fs::is_empty(tmp()));
    // The process ids come from the log, so this must run before a test deletes it; programs from
    // an earlier, deleted log are not checked.
    for (const bj::object& start : events("start")) {
      const auto pid = static_cast<pid_t>(start.at("pid").to_number<std::int64_t>());
      // Signal 0 sends nothing and just tests for the process. An exited child that nobody has
      // waited for still exists to kill, so ESRCH also shows that it was reaped.
      EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << pid;
    }
  }

  std::string log_text() const {
    std::ifstream in(scratch_ / "log.jsonl");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::expected<bj::value, ProviderError> usage() { return run(read_claude_usage(program(), token_)); }

  fs::path scratch_;
  std::optional<ScopedVariable> log_var_;
  std::optional<ScopedVariable> control_var_;
  std::optional<ScopedVariable> tmpdir_var_;
  CancellationToken token_;
};

TEST_F(ClaudeControlTest, TheProbeReadsUsageCreditsAndIdentityWithoutToolsAndCleansUp) {
  // The fake asks to use Bash during startup and does not wait for the answer, so the session has
  // to deal with a request from the program while its own are under way.
  control(R"({"runs":[{
      "startup":[{"line":{"type":"system","subtype":"status"}},
                 {"request":{"subtype":"can_use_tool","tool_name":"Bash","input":{}},"id":"q1","wait":false}],
      "usage":{"rate_limits":{"five_hour":{"utilization":40},
               "extra_usage":{"is_enabled":true,"monthly_limit":null}}}}],
    "authStatus":{"loggedIn":true,"email":"","accountUuid":"abc"}})");
  auto reading = run(probe_claude_account(program(), token_));
  ASSERT_TRUE(reading) << reading.error().message << "\n" << log_text();
  EXPECT_EQ(common::json::to_string(reading->usage_reply),
            R"({"rate_limits":{"five_hour":{"utilization":40},"extra_usage":{"is_enabled":true,"monthly_limit":null}}})");
  ASSERT_TRUE(reading->credits);
  EXPECT_TRUE(std::get<ClaudeExtraUsage>(*reading->credits).uncapped);
  // The empty email and the missing third member both become null, and the identity is the hash of
  // that exact text, so a change of spacing or order would change it.
  EXPECT_EQ(reading->account_identity, common::crypto::sha256_hex(R"([null,"abc",null])"));

  const auto starts = events("start");
  ASSERT_EQ(starts.size(), 1u);
  const bj::array& argv = starts[0].at("argv").as_array();
  ASSERT_GE(argv.size(), 3u);
  // The last three words are compared as a block because the empty word after --tools is its
  // value. The size check above keeps end() - 3 inside the array.
  EXPECT_EQ(common::json::to_string(bj::array(argv.end() - 3, argv.end())), R"(["--safe-mode","--tools",""])");
  for (const bj::value& word : argv) {
    EXPECT_NE(word.as_string(), "--model");
    EXPECT_NE(word.as_string(), "--settings");
    EXPECT_NE(word.as_string(), "--mcp-config");
  }
  const std::string cwd(starts[0].at("cwd").as_string());
  EXPECT_TRUE(cwd.starts_with((tmp() / "brackmoor-claude-control-").string())) << cwd;
  // The folder name must have exactly 36 characters after the prefix.
  EXPECT_EQ(cwd.size(), (tmp() / "brackmoor-claude-control-").string().size() + 36);

  const auto asked = events("engine-request");
  ASSERT_EQ(asked.size(), 1u);
  // The initialize exchange is not logged under this kind, so the one entry is the usage request.
  EXPECT_EQ(common::json::to_string(asked[0].at("request")), R"({"subtype":"get_usage","skip_behaviors":true})");
  const auto replies = events("control-reply");
  ASSERT_EQ(replies.size(), 1u);
  // The Bash request from startup must be answered with a denial, not left open.
  EXPECT_EQ(common::json::to_string(replies[0].at("response").at("response")),
            R"({"behavior":"deny","message":"Unsupported host control request."})");
  EXPECT_EQ(events("auth-status").size(), 1u);
  expect_nothing_left();
}

TEST_F(ClaudeControlTest, EveryFailureOfTheBodyStillStopsTheProgramAndRemovesTheFolder) {
  struct Case {
    const char* run;
    std::uint8_t kind;
    const char* message;  // empty: the kind says enough
  };
  // An error answer to either request is a protocol failure, while a program that exits during
  // startup is reported as ended.
  const Case cases[] = {
      {R"({"usage":{"error":true}})", kProviderErrorProtocol, ""},
      {R"({"initialize":{"error":true}})", kProviderErrorProtocol, ""},
      {R"({"startup":[{"exit":5}]})", kProviderErrorEnded, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    control(std::string(R"({"runs":[)") + c.run + "]}");
    // Starting each case with no log keeps the events and process ids of the previous case out of
    // its checks.
    fs::remove(scratch_ / "log.jsonl");
    auto failed = usage();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, c.kind) << failed.error().message;
    if (*c.message) {
      EXPECT_EQ(failed.error().message, c.message);
    }
    expect_nothing_left();
    // These failed usage reads must not go on to ask for the sign-in status.
    EXPECT_TRUE(events("auth-status").empty());
  }
}

TEST_F(ClaudeControlTest, AnUnansweredRequestTimesOutAndOtherLinesDoNotRestartItsTimer) {
  // The program sends 50 keep-alive lines and never answers initialize, so the time limit is the
  // one way this exchange can end.
  control(R"({"runs":[{"initialize":{"never":true},"startup":[{"repeat":{"line":{"type":"keep_alive"},"count":50}}]}]})");
  // Calls the session runner directly so that the body can pass its own 300 ms limit. The runner
  // hands the body the detected version, and the body's error comes back as the result of the run.
  auto ended = run(run_private_control_session<bj::value>(
      program(), token_,
      [](ClaudeControlSession& session, const CancellationToken& token,
         const std::optional<std::string>& version) -> Task<std::expected<bj::value, ProviderError>> {
        EXPECT_EQ(version, "2.1.300 (Claude Code)");
        bj::object initialize;
        initialize["subtype"] = "initialize";
        co_return co_await control_exchange(session, token, std::move(initialize), 300ms);
      }));
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, kProviderErrorTimeout);
  EXPECT_EQ(ended.error().message,
            "Claude Code initialization/control request timed out. Check the CLI sign-in and connection.");
  expect_nothing_left();
}

TEST_F(ClaudeControlTest, CancellingOrAbandoningTheRunLeavesNothing) {
  control(R"({"runs":[{"usage":{"never":true}}]})");
  auto pending = run(common::async::testing::start_here(read_claude_usage(program(), token_)));
  // Cancelling waits until the log shows the usage request, so the token is used on a running
  // program that owes an answer and not on one still starting.
  ASSERT_TRUE(run(common::async::testing::eventually([&] { return !events("engine-request").empty(); })));
  token_.cancel();
  auto cancelled = run(common::async::testing::finish(pending));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, kProviderErrorCancelled);
  EXPECT_EQ(cancelled.error().message, "Claude Code request cancelled.");
  // Cleanup is checked without polling, because a cancelled run must have finished it before it
  // returns.
  expect_nothing_left();

  // The old log still holds a usage request, which would end the race below before the new program
  // had been asked anything.
  fs::remove(scratch_ / "log.jsonl");
  // The fixture's token was cancelled above, so the second run needs one of its own.
  CancellationToken fresh;
  // Abandoned by a race it loses once the program was asked for its usage.
  auto abandoned = run(common::async::detail::first_or_stop(
      read_claude_usage(program(), fresh),
      common::async::testing::eventually([&] { return !events("engine-request").empty(); })));
  // An empty result means that the watcher won and the read was dropped before it could finish.
  EXPECT_FALSE(abandoned);
  ASSERT_EQ(events("start").size(), 1u);
  // A dropped run has no result to wait for, so the end of the process and the removal of its
  // folder are polled for.
  ASSERT_TRUE(run(common::async::testing::eventually([&] {
    const auto pid = static_cast<pid_t>(events("start")[0].at("pid").to_number<std::int64_t>());
    return ::kill(pid, 0) != 0 && errno == ESRCH && fs::is_empty(tmp());
  })));
}

TEST_F(ClaudeControlTest, TheModelListComesFromTheInitializeAnswer) {
  // Both entries resolve to claude-x-1 and must merge into one model. It keeps sonnet, not
  // default, as its wire id, and its name ends before the middle dot: "Sonnet 4 · Fast" becomes
  // "Sonnet 4".
  control(R"({"runs":[{"initialize":{"models":[{"value":"default","resolvedModel":"claude-x-1"},)"
          R"({"value":"sonnet","resolvedModel":"claude-x-1","displayName":"Sonnet 4 \u00b7 Fast"}]}}]})");
  auto models = run(query_claude_models(program(), token_));
  ASSERT_TRUE(models) << models.error().message;
  ASSERT_EQ(models->size(), 1u);
  EXPECT_EQ(models->at(0).id, "claude-x-1");
  EXPECT_EQ(models->at(0).wire_id, "sonnet");
  EXPECT_EQ(models->at(0).name, "Sonnet 4");
  EXPECT_EQ(models->at(0).cli_version, "2.1.300 (Claude Code)");
  // The initialize answer is enough for the list; no further request may be sent.
  EXPECT_TRUE(events("engine-request").empty());
  expect_nothing_left();

  // An empty list is reported as a sign-in error, not as a successful answer with no models.
  control(R"({"runs":[{"initialize":{"models":[]}}]})");
  auto none = run(query_claude_models(program(), token_));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, kProviderErrorSignIn);
  EXPECT_EQ(none.error().message,
            "No models are available from this Claude Code installation. Complete its own sign-in flow and try again.");
  // The log was not deleted between the two runs, so this checks the programs of both.
  expect_nothing_left();
}

TEST_F(ClaudeControlTest, WithoutAProgramNothingIsCreatedOrStarted) {
  auto failed = run(read_claude_usage((scratch_ / "missing" / "claude").string(), token_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, kProviderErrorLaunch);
  // The failure must come before a session folder is made, so there is nothing to clean up.
  EXPECT_TRUE(fs::is_empty(tmp()));
  auto probe = run(probe_claude_account((scratch_ / "missing" / "claude").string(), token_));
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error().message, failed.error().message);
}

TEST(ClaudeIdentityTextTest, SignedInAccountsAreNamedByTheirTruthyMembers) {
  struct Case {
    const char* output;
    std::optional<std::string> expected;
  };
  // The parts stand in the order email, accountUuid, orgId. An empty string, 0 or null becomes
  // null, while other values keep their JSON type, such as 7 or a nested object. loggedIn may be 1
  // or "yes", but false or missing gives nothing, as do three null parts, an array at the top or
  // text after the object.
  const Case cases[] = {
      {R"({"loggedIn":true,"email":"","accountUuid":"abc"})", R"([null,"abc",null])"},
      {" {\"loggedIn\":1,\"email\":\"a@b\",\"accountUuid\":\"u\",\"orgId\":7} \n", R"(["a@b","u",7])"},
      {R"({"loggedIn":true,"email":"a@b","orgId":{"x":[]}})", R"(["a@b",null,{"x":[]}])"},
      {R"({"loggedIn":"yes","email":5,"accountUuid":0,"orgId":null})", R"([5,null,null])"},
      {R"({"loggedIn":false,"email":"a@b","accountUuid":"u"})", std::nullopt},
      {R"({"email":"a@b"})", std::nullopt},
      {R"({"loggedIn":true,"email":"","accountUuid":null})", std::nullopt},
      {R"({"loggedIn":true,"email":"a@b"} trailing)", std::nullopt},
      {R"([{"loggedIn":true,"email":"a@b"}])", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(claude_identity_text(c.output), c.expected) << c.output;
  }
}

}  // namespace
}  // namespace brackmoor::providers::claude_control_test
