/*
 * Runs a Claude session against a scripted Python peer and checks the lines sent, the events
 * emitted and the outcome. A test writes a JSON list of steps, launches the peer with it, runs the
 * whole turn or single session calls, then compares the peer's log, the recorded events and the
 * shared stream state with exact JSON texts. Session, stream, host and prompt flag belong to the
 * fixture, so a test that loops over cases must stop the old session and reset what the last case
 * left before it launches again. The last test drives the installed program instead of the script.
 */
#include "providers/claude/claude_session.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/async/run_until_cancelled.h"
#include "common/json/json.h"
#include "common/testing/json_text.h"
#include "common/testing/source_file.h"
#include "providers/api/json_fields.h"
#include "providers/claude/claude_launch.h"

#include <boost/json/array.hpp>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace brackmoor::providers::claude_session_test {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::async::CancellationToken;
using common::async::Task;
using common::async::testing::eventually;

// Expected values are compared as this text, so member order and number form count: 33 is an
// integer, while 51234.0 was stored as a double.
std::string json_text(const bj::value& value) { return common::json::to_string(value); }

/// Records the events of the session; the other calls are never made.
class SessionHost final : public NativeHost {
 public:
  // Returns a copy taken under the lock, so a test can compare the list while the session may
  // still be emitting.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  Task<std::optional<std::string>> check_command(std::string) override { throw std::logic_error("not used"); }
  Task<NativeToolResult> call_host_tool(std::string, bj::value, CancellationToken, std::string) override {
    throw std::logic_error("not used");
  }
  Task<bool> request_approval(ApprovalRequest, CancellationToken) override { throw std::logic_error("not used"); }
  Task<QuestionOutcome> ask_questions(std::vector<Question>, CancellationToken) override {
    throw std::logic_error("not used");
  }
  // Keeps the serialised event, not the event itself, so that a test compares every member at once
  // and in order.
  void emit_event(NativeEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(json_text(native_event_json(event)));
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

/// One line the stream reader was handed, and whether the prompt was out.
struct ReadLine {
  std::string text;
  // Copied from the prompt flag at the moment the line was handed over. It shows on which side of
  // sending the prompt a line was read, which the text alone can't tell.
  bool after_prompt = false;
};

// Parsed for the session input and also compared byte for byte with the line the peer logs. It
// must therefore stay in the serialiser's own form: no spaces between members, and this member
// order.
constexpr const char* kPrompt = R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"say hi"}]}})";

/// The session over the scripted peer, with a small stream reader of its
/// own: "text" and "synthetic" lines add to those texts, "tool" announces a
/// tool, "result" is the final result (its "usage" kept).
class ClaudeSessionTest : public common::async::testing::AsyncTest {
 protected:
  ClaudeSessionTest() {
    // A write to a peer that has already exited raises SIGPIPE, whose default action ends the
    // whole test process. Ignored, it becomes an ordinary write error that the session can report.
    std::signal(SIGPIPE, SIG_IGN);
    std::string pattern = (fs::temp_directory_path() / "claude-session-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer, and the pattern holds the real folder name only after the call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no scratch folder");
    scratch_ = pattern;
  }
  ~ClaudeSessionTest() override {
    // The session is stopped before the folder is removed, because the peer's script and log live
    // there. session_ is null when a test launched nothing or skipped.
    if (session_) run(session_->stop());
    std::error_code ignored;
    // The overload with an error code doesn't throw, which matters in a destructor. A folder that
    // can't be removed is left behind without failing the test.
    fs::remove_all(scratch_, ignored);
  }

  // Writes the script, starts the peer with the script path and the log path as arguments, and
  // makes the new session the current one. It doesn't stop an earlier session: a caller that
  // launches twice runs stop() first. A failed launch throws, which ends the test.
  ClaudeControlSession& launch(std::string_view script, ClaudeControlHandler handler = {}) {
    {
      // The inner block closes the file before the peer is started. Without it the text could
      // still sit in the stream's buffer, and the peer would read an empty or cut script.
      std::ofstream out(scratch_ / "script.json");
      out << script;
    }
    const fs::path peer = common::testing::source_file("providers/claude/tests/session_peer.py");
    auto launched = launch_claude_cli(runtime.executor(), "python3", scratch_,
                                      {peer.string(), (scratch_ / "script.json").string(), log_path().string()},
                                      scrub_cli_environment(nullptr), std::move(handler));
    if (!launched) throw std::runtime_error("launch failed: " + launched.error().message);
    session_ = *launched;
    return *session_;
  }

  fs::path log_path() const { return scratch_ / "peer.log"; }

  /// The lines the peer read so far.
  std::vector<std::string> log_lines() const {
    // A log that doesn't exist yet reads as no lines, so this can be polled before the peer has
    // started.
    std::ifstream in(log_path());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Reads the log afresh on each try. Lines left by an earlier peer count too, so a test that
  // launches several times and waits here must remove the old log first.
  bool wait_for_log_lines(std::size_t count) {
    return run(eventually([&] { return log_lines().size() >= count; }));
  }

  // Builds the input from the fixture's current members. The stream, host and flag are shared
  // pointers, so a test that replaces them must do so before calling this, or the run would fill
  // the old ones.
  ClaudeSessionInput input() {
    ClaudeSessionInput in;
    in.append_system_prompt = "Be brief.";
    in.cancel = cancel_;
    in.stream = stream_;
    in.read_message = [this](ClaudeStreamState& state, const bj::value& message) {
      // Recorded before the type is looked at, so lines that are not objects count in reads_ as
      // well. The limit test relies on that for its filler lines.
      reads_.push_back({json_text(message), prompt_sent_->load()});
      if (!message.is_object()) return;
      const bj::object& object = message.as_object();
      // at() throws when the member is absent, so each object in a script that reaches this reader
      // needs a "type" holding a string.
      const std::string_view type = object.at("type").as_string();
      if (type == "text") state.answer_text += object.at("text").as_string();
      if (type == "synthetic") state.synthetic_text += object.at("text").as_string();
      // The key and name are arbitrary; that the map is no longer empty is what counts. The case
      // "overloaded after a tool" expects work_may_have_run because of this entry.
      if (type == "tool") state.tool_names["t1"] = "Bash";
      if (type == "result") {
        // Storing the message here is how the session learns that the final result has come. Usage
        // is copied only when present, so a result without it leaves the earlier state as it was.
        state.result = message;
        if (const bj::value* usage = object.if_contains("usage")) state.usage = *usage;
      }
    };
    in.prompt = common::testing::parse(kPrompt).as_object();
    in.prompt_sent = prompt_sent_;
    in.host = host_;
    in.model_id = "claude-x-1";
    in.policy = common::testing::parse(R"({"mode":"native-auto"})").as_object();
    return in;
  }

  // Starts the turn on the current session and blocks until it ends. A test that must act in the
  // middle of a turn uses start_here and finish instead.
  std::expected<ClaudeSessionSuccess, ProviderError> run_session(ClaudeSessionInput in) {
    return run(run_claude_session(*session_, std::move(in)));
  }
  std::expected<ClaudeSessionSuccess, ProviderError> run_session() { return run_session(input()); }

  std::string answer_text() { return stream_->lock()->answer_text; }

  fs::path scratch_;
  // Copies share one cancellation: cancelling this member reaches a run that was started with the
  // copy in input().
  CancellationToken cancel_;
  std::shared_ptr<SessionHost> host_ = std::make_shared<SessionHost>();
  // Set by the session once the prompt is out and read by the reader during the run, hence atomic.
  // It isn't reset between launches; a test that expects false in a later case stores it first.
  std::shared_ptr<std::atomic<bool>> prompt_sent_ = std::make_shared<std::atomic<bool>>(false);
  // Shared with the session so that a test can look at the partial answer while the turn runs, and
  // still read it after the turn failed. It must be locked for each look.
  std::shared_ptr<SharedClaudeStream> stream_ = std::make_shared<SharedClaudeStream>();
  /// Touched only by the reader, under the stream lock, and after the run.
  std::vector<ReadLine> reads_;
  std::shared_ptr<ClaudeControlSession> session_;
};

// Two steps in one string, without brackets. script() puts commas only between its arguments, so a
// string may carry several steps as long as it has the commas between them itself.
constexpr const char* kInitOk = R"({"read":"init"},{"reply":"init","response":{"hooks_applied":true}})";

// Joins the steps into one JSON array: "x" and "y" give "[x,y]". A length above 1 means that
// something already follows the opening bracket, so a comma is due.
std::string script(std::initializer_list<std::string_view> steps) {
  std::string text = "[";
  for (std::string_view step : steps) {
    if (text.size() > 1) text += ",";
    text += step;
  }
  return text + "]";
}

TEST_F(ClaudeSessionTest, InitialisesWithTheHookWritesThePromptAndReportsTheContext) {
  launch(script({kInitOk, R"({"read":"prompt"})",
                 R"({"write":{"type":"text","text":"Hello"}})",
                 R"({"write":{"type":"result","subtype":"success","is_error":false,"result":"ignored",
                      "usage":{"input_tokens":3,"cache_read_input_tokens":10,"cache_creation_input_tokens":20,
                               "output_tokens":2},
                      "modelUsage":{"claude-x-1":{"contextWindow":200000}}}})",
                 R"({"read":"context"})", R"({"reply":"context","response":{"maxTokens":200000,"totalTokens":51234}})",
                 R"({"hang":true})"}));
  auto outcome = run_session();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;

  const auto lines = log_lines();
  // Three lines in order: the initialise request, the prompt, the context query. The peer has
  // answered the query by the time the run returns, so the log is complete without waiting.
  ASSERT_EQ(lines.size(), 3u);
  const std::string init_id(common::testing::parse(lines[0]).at("request_id").as_string());
  // The id has the text form of a random UUID: 36 characters, with the version digit first in the
  // third group. That is index 14, after 8 digits, a dash, 4 digits and a dash.
  EXPECT_EQ(init_id.size(), 36u);
  EXPECT_EQ(init_id[14], '4');
  // The id differs on each run, so it is taken from the line and put back into the expected text.
  // Everything else, including the hook registration, is compared exactly.
  EXPECT_EQ(lines[0], R"({"type":"control_request","request_id":")" + init_id +
                          R"(","request":{"subtype":"initialize","appendSystemPrompt":"Be brief.","hooks":)"
                          R"({"PreToolUse":[{"matcher":".*","hookCallbackIds":["brackmoor_pretool"]}]}}})");
  EXPECT_EQ(lines[1], kPrompt);
  const std::string context_id(common::testing::parse(lines[2]).at("request_id").as_string());
  EXPECT_NE(context_id, init_id);
  EXPECT_EQ(lines[2], R"({"type":"control_request","request_id":")" + context_id +
                          R"(","request":{"subtype":"get_context_usage","detail":"summary"}})");
  EXPECT_TRUE(prompt_sent_->load());

  // The three input counts are added up: 3 + 10 + 20 = 33. The window is the one listed for the
  // model id in "modelUsage".
  const std::string runtime =
      R"({"input_tokens":33,"output_tokens":2,"contextWindow":200000,"capacityKind":"model",)"
      R"("source":"Claude Code runtime model usage"})";
  // Here the count and the working window come from the context reply (totalTokens and maxTokens)
  // and are doubles, so they print with ".0". contextWindow is still the integer from the runtime
  // report.
  const std::string current =
      R"({"input_tokens":51234.0,"contextWindow":200000,"workingContextWindow":200000.0,"capacityKind":"model",)"
      R"("source":"Claude Code current context estimate","estimated":true})";
  EXPECT_EQ(json_text(outcome->context_report),
            R"({"policy":{"mode":"native-auto"},"runtime":)" + runtime + R"(,"current":)" + current + "}");
  // Both reports are also emitted as events, the runtime one first, since it comes from the result
  // and the estimate needs a further round trip.
  EXPECT_EQ(host_->events(), (std::vector<std::string>{R"({"type":"usage","usage":)" + runtime + "}",
                                                       R"({"type":"usage","usage":)" + current + "}"}));
  EXPECT_EQ(json_text(outcome->result.at("result")), R"("ignored")");
  // Streamed text stays the answer; the result's text is not added.
  EXPECT_EQ(answer_text(), "Hello");
}

TEST_F(ClaudeSessionTest, LinesBeforeTheInitReplyAreReadFirstAndAReadyReplyWinsOverALaterLine) {
  // The "together" step puts the reply between stream lines in one write. Lines a and b must reach
  // the reader before the reply is acted on, while c must wait until the prompt is out.
  launch(script({R"({"read":"init"})",
                 R"({"together":[{"write":{"type":"text","text":"a"}},{"write":{"type":"text","text":"b"}},
                                 {"reply":"init","response":{"hooks_applied":true}},
                                 {"write":{"type":"text","text":"c"}}]})",
                 R"({"read":"prompt"})", R"({"write":{"type":"result","subtype":"success","is_error":false}})",
                 R"({"exit":0})"}));
  auto outcome = run_session();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  ASSERT_EQ(reads_.size(), 4u);
  EXPECT_EQ(reads_[0].text, R"({"type":"text","text":"a"})");
  EXPECT_FALSE(reads_[0].after_prompt);
  EXPECT_EQ(reads_[1].text, R"({"type":"text","text":"b"})");
  EXPECT_FALSE(reads_[1].after_prompt);
  // Queued behind the reply: the reply was taken before it.
  EXPECT_EQ(reads_[2].text, R"({"type":"text","text":"c"})");
  EXPECT_TRUE(reads_[2].after_prompt);
  EXPECT_EQ(answer_text(), "abc");
  // The program left during the context query: ignored.
  EXPECT_EQ(json_text(outcome->context_report), R"({"policy":{"mode":"native-auto"}})");
}

TEST_F(ClaudeSessionTest, RepliesWithoutOrWithAnotherIdAreDroppedAndAResultBeforeThePromptEndsAfterTheNextLine) {
  // Both stray replies say hooks_applied false. Had either been matched to the initialise request,
  // the turn would have failed with the missing hook message, so success proves that they were
  // dropped.
  launch(script({R"({"read":"init"})",
                 R"({"write":{"type":"control_response","response":{"subtype":"success","response":{"hooks_applied":false}}}})",
                 R"({"write":{"type":"control_response","response":{"subtype":"success","request_id":"other",
                                                                     "response":{"hooks_applied":false}}}})",
                 R"({"write":{"type":"result","subtype":"success","is_error":false,"result":"early"}})",
                 R"({"reply":"init","response":{"hooks_applied":true}})", R"({"read":"prompt"})",
                 R"({"write":{"type":"text","text":"after"}})", R"({"hang":true})"}));
  auto outcome = run_session();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  // The result arrives before the prompt, yet the prompt still goes out and one more line is read.
  // The peer then hangs, so the turn must end by itself right after "after".
  EXPECT_EQ(answer_text(), "after");
  EXPECT_EQ(json_text(outcome->result.at("result")), R"("early")");
  // No event is due: the result carries no model usage, the answer was streamed so no delta is
  // made from the result, and the context query gets no reply.
  EXPECT_TRUE(host_->events().empty());
}

// One run that must fail, with the steps given without the outer brackets. The test of the output
// limits uses the same type.
struct InitFailureCase {
  const char* name;
  std::string steps;
  std::string message;
  std::uint8_t kind;
};

TEST_F(ClaudeSessionTest, InitialisationFailures) {
  // The kind tells the causes apart: a rejected request or unreadable line is a protocol error, a
  // reply that doesn't confirm the hook is a launch error, and an exit is an ended one. Only the
  // boolean true confirms the hook; the text "true" and a null response both fail.
  const InitFailureCase cases[] = {
      {"rejected", R"({"read":"init"},{"reject":"init"},{"hang":true})",
       "Claude Code rejected a host control request. This CLI version or configuration may not support it.",
       kProviderErrorProtocol},
      {"hooks_applied as a text", R"({"read":"init"},{"reply":"init","response":{"hooks_applied":"true"}},{"hang":true})",
       "This Claude Code installation did not confirm the required host permission hook. Update the CLI before using "
       "it in chat.",
       kProviderErrorLaunch},
      {"no hooks_applied", R"({"read":"init"},{"reply":"init","response":null},{"hang":true})",
       "This Claude Code installation did not confirm the required host permission hook. Update the CLI before using "
       "it in chat.",
       kProviderErrorLaunch},
      {"exit before the reply", R"({"read":"init"},{"exit":0})",
       "Claude Code exited without a final structured result. Complete its own sign-in or update the CLI, then retry.",
       kProviderErrorEnded},
      {"a line that is not JSON", R"({"read":"init"},{"raw":"not json"},{"hang":true})",
       "Claude Code returned invalid structured output. Update the installed CLI and try again.",
       kProviderErrorProtocol},
  };
  for (const InitFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared by all the cases, so the flag is put back for each. A value left at
    // true would spoil the check that the prompt stayed unsent.
    reads_.clear();
    prompt_sent_->store(false);
    launch("[" + c.steps + "]");
    auto outcome = run_session();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(outcome.error().kind, c.kind);
    EXPECT_FALSE(outcome.error().http_status.has_value());
    EXPECT_FALSE(prompt_sent_->load());
    // Stopped before the log is counted, so that the peer can't add a line afterwards. The log is
    // then removed so that the next case counts from zero.
    run(session_->stop());
    EXPECT_EQ(log_lines().size(), 1u);  // the prompt never went out
    fs::remove(log_path());
  }
}

TEST_F(ClaudeSessionTest, OutputPastTheLimitsEndsTheTurnWithItsText) {
  // The line limit is 8 * 1024 * 1024 = 8,388,608 bytes without the line feed. A line of just that
  // length is accepted, so the first case fails only because of the exit; one more byte ends the
  // turn as oversized. The total does include line feeds: without them, 64 lines of 1 MiB would
  // fit exactly.
  const InitFailureCase cases[] = {
      {"a line of the longest length is read", R"({"read":"init"},{"lines":1,"length":8388608},{"exit":0})",
       "Claude Code exited without a final structured result. Complete its own sign-in or update the CLI, then retry.",
       kProviderErrorEnded},
      {"a line one byte longer", R"({"read":"init"},{"lines":1,"length":8388609},{"hang":true})",
       "Claude Code returned an oversized protocol message.", kProviderErrorUnterminated},
      {"more than 64 MiB in all", R"({"read":"init"},{"lines":65,"length":1048576},{"hang":true})",
       "Claude Code structured output exceeded the session limit.", kProviderErrorUnterminated},
  };
  for (const InitFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so the count after the loop belongs to the last case alone.
    reads_.clear();
    launch("[" + c.steps + "]");
    auto outcome = run_session();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message, c.message);
    EXPECT_EQ(outcome.error().kind, c.kind);
    run(session_->stop());
  }
  // Lines of 1,048,577 bytes with their line feeds: the 64th ends past
  // 67,108,864 bytes, so 63 reached the reader.
  EXPECT_EQ(reads_.size(), 63u);
}

TEST_F(ClaudeSessionTest, StopWhileWaitingForTheInitReply) {
  launch(script({R"({"hang":true})"}));
  // Starts the turn and hands back control while it is still running. Waiting for the first log
  // line then makes sure that the request is out, so the cancellation strikes during the wait for
  // the reply and not before it.
  auto running = run(common::async::testing::start_here(run_claude_session(*session_, input())));
  ASSERT_TRUE(wait_for_log_lines(1));
  cancel_.cancel();
  auto outcome = run(common::async::testing::finish(running));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "Claude Code request cancelled.");
  EXPECT_EQ(outcome.error().kind, kProviderErrorCancelled);
  EXPECT_FALSE(prompt_sent_->load());
}

TEST_F(ClaudeSessionTest, StopWhileReading) {
  launch(script({kInitOk, R"({"read":"prompt"})", R"({"write":{"type":"text","text":"partial"}})",
                 R"({"hang":true})"}));
  auto running = run(common::async::testing::start_here(run_claude_session(*session_, input())));
  // The partial text can only be there once the prompt was sent and a line was read, so this pins
  // the cancellation to the reading stage. The lock is taken anew on each try and not held in
  // between.
  ASSERT_TRUE(run(eventually([&] { return stream_->lock()->answer_text == "partial"; })));
  cancel_.cancel();
  auto outcome = run(common::async::testing::finish(running));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message, "Claude Code request cancelled.");
  EXPECT_TRUE(prompt_sent_->load());
}

// One way for a turn to end. With a message the error fields are compared; without one the turn
// must succeed and kind, retryable and work are not looked at. Answer and events are checked
// either way.
struct FinishCase {
  const char* name;
  std::string lines;  // write steps after the prompt, the result last
  std::optional<std::string> message;  // none: success
  std::uint8_t kind = kProviderErrorRequest;
  bool retryable = false;
  bool work = false;
  std::string answer;
  std::vector<std::string> events;
};

TEST_F(ClaudeSessionTest, TheFinalResultDecides) {
  const std::string signed_out = "Not logged in · Please run /login";
  // The backslashes are meant to stay in this raw string: it is placed inside a JSON string of the
  // script, and parsing turns them into plain quotes.
  const std::string overloaded = R"(API Error: 529 {\"type\":\"overloaded_error\"})";
  // Synthetic text makes even a "success" result fail. The error message joins the result text and
  // the synthetic text with a line feed, so "no" alone gives "no\n". An overload may be retried
  // only when neither answer text nor a tool came before it. The result's text becomes the answer
  // only if nothing was streamed: a single space already counts as streamed, and an empty result
  // still emits its delta.
  const FinishCase cases[] = {
      {"success with the program's own text fails",
       R"({"write":{"type":"synthetic","text":")" + signed_out + R"("}},
          {"write":{"type":"result","subtype":"success","is_error":false,"result":")" + signed_out + R"("}})",
       "Claude Code could not finish this request. " + signed_out + "\n" + signed_out, kProviderErrorRequest, false,
       false, "", {}},
      {"is_error true", R"({"write":{"type":"result","subtype":"success","is_error":true,"result":"no"}})",
       "Claude Code could not finish this request. no\n", kProviderErrorRequest, false, false, "", {}},
      {"another subtype", R"({"write":{"type":"result","subtype":"error_max_turns","is_error":false}})",
       "Claude Code could not finish this request (error_max_turns). Review the recorded native activity.",
       kProviderErrorRequest, false, false, "", {}},
      {"overloaded with nothing answered may retry",
       R"({"write":{"type":"result","subtype":"error_during_execution","is_error":true,"result":")" + overloaded +
           R"("}})",
       "Claude is temporarily overloaded (529). Please try again shortly.", kProviderErrorUnavailable, true, false, "",
       {}},
      {"overloaded after an answer may not",
       R"({"write":{"type":"text","text":"Half"}},
          {"write":{"type":"result","subtype":"error_during_execution","is_error":true,"result":")" + overloaded +
           R"("}})",
       "Claude is temporarily overloaded (529). Please try again shortly.", kProviderErrorUnavailable, false, false,
       "Half", {}},
      {"overloaded after a tool",
       R"({"write":{"type":"tool"}},
          {"write":{"type":"result","subtype":"error_during_execution","is_error":true,"result":")" + overloaded +
           R"("}})",
       "Claude is temporarily overloaded (529). Some work may already have run; review its activity before continuing.",
       kProviderErrorUnavailable, false, true, "", {}},
      {"the result's text becomes the answer",
       R"({"write":{"type":"result","subtype":"success","is_error":false,"result":"From the result"}})", std::nullopt,
       0, false, false, "From the result", {R"({"type":"delta","delta":"From the result"})"}},
      {"an empty result text still gives its delta",
       R"({"write":{"type":"result","subtype":"success","is_error":false,"result":""}})", std::nullopt, 0, false,
       false, "", {R"({"type":"delta","delta":""})"}},
      {"white space streamed keeps the answer",
       R"({"write":{"type":"text","text":" "}},
          {"write":{"type":"result","subtype":"success","is_error":false,"result":"unused"}})",
       std::nullopt, 0, false, false, " ", {}},
  };
  for (const FinishCase& c : cases) {
    SCOPED_TRACE(c.name);
    // New state for each case. Otherwise "Half" from one case would still be the answer in the
    // next, and the next overload would look as if something had been answered. Replaced before
    // run_session(), which copies the pointers.
    stream_ = std::make_shared<SharedClaudeStream>();
    host_ = std::make_shared<SessionHost>();
    launch(script({kInitOk, R"({"read":"prompt"})", c.lines, R"({"exit":0})"}));
    auto outcome = run_session();
    if (c.message) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message, *c.message);
      EXPECT_EQ(outcome.error().kind, c.kind);
      EXPECT_EQ(outcome.error().retryable, c.retryable);
      EXPECT_EQ(outcome.error().work_may_have_run, c.work);
    } else {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    }
    // Checked after failures too: text that was streamed before the error stays in the shared
    // stream.
    EXPECT_EQ(answer_text(), c.answer);
    EXPECT_EQ(host_->events(), c.events);
    run(session_->stop());
  }
}

// One model usage table with the windows the caller supplies. The result text is inserted after a
// comma and the report after the policy member, so both must be bare members, neither empty nor in
// braces.
struct ContextCase {
  const char* name;
  std::string result;  // the members after "type"
  std::optional<std::string> second_id;
  std::optional<std::uint64_t> preferred;
  std::optional<std::uint64_t> fallback;
  std::string report;  // after "policy"
};

TEST_F(ClaudeSessionTest, TheRuntimeWindowAndTheCurrentEstimate) {
  // Both tails follow directly on the window number. 1000.5 shows that a fractional maxTokens is
  // passed on unrounded, and 12 becomes 12.0 because the estimate is kept as a double.
  const std::string current_tail =
      R"(,"workingContextWindow":1000.5,"capacityKind":"model","source":"Claude Code current context estimate","estimated":true})";
  const std::string runtime_tail = R"(,"capacityKind":"model","source":"Claude Code runtime model usage"})";
  // An entry is found by its key, by its canonical model or by the second id, and a sole entry is
  // taken whatever its name. With two strangers there is no runtime report, and the preferred
  // window (300) goes before the fallback (400). A window of 0 or the text "7" doesn't count.
  // Token counts outside 0 to 9007199254740991 are left out: of 9007199254740992, 4 and -1 only
  // the 4 remains.
  const ContextCase cases[] = {
      {"by name", R"("modelUsage":{"other":{"contextWindow":5},"claude-x-1":{"contextWindow":7}})", std::nullopt,
       std::nullopt, std::nullopt,
       R"("runtime":{"input_tokens":0,"output_tokens":0,"contextWindow":7)" + runtime_tail +
           R"(,"current":{"input_tokens":12.0,"contextWindow":7)" + current_tail},
      {"by canonical model", R"("modelUsage":{"a":{"contextWindow":5},"b":{"canonicalModel":"claude-x-1","contextWindow":8}})",
       std::nullopt, std::nullopt, std::nullopt,
       R"("runtime":{"input_tokens":0,"output_tokens":0,"contextWindow":8)" + runtime_tail +
           R"(,"current":{"input_tokens":12.0,"contextWindow":8)" + current_tail},
      {"by the second id", R"("modelUsage":{"a":{"contextWindow":5},"b":{"canonicalModel":"x-2","contextWindow":9}})",
       "x-2", std::nullopt, std::nullopt,
       R"("runtime":{"input_tokens":0,"output_tokens":0,"contextWindow":9)" + runtime_tail +
           R"(,"current":{"input_tokens":12.0,"contextWindow":9)" + current_tail},
      {"one entry is taken", R"("modelUsage":{"someone-else":{"contextWindow":11}},
        "usage":{"input_tokens":9007199254740992,"cache_read_input_tokens":4,"cache_creation_input_tokens":-1,
                 "output_tokens":9007199254740991})",
       std::nullopt, std::nullopt, std::nullopt,
       R"("runtime":{"input_tokens":4,"output_tokens":9007199254740991,"contextWindow":11)" + runtime_tail +
           R"(,"current":{"input_tokens":12.0,"contextWindow":11)" + current_tail},
      {"two others give no runtime; the preferred window",
       R"("modelUsage":{"a":{"contextWindow":5},"b":{"contextWindow":6}})", std::nullopt, 300, 400,
       R"("current":{"input_tokens":12.0,"contextWindow":300)" + current_tail},
      {"a zero window; the fallback", R"("modelUsage":{"claude-x-1":{"contextWindow":0}})", std::nullopt,
       std::nullopt, 400, R"("current":{"input_tokens":12.0,"contextWindow":400)" + current_tail},
      {"no window known", R"("modelUsage":{"claude-x-1":{"contextWindow":"7"}})", std::nullopt, std::nullopt,
       std::nullopt, R"("current":{"input_tokens":12.0,"contextWindow":null)" + current_tail},
  };
  for (const ContextCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The model usage is part of the result line, while the context reply is the same in all
    // cases. Differences between the reports therefore come from the table and the caller's
    // windows.
    launch(script({kInitOk, R"({"read":"prompt"})",
                   R"({"write":{"type":"result","subtype":"success","is_error":false,)" + c.result + "}}",
                   R"({"read":"context"})",
                   R"({"reply":"context","response":{"maxTokens":1000.5,"totalTokens":12}})", R"({"hang":true})"}));
    ClaudeSessionInput in = input();
    in.second_model_id = c.second_id;
    in.preferred_window = c.preferred;
    in.fallback_window = c.fallback;
    auto outcome = run_session(std::move(in));
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(json_text(outcome->context_report), R"({"policy":{"mode":"native-auto"},)" + c.report + "}");
    run(session_->stop());
  }
}

TEST_F(ClaudeSessionTest, TheContextQueryIgnoresItsFailuresAndDiscardsLines) {
  // A rejected query, a reply without totalTokens, and a full reply that has a text line in front
  // of it. The turn succeeds in all three, as its result was already in; only the estimate may be
  // missing.
  const std::string queries[] = {
      R"({"read":"context"},{"reject":"context"},{"hang":true})",
      R"({"read":"context"},{"reply":"context","response":{"maxTokens":5}},{"hang":true})",
      R"({"read":"context"},{"write":{"type":"text","text":"late"}},
         {"reply":"context","response":{"maxTokens":5,"totalTokens":1}},{"hang":true})",
  };
  // Matched to queries by index, so the two arrays must be changed together.
  const bool current_expected[] = {false, false, true};
  for (std::size_t i = 0; i < std::size(queries); ++i) {
    SCOPED_TRACE(i);
    reads_.clear();
    launch(script({kInitOk, R"({"read":"prompt"})",
                   R"({"write":{"type":"result","subtype":"success","is_error":false}})", queries[i]}));
    auto outcome = run_session();
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(outcome->context_report.contains("current"), current_expected[i]);
    // Only the result was handed to the reader.
    ASSERT_EQ(reads_.size(), 1u);
    // The "late" text came during the query. It was taken off the stream to reach the reply behind
    // it, but not handed to the reader, so it can't change a finished answer.
    EXPECT_EQ(answer_text(), "");
    run(session_->stop());
  }
}

/// Answers "allow" to subtype "allow", fails for "fail", nothing otherwise,
/// and records every request it was given.
class RecordingHandler {
 public:
  // The returned function keeps a pointer to this object, so the recorder must outlive each call
  // the session makes to it.
  ClaudeControlHandler handler() {
    return [this](bj::object request, CancellationToken token) -> Task<std::optional<bj::value>> {
      {
        // The block releases the lock before the wait below. A mutex held across a suspension
        // would block the other handlers and could be unlocked on a different thread.
        std::lock_guard lock(mutex_);
        requests_.push_back(json_text(request));
      }
      // Parks the request until its token is cancelled, which keeps it in flight for as long as a
      // test needs. Giving no value afterwards leads to the denial text.
      if (wait_for_cancel_) {
        co_await token.wait();
        co_return std::nullopt;
      }
      const bj::value* subtype = request.if_contains("subtype");
      if (subtype && subtype->is_string() && subtype->get_string() == "allow") {
        co_return common::testing::parse(R"({"behavior":"allow"})");
      }
      if (subtype && subtype->is_string() && subtype->get_string() == "fail") throw std::runtime_error("broken");
      co_return std::nullopt;
    };
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Read by the handlers without the lock, so it has to be set before the peer is launched.
  bool wait_for_cancel_ = false;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Program requests are handled concurrently, so neither the calls nor the answers have a fixed
// order. Sorting both sides compares the contents alone and still notices duplicates.
std::vector<std::string> sorted(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(ClaudeSessionTest, TheReadingLoopHandsOutEveryLineInOrderAndKeptLinesStayWhole) {
  // A line longer than the session's line room takes room of its own,
  // which goes with the line; a reader's copy of it must not.
  const std::string pad(40'000, 'p');
  // The index is passed as text because it is written into the JSON as a bare number. The result
  // must match the serialiser's output exactly, as it is compared with what the reader saw.
  const auto delta = [](std::string_view index, std::string_view text) {
    return R"({"type":"stream_event","event":{"type":"content_block_delta","index":)" + std::string(index) +
           R"(,"delta":{"type":"text_delta","text":")" + std::string(text) + R"("}}})";
  };
  const std::string delta_a = delta("0", "a");
  const std::string delta_b = delta("1", "b");
  // Deltas alternate with lines that are kept, so a copy made early has to survive the reading of
  // later lines. The long one at index 2 is followed by three more.
  const std::vector<std::string> lines = {
      R"({"type":"keep","n":1})", delta_a, R"({"type":"keep","n":2,"pad":")" + pad + R"("})", delta_b,
      R"({"type":"stream_event","event":{"type":"message_stop"}})", R"({"type":"done"})"};
  std::vector<std::string> steps;
  for (const std::string& line : lines) steps.push_back(R"({"write":)" + line + "}");
  steps.emplace_back(R"({"hang":true})");
  std::string text = "[";
  // script() takes a fixed list of arguments, so this list, built at run time, is joined by hand
  // with the same comma rule.
  for (const std::string& step : steps) text += (text.size() > 1 ? "," : "") + step;
  launch(text + "]");

  std::vector<std::string> seen;
  std::vector<bj::value> kept;
  const std::function<bool(const bj::value&)> read = [&](const bj::value& message) {
    seen.push_back(json_text(message));
    const bj::value* event = find_member(message, "event");
    // For a stream event the inner type decides, otherwise the outer one. So both deltas are
    // passed over while message_stop is kept, although its outer type is stream_event too.
    if (member_text(event ? *event : message, "type") != "content_block_delta") {
      kept.push_back(message);  // a copy in the memory of the value handed out
    }
    // Returning true takes the line and ends the reading; false asks for the next one. The outer
    // type is used here, so a nested event can't end the loop.
    return member_text(message, "type") == "done";
  };
  // read_stream_lines works through what has already arrived and never suspends; CaughtUp means
  // that the waiting has to be done separately. The closure is a temporary, but it lives until the
  // end of this full statement and so outlasts the coroutine that run() drives.
  const bool taken = run([&]() -> Task<bool> {
    for (;;) {
      const ClaudeLinesRead got = session_->read_stream_lines(cancel_, read);
      if (got.kind != ClaudeLinesRead::Kind::CaughtUp) co_return got.kind == ClaudeLinesRead::Kind::Taken;
      if (!co_await session_->wait_for_output(cancel_)) co_return false;
    }
  }());
  ASSERT_TRUE(taken);
  EXPECT_EQ(seen, lines);
  std::vector<std::string> kept_texts;
  for (const bj::value& value : kept) kept_texts.push_back(json_text(value));
  // Indexes 1 and 3 are the two deltas; the other four must still have their full text, padding
  // included.
  EXPECT_EQ(kept_texts, (std::vector<std::string>{lines[0], lines[2], lines[4], lines[5]}));

  // A cancelled token is seen before the next line.
  CancellationToken stopped;
  stopped.cancel();
  EXPECT_EQ(session_->read_stream_lines(stopped, read).kind, ClaudeLinesRead::Kind::Cancelled);
  EXPECT_FALSE(run(session_->wait_for_output(stopped)));
}

TEST_F(ClaudeSessionTest, ALongRunOfLinesIsReadInTurnsOfAtMostTheLimit) {
  // Written at once, so the whole run is there for the first read.
  launch(script({R"({"together":[{"lines":2500,"length":10},{"write":{"type":"done"}}]})", R"({"hang":true})"}));
  // The only wait in this test. The loop below doesn't wait again: a CaughtUp would fail its
  // assertion, so the run must be there in full.
  ASSERT_TRUE(run(session_->wait_for_output(cancel_)));
  std::size_t handed = 0;
  const std::function<bool(const bj::value&)> read = [&](const bj::value& message) {
    ++handed;
    return message.is_object();
  };
  std::vector<std::size_t> turns;
  for (;;) {
    const std::size_t before = handed;
    const ClaudeLinesRead got = session_->read_stream_lines(cancel_, read);
    turns.push_back(handed - before);
    if (got.kind == ClaudeLinesRead::Kind::Taken) break;
    // Paused means that the limit was reached and reading can go on at once, unlike CaughtUp,
    // where new output is needed first.
    ASSERT_EQ(got.kind, ClaudeLinesRead::Kind::Paused);
  }
  // Two full turns and the rest make 2501. This holds while the limit lies between 834 and 1250;
  // with another limit the number of filler lines has to change as well.
  EXPECT_EQ(turns,
            (std::vector<std::size_t>{kClaudeLinesPerRead, kClaudeLinesPerRead, 2501 - 2 * kClaudeLinesPerRead}));
}

TEST_F(ClaudeSessionTest, ProgramRequestsAreAnsweredByTheHandler) {
  RecordingHandler recording;
  // Four of the six requests have a text id and are answered. The one without an id and the one
  // with the number 5 have nothing to address an answer to, so they are dropped before the handler
  // sees them. q3 has no body and reaches the handler as an empty object.
  launch(script({R"({"write":{"type":"control_request","request_id":"q1","request":{"subtype":"allow"}}})",
                 R"({"write":{"type":"control_request","request_id":"q2","request":{"subtype":"unknown"}}})",
                 R"({"write":{"type":"control_request","request_id":"q3"}})",
                 R"({"write":{"type":"control_request","request_id":"q4","request":{"subtype":"fail"}}})",
                 R"({"write":{"type":"control_request","request":{"subtype":"allow"}}})",
                 R"({"write":{"type":"control_request","request_id":5,"request":{"subtype":"allow"}}})",
                 R"({"responses":4})", R"({"write":{"type":"done"}})", R"({"hang":true})"}),
         recording.handler());
  auto item = run(session_->next_stream_message(cancel_));
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(json_text(std::get<bj::value>(*item)), R"({"type":"done"})");
  EXPECT_EQ(sorted(recording.requests()),
            sorted({R"({"subtype":"allow"})", R"({"subtype":"unknown"})", "{}", R"({"subtype":"fail"})"}));
  // Begins with the quote that closes the request id. A handler that gives no value and one that
  // throws lead to the same denial, so the text "broken" doesn't reach the program.
  const std::string denied = R"(","error":"Host denied or cancelled this operation."}})";
  EXPECT_EQ(sorted(log_lines()),
            sorted({R"({"type":"control_response","response":{"subtype":"success","request_id":"q1","response":{"behavior":"allow"}}})",
                    R"({"type":"control_response","response":{"subtype":"error","request_id":"q2)" + denied,
                    R"({"type":"control_response","response":{"subtype":"error","request_id":"q3)" + denied,
                    R"({"type":"control_response","response":{"subtype":"error","request_id":"q4)" + denied}));
  // An answer can reach the peer a little before its task is counted as finished, hence the
  // polling. The recorder is local to this test while the session lives on in the fixture, so no
  // handler may still be running at the end.
  EXPECT_TRUE(run(eventually([&] { return session_->in_flight_requests() == 0; })));
}

TEST_F(ClaudeSessionTest, AtMost256ProgramRequestsInFlightAndARepeatedIdIsDropped) {
  RecordingHandler recording;
  recording.wait_for_cancel_ = true;
  // Request 257 comes while 256 are parked, and r1 is repeated while the first r1 is still in
  // flight; both must vanish without an answer. The checkpoint follows them in the stream, so once
  // it is read they have been dealt with. The cancels then release the parked handlers.
  launch(script({R"({"requests":257,"prefix":"r"})",
                 R"({"write":{"type":"control_request","request_id":"r1","request":{"subtype":"again"}}})",
                 R"({"write":{"type":"checkpoint"}})", R"({"cancels":256,"prefix":"r"})", R"({"responses":256})",
                 R"({"write":{"type":"done"}})", R"({"hang":true})"}),
         recording.handler());
  auto checkpoint = run(session_->next_stream_message(cancel_));
  ASSERT_TRUE(checkpoint.has_value());
  EXPECT_EQ(session_->in_flight_requests(), 256u);
  auto done = run(session_->next_stream_message(cancel_));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(json_text(std::get<bj::value>(*done)), R"({"type":"done"})");

  std::vector<std::string> expected;
  // The handler must have seen n from 1 to 256. A 257 or the subtype "again" would show up as a
  // difference.
  for (int i = 1; i <= 256; ++i) expected.push_back(R"({"subtype":"can_use_tool","n":)" + std::to_string(i) + "}");
  EXPECT_EQ(sorted(recording.requests()), sorted(expected));
  const auto lines = log_lines();
  // One denial for each cancelled request. The refused r257 gets no line at all, not even an
  // error.
  ASSERT_EQ(lines.size(), 256u);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.find(R"("request_id":"r257")") != line.npos; }),
            0);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"type":"control_response","response":{"subtype":"error","request_id":"r7","error":"Host denied or cancelled this operation."}})"),
            lines.end());
  EXPECT_TRUE(run(eventually([&] { return session_->in_flight_requests() == 0; })));
}

TEST_F(ClaudeSessionTest, AtMost256EngineRequestsPendingAndClosingFailsThem) {
  launch(script({R"({"hang":true})"}));
  std::vector<common::jsonrpc::Call> replies;
  for (int i = 0; i < 256; ++i) {
    auto reply = session_->send_control_request(bj::object{{"subtype", "probe"}});
    ASSERT_TRUE(reply.has_value());
    // Held so that each one can be examined after closing; all 256 are still waiting when the next
    // request is tried.
    replies.push_back(std::move(*reply));
  }
  // The 257th is refused at once with an error and isn't added to the pending ones, so the count
  // stays at 256.
  auto refused = session_->send_control_request(bj::object{{"subtype", "probe"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Too many pending Claude Code control requests.");
  EXPECT_EQ(refused.error().kind, kProviderErrorUnterminated);
  EXPECT_EQ(session_->pending_replies(), 256u);
  ASSERT_TRUE(wait_for_log_lines(256));

  session_->close_requests();
  EXPECT_EQ(session_->pending_replies(), 0u);
  for (auto& reply : replies) {
    // Looked at without waiting: close_requests() has to have completed each call by the time it
    // returns.
    auto value = reply.try_reply();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(control_reply(std::move(*value)),
              ControlReply(std::unexpected(std::string("Claude Code stream closed."))));
  }
  run(session_->stop());
  EXPECT_EQ(session_->background_tasks(), 0u);
}

TEST_F(ClaudeSessionTest, ARequestAfterClosingTheRequestsGoesOutAndGetsItsReply) {
  launch(script({R"({"read":"late"})", R"({"reply":"late","echo":true})", R"({"hang":true})"}));
  session_->close_requests();
  // Closing fails only the requests it finds waiting.
  auto late = session_->send_control_request(bj::object{{"subtype", "late"}});
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(session_->pending_replies(), 1u);
  // Far enough away that the timer can't be what ends the wait.
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ControlWait wait = run(session_->await_control_reply(cancel_, *late, later));
  ASSERT_EQ(wait.kind, ControlWait::Kind::Reply);
  // An echoing reply carries the subtype of the request it answers, which shows that the reply
  // belongs to this very request.
  EXPECT_EQ(wait.reply, ControlReply(bj::value("late")));
  EXPECT_EQ(session_->pending_replies(), 0u);
}

TEST_F(ClaudeSessionTest, TheWaitLooksAtCancelThenReplyThenTimerThenLines) {
  launch(script({R"({"read":"a"})", R"({"read":"b"})",
                 R"({"together":[{"reply":"a","echo":true},{"reply":"b","echo":true},{"write":{"type":"x"}}]})",
                 R"({"hang":true})"}));
  // Each request is queued by a task of its own, so they may go out in
  // either order; the peer answers each with its own subtype.
  auto a = session_->send_control_request(bj::object{{"subtype", "a"}});
  auto b = session_->send_control_request(bj::object{{"subtype", "b"}});
  ASSERT_TRUE(a && b);
  // The peer must have read a and b before c is sent. Its steps name only these two, so c never
  // gets a reply and can serve for the timeout.
  ASSERT_TRUE(wait_for_log_lines(2));
  auto c = session_->send_control_request(bj::object{{"subtype", "c"}});
  ASSERT_TRUE(c);
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ControlWait first = run(session_->await_control_reply(cancel_, *a, later));
  ASSERT_EQ(first.kind, ControlWait::Kind::Reply);
  EXPECT_EQ(*first.reply, bj::value("a"));
  // The next line routes b's reply on its way to the stream line.
  auto line = run(session_->next_stream_message(cancel_));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(json_text(std::get<bj::value>(*line)), R"({"type":"x"})");

  CancellationToken stopped;
  stopped.cancel();
  // b's reply is ready, yet the cancelled token wins. The reply isn't used up by this wait, which
  // is why the next one can still fetch it.
  EXPECT_EQ(run(session_->await_control_reply(stopped, *b, later)).kind, ControlWait::Kind::Cancelled);
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  // The deadline has already passed, but the waiting reply is looked at before the timer.
  ControlWait second = run(session_->await_control_reply(cancel_, *b, past));
  ASSERT_EQ(second.kind, ControlWait::Kind::Reply);
  EXPECT_EQ(*second.reply, bj::value("b"));
  const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  EXPECT_EQ(run(session_->await_control_reply(cancel_, *c, soon)).kind, ControlWait::Kind::TimedOut);
}

TEST_F(ClaudeSessionTest, ARequestAfterTheProgramEndedLeavesNoTaskBehind) {
  launch(script({R"({"exit":0})"}));
  auto end = run(session_->next_stream_message(cancel_));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(std::get<CliEndReason>(*end), CliEndReason::Eof);
  // Sending still succeeds after the program has ended. The caller learns of the end from the
  // wait, which reports the end of the stream long before the 30 seconds are over.
  auto reply = session_->send_control_request(bj::object{{"subtype", "late"}});
  ASSERT_TRUE(reply.has_value());
  const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  ControlWait wait = run(session_->await_control_reply(cancel_, *reply, later));
  EXPECT_EQ(wait.kind, ControlWait::Kind::StreamEnd);
  EXPECT_EQ(wait.end, CliEndReason::Eof);
  // The task that sends the request has no reader left at the other end; it must finish by itself,
  // without stop() being called.
  EXPECT_TRUE(run(eventually([&] { return session_->background_tasks() == 0; })));
}

TEST_F(ClaudeSessionTest, ASessionThatGrantsNothingDeniesEveryRequest) {
  // The second request has no body at all and is denied like the first.
  launch(script({R"({"write":{"type":"control_request","request_id":"p1","request":{"subtype":"can_use_tool",
                                                                               "tool_name":"Bash"}}})",
                 R"({"write":{"type":"control_request","request_id":"p2"}})", R"({"responses":2})",
                 R"({"write":{"type":"done"}})", R"({"hang":true})"}),
         deny_unsupported_control_request);
  ASSERT_TRUE(run(session_->next_stream_message(cancel_)).has_value());
  // A denial of this kind is a successful response whose behaviour is "deny". It differs from the
  // error response that is sent when a handler gives no value.
  const std::string deny = R"(","response":{"behavior":"deny","message":"Unsupported host control request."}}})";
  EXPECT_EQ(sorted(log_lines()),
            sorted({R"({"type":"control_response","response":{"subtype":"success","request_id":"p1)" + deny,
                    R"({"type":"control_response","response":{"subtype":"success","request_id":"p2)" + deny}));
}

TEST_F(ClaudeSessionTest, AnAbandonedSessionLetsGoAtOnce) {
  // The turn's time limit drops the session in the middle of a wait: at the
  // initialise reply, and while reading.
  struct Stage {
    std::string steps;
    // How many lines the peer has logged once the stage is reached: 1 for the initialise request,
    // 2 when the prompt has followed it.
    std::size_t lines_read;
  };
  const Stage stages[] = {{script({R"({"hang":true})"}), 1},
                          {script({kInitOk, R"({"read":"prompt"})", R"({"hang":true})"}), 2}};
  for (const Stage& stage : stages) {
    SCOPED_TRACE(stage.lines_read);
    // A line left from the first stage would count towards the 2 awaited in the second, and the
    // drop would come too early.
    fs::remove(log_path());
    launch(stage.steps);
    // A token of its own, apart from cancel_. It makes the surrounding task give up the turn,
    // whereas cancel_ would let the turn end itself with a cancelled error.
    CancellationToken drop;
    auto running = run(common::async::testing::start_here(
        common::async::run_until_cancelled(drop, run_claude_session(*session_, input()))));
    ASSERT_TRUE(wait_for_log_lines(stage.lines_read));
    drop.cancel();
    EXPECT_FALSE(run(common::async::testing::finish(running)).has_value());
    // Dropping the turn must not cancel the caller's own token as a side effect. stop() is still
    // needed afterwards, because the peer hangs.
    EXPECT_FALSE(cancel_.is_cancelled());
    run(session_->stop());
  }
}

TEST_F(ClaudeSessionTest, LinkedCancellationGoesFromOuterToInnerOnly) {
  CancellationToken outer;
  CancellationToken inner;
  // Started before the cancellation, so that the link is already waiting when outer is cancelled.
  // The reason is handed on with it.
  auto linked = run(common::async::testing::start_here(link_cancellation_task(outer, inner)));
  outer.cancel("stopped");
  run(common::async::testing::finish(linked));
  EXPECT_TRUE(inner.is_cancelled());
  EXPECT_EQ(inner.reason(), "stopped");

  CancellationToken outer2;
  CancellationToken inner2;
  auto ended = run(common::async::testing::start_here(link_cancellation_task(outer2, inner2)));
  inner2.cancel();
  // The link must also end when only inner is cancelled. If it went on waiting for outer2, this
  // call would not return.
  run(common::async::testing::finish(ended));
  EXPECT_FALSE(outer2.is_cancelled());
}

TEST_F(ClaudeSessionTest, TheRealProgramConfirmsTheHookAndEndsSignedOut) {
  const fs::path program = fs::absolute(common::testing::source_file("tests/peers/node_modules/.bin/claude"));
  if (!fs::exists(program)) GTEST_SKIP() << "the Claude Code peer is not installed (scripts/setup)";
  // An empty home folder holds no stored sign-in, so the program ends signed out whatever account
  // the machine's user has.
  const fs::path home = scratch_ / "home";
  const fs::path project = scratch_ / "project";
  fs::create_directories(home);
  fs::create_directories(project);
  ASSERT_TRUE(write_new_file(scratch_ / "settings.json", R"({"autoCompactEnabled":true})").has_value());
  std::vector<std::string> arguments = claude_cli_arguments({ClaudeSessionMode::Kind::Ephemeral, ""});
  // "--settings" has to stay last here: the path added after the loop is its value.
  for (const char* argument : {"--model", "sonnet", "--permission-mode", "default", "--disallowedTools",
                               "Agent,Task,TaskOutput,TaskStop,EnterWorktree,ExitWorktree", "--settings"}) {
    arguments.emplace_back(argument);
  }
  arguments.push_back((scratch_ / "settings.json").string());
  ClaudeEnvironment environment = scrub_cli_environment(nullptr);
  environment.set.emplace_back("HOME", home.string());
  auto launched = launch_claude_cli(runtime.executor(), program.string(), project, std::move(arguments), environment,
                                    {});
  ASSERT_TRUE(launched.has_value()) << launched.error().message;
  session_ = *launched;

  ClaudeSessionInput in = input();
  // The fixture's reader is moved out and wrapped. It knows only the small test types and throws
  // on an object without "type", so the wrapper passes on nothing but the result.
  auto read = std::move(in.read_message);
  // The program's own messages come as assistant messages of "<synthetic>".
  in.read_message = [read](ClaudeStreamState& state, const bj::value& message) {
    if (member_text(message, "type") == "assistant") {
      const bj::value* body = find_member(message, "message");
      const bj::value* content = body ? find_member(*body, "content") : nullptr;
      if (body && member_text(*body, "model") == "<synthetic>" && content && content->is_array()) {
        // Text of the program's own goes to synthetic_text and not to the answer. That makes the
        // turn fail with this text, even if the result itself reports success.
        for (const bj::value& block : content->get_array()) state.synthetic_text += member_text(block, "text");
      }
      return;
    }
    if (message.is_object() && message.as_object().contains("type") && message.at("type").is_string() &&
        (message.at("type").as_string() == "result")) {
      read(state, message);
    }
  };
  auto outcome = run_session(std::move(in));
  ASSERT_FALSE(outcome.has_value());
  // The text stands there twice: first from the result, then from the synthetic message, joined by
  // a line feed as in the scripted signed out case.
  EXPECT_EQ(outcome.error().message,
            "Claude Code could not finish this request. Not logged in · Please run /login\n"
            "Not logged in · Please run /login");
  EXPECT_EQ(outcome.error().kind, kProviderErrorRequest);
  EXPECT_FALSE(outcome.error().retryable);
  // The prompt goes out only after the hook was confirmed, so this shows that the real program
  // accepted the initialise request.
  EXPECT_TRUE(prompt_sent_->load());
}

}  // namespace
}  // namespace brackmoor::providers::claude_session_test
