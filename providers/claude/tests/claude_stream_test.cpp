// Reading the Claude Code program's output lines: streamed text with its
// block separators, assistant messages with and without streaming, the
// program's own synthetic messages, subagent lines, tools and their results,
// reported models, usage, the result and the session id; and the real
// program's answer to an input line, read through to its usage record.
#include "providers/claude/claude_input.h"
#include "providers/claude/claude_stream.h"
#include "providers/claude/claude_usage.h"
#include "providers/claude/tests/support/stream_host.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/async/timeouts.h"
#include "common/json/json.h"
#include "common/testing/source_file.h"
#include "providers/native/cli_process.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace brackmoor::providers {
namespace {

namespace bj = boost::json;
using testing::json_of;

// Feeds output lines one at a time to the reader under test. State, host and options are fresh for
// each test, but within one test they persist, so a later line sees the block ids, tool names and
// usage that earlier lines left behind. Tests look at both outcomes of a line: the events sent to
// the host and the fields changed in the state.
class ClaudeStreamTest : public ::testing::Test {
 protected:
  // The model tests rely on this value twice: "sonnet" must not be announced as a different model,
  // and it appears as requestedModelId when another name is.
  ClaudeStreamTest() { options.model_id = "sonnet"; }

  // The reader gets a parsed JSON value, not text, so the malformed cases below are valid JSON of
  // an unexpected shape.
  void read(std::string_view line) { read_claude_stream_message(state, host, options, json_of(line)); }
  void read_all(const std::vector<std::string>& lines) {
    for (const auto& line : lines) read(line);
  }

  ClaudeStreamState state;
  // Clearing the host drops the recorded events only. What the reader remembers in the state, such
  // as tool names and commands already reported, stays.
  testing::RecordingStreamHost host;
  NativeModelOptions options;
};

// The id is pasted in without escaping, so it must not hold quotes or backslashes. The model named
// here differs from the requested one, yet the cases expect no model event from it; the model test
// uses assistant lines instead.
std::string stream_start(std::string_view id) {
  return R"({"type":"stream_event","event":{"type":"message_start","message":{"id":")" + std::string(id) +
         R"(","model":"claude-sonnet-4-5"}}})";
}
// The index argument is a whole JSON member with its trailing comma, such as "index":0, and not
// just a number. That lets a case pass an empty string to leave the member out, or give the index
// as a quoted string.
std::string stream_text_delta(std::string_view index, std::string_view text) {
  return R"({"type":"stream_event","event":{"type":"content_block_delta",)" + std::string(index) +
         R"("delta":{"type":"text_delta","text":")" + std::string(text) + R"("}}})";
}
// Content is raw JSON, normally an array of items. The line carries no model and no usage, so
// cases built with it leave both alone.
std::string assistant_line(std::string_view id, std::string_view content) {
  return R"({"type":"assistant","message":{"id":")" + std::string(id) + R"(","content":)" + std::string(content) +
         "}}";
}

// One table row: the lines to read, then the complete list of events expected in order. The answer
// is listed separately because the state gathers it apart from the events.
struct StreamCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> events;
  std::string answer;
  // Rows that leave this out still check it: the synthetic text must then be empty.
  std::string synthetic = {};
};

// GoogleTest finds this overload through the namespace of StreamCase and prints the row's name on
// failure; without it the parameter would be dumped as raw bytes.
void PrintTo(const StreamCase& c, std::ostream* out) { *out << c.name; }

class StreamCases : public ClaudeStreamTest, public ::testing::WithParamInterface<StreamCase> {};

// Events are compared as exact JSON text, so member order and escaping count too. An assistant
// message adds only what goes beyond its streamed text: "Hello" followed by "Hello world" emits "
// world", while "Goodbye world" does not continue "Hello" and emits nothing.
TEST_P(StreamCases, EventsAnswerAndSyntheticText) {
  const StreamCase& c = GetParam();
  read_all(c.lines);
  EXPECT_EQ(host.event_texts(), c.events);
  EXPECT_EQ(state.answer_text, c.answer);
  EXPECT_EQ(state.synthetic_text, c.synthetic);
}

// A block id is the message id, a colon and the index as JSON text, so a string index keeps its
// quotes. When the id changes and the answer already has text, the next delta starts with a blank
// line: "Hel" then "lo" in block 1 gives "Hel\n\nlo". Unstreamed messages use the item's position
// among all content items, so text after a tool at position 1 gets "m2:2". Row names become test
// names and must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamCases,
    ::testing::Values(
        StreamCase{
            "new_block_gets_separator",
            {stream_start("m1"), stream_text_delta(R"("index":0,)", "Hel"), stream_text_delta(R"("index":1,)", "lo")},
            {R"({"type":"delta","delta":"Hel","blockId":"m1:0"})",
             R"({"type":"delta","delta":"\n\nlo","blockId":"m1:1"})"},
            "Hel\n\nlo"},
        StreamCase{
            "same_block_runs_on",
            {stream_start("m1"), stream_text_delta(R"("index":0,)", "a"), stream_text_delta(R"("index":0,)", "b")},
            {R"({"type":"delta","delta":"a","blockId":"m1:0"})", R"({"type":"delta","delta":"b","blockId":"m1:0"})"},
            "ab"},
        StreamCase{"missing_index",
                   {stream_start("m1"), stream_text_delta("", "x")},
                   {R"({"type":"delta","delta":"x","blockId":"m1:undefined"})"},
                   "x"},
        StreamCase{
            "index_written_as_json_text",
            {stream_start("m1"), stream_text_delta(R"("index":-12,)", "a"), stream_text_delta(R"("index":"2",)", "b")},
            {R"({"type":"delta","delta":"a","blockId":"m1:-12"})",
             R"({"type":"delta","delta":"\n\nb","blockId":"m1:\"2\""})"},
            "a\n\nb"},
        StreamCase{"empty_delta_emits_nothing", {stream_start("m1"), stream_text_delta(R"("index":0,)", "")}, {}, ""},
        StreamCase{"next_message_is_a_new_block",
                   {stream_start("m1"), stream_text_delta(R"("index":0,)", "one"), stream_start("m2"),
                    stream_text_delta(R"("index":0,)", "two")},
                   {R"({"type":"delta","delta":"one","blockId":"m1:0"})",
                    R"({"type":"delta","delta":"\n\ntwo","blockId":"m2:0"})"},
                   "one\n\ntwo"},
        StreamCase{"assistant_adds_what_streaming_missed",
                   {stream_start("m1"), stream_text_delta(R"("index":0,)", "Hello"),
                    assistant_line("m1", R"([{"type":"text","text":"Hello world"}])")},
                   {R"({"type":"delta","delta":"Hello","blockId":"m1:0"})",
                    R"({"type":"delta","delta":" world","blockId":"m1:0"})"},
                   "Hello world"},
        StreamCase{"assistant_equal_to_streamed",
                   {stream_start("m1"), stream_text_delta(R"("index":0,)", "Hello"),
                    assistant_line("m1", R"([{"type":"text","text":"Hello"}])")},
                   {R"({"type":"delta","delta":"Hello","blockId":"m1:0"})"},
                   "Hello"},
        StreamCase{"assistant_not_continuing_streamed",
                   {stream_start("m1"), stream_text_delta(R"("index":0,)", "Hello"),
                    assistant_line("m1", R"([{"type":"text","text":"Goodbye world"}])")},
                   {R"({"type":"delta","delta":"Hello","blockId":"m1:0"})"},
                   "Hello"},
        StreamCase{"assistant_twice_emits_once",
                   {assistant_line("m2", R"([{"type":"text","text":"Hi"}])"),
                    assistant_line("m2", R"([{"type":"text","text":"Hi"}])")},
                   {R"({"type":"delta","delta":"Hi","blockId":"m2:0"})"},
                   "Hi"},
        StreamCase{"assistant_without_streaming_by_position",
                   {assistant_line("m2", R"([{"type":"text","text":"first"},)"
                                         R"({"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"a.txt"}},)"
                                         R"({"type":"text","text":"second"}])")},
                   {R"({"type":"delta","delta":"first","blockId":"m2:0"})",
                    R"({"type":"activity","title":"Read","detail":"{\"file_path\":\"a.txt\"}","status":"running",)"
                    R"("callId":"t1"})",
                    R"({"type":"delta","delta":"\n\nsecond","blockId":"m2:2"})"},
                   "first\n\nsecond"},
        StreamCase{"assistant_id_from_the_line_uuid",
                   {R"({"type":"assistant","uuid":"u-9","message":{"content":[{"type":"text","text":"Hi"}]}})"},
                   {R"({"type":"delta","delta":"Hi","blockId":"u-9:0"})"},
                   "Hi"},
        StreamCase{"subagent_lines_are_not_the_answer",
                   {R"({"type":"stream_event","parent_tool_use_id":"t1","session_id":"s-2","event":)"
                    R"({"type":"message_start","message":{"id":"sub"}}})",
                    R"({"type":"stream_event","parent_tool_use_id":"t1","event":{"type":"content_block_delta",)"
                    R"("index":0,"delta":{"type":"text_delta","text":"inner"}}})",
                    R"({"type":"assistant","parent_tool_use_id":"t1","message":{"id":"sub","model":"other-model",)"
                    R"("content":[{"type":"text","text":"inner"},{"type":"tool_use","id":"t9","name":"Read"}]}})"},
                   {},
                   ""},
        StreamCase{"subagent_tool_results_are_read",
                   {R"({"type":"user","parent_tool_use_id":"t1","message":{"content":[)"
                    R"({"type":"tool_result","tool_use_id":"t2","content":"inner result"}]}})"},
                   {R"({"type":"activity","title":"Native tool result","detail":"inner result","status":"completed",)"
                    R"("callId":"t2"})"},
                   ""},
        StreamCase{"synthetic_stream_is_kept_not_shown",
                   {R"({"type":"stream_event","event":{"type":"message_start","message":{"model":"<synthetic>"}}})",
                    stream_text_delta(R"("index":0,)", "Not logged in"),
                    stream_text_delta(R"("index":0,)", " · Please run /login")},
                   {},
                   "",
                   "Not logged in · Please run /login"},
        StreamCase{"synthetic_assistant_joins_its_texts",
                   {R"({"type":"assistant","message":{"id":"x","model":"<synthetic>","usage":{"input_tokens":1},)"
                    R"("content":[{"type":"text","text":"Not logged in"},{"type":"tool_use","id":"t1","name":"Bash"},)"
                    R"({"type":"text","text":"Please run /login"}]}})"},
                   {},
                   "",
                   "Not logged in\nPlease run /login"},
        StreamCase{"real_delta_empties_synthetic_text",
                   {R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"x"}]}})",
                    stream_start("m1"), stream_text_delta(R"("index":0,)", "real")},
                   {R"({"type":"delta","delta":"real","blockId":"m1:0"})"},
                   "real",
                   ""},
        StreamCase{"thinking",
                   {stream_start("m1"), R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,)"
                                        R"("delta":{"type":"thinking_delta","thinking":"hmm"}}})"},
                   {R"({"type":"thinking","delta":"hmm"})"},
                   ""},
        StreamCase{"notices",
                   {R"({"type":"system","subtype":"compact_boundary"})", R"({"type":"system","subtype":"init"})",
                    R"({"type":"tool_progress","tool_name":"Grep"})", R"({"type":"tool_progress","tool_name":""})",
                    R"({"type":"tool_progress","tool_name":"Grep","tool_use_id":"t5"})",
                    R"({"type":"rate_limit_event","parent_tool_use_id":"t1"})"},
                   {R"({"type":"activity","title":"Native context compacted",)"
                    R"("detail":"Claude Code compacted its internal session context.","status":"completed"})",
                    R"({"type":"activity","title":"Grep","detail":"Running in Claude Code","status":"running"})",
                    R"({"type":"activity","title":"Native tool","detail":"Running in Claude Code","status":"running"})",
                    R"({"type":"activity","title":"Grep","detail":"Running in Claude Code","status":"running",)"
                    R"("callId":"t5"})",
                    R"({"type":"account-limits-changed"})"},
                   ""},
        StreamCase{
            "unknown_and_malformed_lines",
            {R"([1,2])", R"("text")", R"({"type":"mystery"})", R"({"type":"stream_event"})",
             R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"odd_delta"}}})",
             R"({"type":"assistant","message":"not an object"})", R"({"type":"user","message":{"content":"hi"}})"},
            {},
            ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows one tool id through three stages: the block start gives the name, the assistant message
// gives the input, and the user line gives the result. The id t1 is all that links them.
TEST_F(ClaudeStreamTest, StreamedToolIsAnnouncedOnceAndItsShellResultReported) {
  // The block start carries no input, so the command "ls -la" can only come from the assistant
  // line. That line must therefore be read for its input even though it must not announce the tool
  // again.
  read_all({stream_start("m1"),
            R"({"type":"stream_event","event":{"type":"content_block_start","index":1,)"
            R"("content_block":{"type":"tool_use","id":"t1","name":"Bash"}}})",
            assistant_line("m1", R"([{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls -la"}}])"),
            R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1",)"
            R"("content":[{"type":"text","text":"a.txt"}]}]}})"});
  // The running activity has a general detail because the input was not known yet. On the result,
  // the command report comes before the completed activity, and the title "Bash" is looked up by
  // id, since a result line does not name its tool.
  EXPECT_EQ(
      host.event_texts(),
      (std::vector<std::string>{
          R"({"type":"activity","title":"Bash","detail":"Native Claude Code tool","status":"running","callId":"t1"})",
          R"({"type":"operational-tool","command":"ls -la","result":{"status":"completed","stdout":"a.txt"}})",
          R"({"type":"activity","title":"Bash","detail":"a.txt","status":"completed","callId":"t1"})"}));
  // The command is dropped once reported, which is what stops a second report. The tool's name is
  // kept separately, so the next result is still titled "Bash".
  EXPECT_TRUE(state.commands.empty());
  // This has to remain true after the commands are emptied, so it cannot be worked out from them.
  EXPECT_TRUE(state.tool_ran());

  // A second result for the same tool is an activity only: the command was reported.
  host.clear();
  // The content is a plain string here and an array of text items above; both forms end up as the
  // activity's detail.
  read(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"again"}]}})");
  EXPECT_EQ(host.event_texts(),
            (std::vector<std::string>{R"({"type":"activity","title":"Bash","detail":"again","status":"completed",)"
                                      R"("callId":"t1"})"}));
}

// No tool with id t3 was announced, so this also covers a result whose tool name is unknown.
TEST_F(ClaudeStreamTest, ToolResultImageIsShownBeforeItsActivity) {
  const std::string image = R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
                            std::string(testing::kPngBase64) + R"("}})";
  read(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t3","content":[)" + image +
       "]}]}}");
  // With an image and no text, the detail becomes a fixed sentence instead of staying empty. The
  // title falls back to "Native tool result", and there is no command report because none is
  // stored for t3.
  EXPECT_EQ(
      host.event_texts(),
      (std::vector<std::string>{
          R"({"type":"browser-image","image":"data:image/png;base64,)" + std::string(testing::kPngBase64) + R"("})",
          R"({"type":"activity","title":"Native tool result","detail":"Image result available.","status":"completed",)"
          R"("callId":"t3"})"}));
  // The image is also noted in the state, apart from the event sent to the host.
  EXPECT_EQ(state.shown_images.size(), 1u);
}

// The error flag need not be a boolean. It is judged as JavaScript would judge it, so null, false,
// 0 and "" mean success, while an empty array or object counts as true and means failure.
TEST_F(ClaudeStreamTest, ToolResultFailureReadsTruthiness) {
  struct Failure {
    // Raw JSON text pasted into the line, which is why the string rows carry their own escaped
    // quotes.
    const char* is_error;
    const char* status;
  };
  const Failure failures[] = {{"null", "completed"}, {"false", "completed"}, {"0", "completed"},
                              {"\"\"", "completed"}, {"true", "failed"},     {"2", "failed"},
                              {"\"yes\"", "failed"}, {"[]", "failed"},       {"{}", "failed"}};
  for (const auto& f : failures) {
    // Names the row in a failure message, since all rows run inside one test.
    SCOPED_TRACE(f.is_error);
    // Only the events are cleared. Each row reuses id p1 on the same state, so this also shows
    // that repeated results for one id are still reported.
    host.clear();
    read(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"p1","is_error":)" +
         std::string(f.is_error) + "}]}}");
    // The lines have no content at all. A failure then gets a fixed sentence as its detail, while
    // a success has an empty one.
    const std::string detail = std::string_view(f.status) == "failed" ? "Tool result failed." : "";
    EXPECT_EQ(host.event_texts(),
              (std::vector<std::string>{R"({"type":"activity","title":"Native tool result","detail":")" + detail +
                                        R"(","status":")" + f.status + R"(","callId":"p1"})"}));
  }
}

// Without a stream there is no early announcement, so the assistant message announces the tool
// itself and can show its real input. PowerShell is handled as a shell tool just as Bash is.
TEST_F(ClaudeStreamTest, PowerShellCommandFromAnUnstreamedMessageFailing) {
  read(assistant_line("m3", R"([{"type":"tool_use","id":"t7","name":"PowerShell","input":{"command":"Get-Item x"}}])"));
  // The error text is still reported under stdout; only the status tells that the command failed.
  read(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t7","is_error":true,)"
       R"("content":"no such item"}]}})");
  // The activity's detail is the whole input object as JSON, while the command report holds just
  // the command string taken from it.
  EXPECT_EQ(
      host.event_texts(),
      (std::vector<std::string>{
          R"({"type":"activity","title":"PowerShell","detail":"{\"command\":\"Get-Item x\"}","status":"running",)"
          R"("callId":"t7"})",
          R"({"type":"operational-tool","command":"Get-Item x","result":{"status":"failed","stdout":"no such item"}})",
          R"({"type":"activity","title":"PowerShell","detail":"no such item","status":"failed","callId":"t7"})"}));
}

// Calls the announcing function directly with built objects, so the control character and the
// missing members reach it without going through a text line.
TEST_F(ClaudeStreamTest, ToolInputDetailIsCleanedAndBounded) {
  bj::object item{{"type", "tool_use"}, {"id", "t1"}, {"name", "Write"}};
  // The terminal colour code at the front tests cleaning, and 9000 characters are enough to pass
  // the limit of 8000.
  item["input"] = bj::object{{"content", "\x1b[31m" + std::string(9000, 'x')}};
  announce_claude_tool_use(state, host, item);
  // Has an id but neither name nor input, and must still be announced.
  bj::object bare{{"type", "tool_use"}, {"id", "t2"}};
  announce_claude_tool_use(state, host, bare);
  const auto events = host.events();
  // Stops the test here if the count is wrong, because the lines below index both events.
  ASSERT_EQ(events.size(), 2u);
  const auto& written = std::get<native_event::Activity>(events[0]);
  // The written input escapes the control character, so only the limit applies.
  EXPECT_EQ(written.detail, R"({"content":"\u001b[31m)" + std::string(8000 - 22, 'x'));
  const auto& unnamed = std::get<native_event::Activity>(events[1]);
  EXPECT_EQ(unnamed.title, "");
  // A missing input is written as JSON null, not as an empty string.
  EXPECT_EQ(unnamed.detail, "null");
  // The id is stored even without a name; at() would throw if there were no entry.
  EXPECT_EQ(state.tool_names.at("t2"), "");
}

// Covers three reasons to stay silent: the name is one that was asked for, it was the last one
// reported, or it is not a valid model name.
TEST_F(ClaudeStreamTest, ReportedModelOnlyWhenValidNewAndNotRequested) {
  // A second name that counts as requested, next to "sonnet", so the program reporting its full
  // dated name is no news.
  options.resolved_model = "claude-sonnet-4-5-20250929";
  // The content array is empty, so the model is the one thing in the message that can cause an
  // event.
  const auto report = [this](const std::string& model) {
    bj::object message{{"id", "m"}, {"model", model}, {"content", bj::array()}};
    read_claude_stream_message(state, host, options, bj::object{{"type", "assistant"}, {"message", message}});
  };
  struct Model {
    std::string name;
    // Whether this row must produce an event, given the rows before it.
    bool resolved;
  };
  // Order matters: "claude-opus-4" is reported in the third row and must be silent in the fourth
  // because it is unchanged. A space, angle brackets and the two bytes of a UTF-8 no-break space
  // each make a name invalid. The length limit is inclusive: 300 characters pass and 301 do not.
  const Model models[] = {
      {"sonnet", false},
      {"claude-sonnet-4-5-20250929", false},
      {"claude-opus-4", true},
      {"claude-opus-4", false},
      {"claude opus", false},
      {"claude<opus>", false},
      {"claude\xc2\xa0opus", false},
      {std::string(301, 'm'), false},
      {std::string(300, 'm'), true},
  };
  for (const auto& model : models) {
    // Shortened so that the rows with 300 and 301 characters stay readable in a failure message.
    SCOPED_TRACE(model.name.substr(0, 40));
    host.clear();
    report(model.name);
    const auto events = host.event_texts("model-resolved");
    if (!model.resolved) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], R"({"type":"model-resolved","modelId":")" + model.name +
                             R"(","requestedModelId":"sonnet","reason":"Claude Code reported a different model for this response."})");
  }
  // The state keeps the last accepted name in full, which is what the next report is compared
  // with.
  EXPECT_EQ(state.last_reported_model, std::string(300, 'm'));
}

// Walks one state through a chain of messages, so each check depends on the lines before it.
// Stream deltas merge into the usage, while an assistant message replaces it.
TEST_F(ClaudeStreamTest, UsageFromStartDeltasAndAssistant) {
  read(R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1",)"
       R"("usage":{"input_tokens":3,"output_tokens":1}}}})");
  // The merge goes member by member: output_tokens changes from 1 to 9, input_tokens keeps its 3
  // from the start, and cache_read is added at the end.
  read(R"({"type":"stream_event","event":{"type":"message_delta","usage":{"output_tokens":9,"cache_read":2}}})");
  EXPECT_EQ(common::json::to_string(*state.usage), R"({"input_tokens":3,"output_tokens":9,"cache_read":2})");

  // A start without usage forgets the last message's; a delta then begins anew.
  read(stream_start("m2"));
  EXPECT_FALSE(state.usage);
  read(R"({"type":"stream_event","event":{"type":"message_delta","usage":{"output_tokens":4}}})");
  EXPECT_EQ(common::json::to_string(*state.usage), R"({"output_tokens":4})");
  // Usage that is not an object is ignored and must not wipe the figures already held.
  read(R"({"type":"stream_event","event":{"type":"message_delta","usage":"odd"}})");
  EXPECT_EQ(common::json::to_string(*state.usage), R"({"output_tokens":4})");

  // A null usage counts as absent here, so the earlier value stays.
  read(R"({"type":"assistant","message":{"id":"m2","content":[],"usage":null}})");
  EXPECT_EQ(common::json::to_string(*state.usage), R"({"output_tokens":4})");
  // This replaces the whole object: the earlier output_tokens of 4 is gone, not merged.
  read(R"({"type":"assistant","message":{"id":"m2","content":[],"usage":{"input_tokens":8}}})");
  EXPECT_EQ(common::json::to_string(*state.usage), R"({"input_tokens":8})");

  // A start whose usage is not an object is replaced before a delta merges.
  read(R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m3","usage":7}}})");
  // The number 7 stored by the start cannot take members, so the delta has to begin with an empty
  // object.
  read(R"({"type":"stream_event","event":{"type":"message_delta","usage":{"output_tokens":1}}})");
  EXPECT_EQ(common::json::to_string(*state.usage), R"({"output_tokens":1})");
}

// Block ids and streamed text are keyed by message id, so a message without a usable one needs its
// own or its text would mix with another's.
TEST_F(ClaudeStreamTest, StartWithoutIdGetsAFreshOne) {
  read(R"({"type":"stream_event","event":{"type":"message_start","message":{}}})");
  // Copied now because the next start overwrites the current id.
  const std::string first = state.current_message_id;
  // An id that is not a string is treated as missing, not turned into "5".
  read(R"({"type":"stream_event","event":{"type":"message_start","message":{"id":5}}})");
  // 36 characters is the length of a UUID written with its hyphens.
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(state.current_message_id.size(), 36u);
  EXPECT_NE(first, state.current_message_id);
  // Shows that the made-up id is used like a real one, both in the block id and as the key of the
  // streamed text.
  read(stream_text_delta(R"("index":2,)", "z"));
  EXPECT_EQ(state.last_block_id, state.current_message_id + ":2");
  EXPECT_EQ(state.streamed_text.at(state.current_message_id), "z");
}

// The session id may arrive on different kinds of line, and the newest usable one wins.
TEST_F(ClaudeStreamTest, SessionIdResultAndAnswerKept) {
  read(R"({"type":"system","subtype":"init","session_id":"s-1"})");
  // Neither an empty string nor a number may replace the id already held.
  read(R"({"type":"system","subtype":"init","session_id":""})");
  read(R"({"type":"system","subtype":"init","session_id":7})");
  EXPECT_EQ(state.session_id, "s-1");
  read(R"({"type":"result","subtype":"error_during_execution","session_id":"s-2"})");
  // A later result replaces the earlier one. It has no session id, so "s-2" from the previous line
  // must survive.
  read(R"({"type":"result","subtype":"success","total_cost_usd":0.01})");
  EXPECT_EQ(state.session_id, "s-2");
  // The result line is kept whole, so later code can still read its cost and usage.
  EXPECT_EQ(common::json::to_string(*state.result), R"({"type":"result","subtype":"success","total_cost_usd":0.01})");
  EXPECT_TRUE(host.events().empty());
  EXPECT_FALSE(state.tool_ran());
}

// A parent_tool_use_id marks a line as coming from a subagent. These stream and assistant lines
// carry an id, usage, a model and tools, each of which would change the state on a line of the
// main session. Tool results on user lines are treated differently, as the case
// subagent_tool_results_are_read shows.
TEST_F(ClaudeStreamTest, SubagentLinesChangeOnlyTheSessionId) {
  read_all({R"({"type":"stream_event","parent_tool_use_id":"t1","session_id":"s-sub","event":)"
            R"({"type":"message_start","message":{"id":"sub","usage":{"input_tokens":5}}}})",
            R"({"type":"stream_event","parent_tool_use_id":"t1","event":{"type":"content_block_start",)"
            R"("content_block":{"type":"tool_use","id":"t8","name":"Read"}}})",
            R"({"type":"assistant","parent_tool_use_id":"t1","message":{"id":"sub","model":"claude-haiku",)"
            R"("usage":{"input_tokens":5},"content":[{"type":"tool_use","id":"t9","name":"Bash",)"
            R"("input":{"command":"ls"}}]}})"});
  EXPECT_EQ(state.session_id, "s-sub");
  // If the subagent's start were taken as the current message, the main answer's next delta would
  // get the wrong block id.
  EXPECT_TRUE(state.current_message_id.empty());
  EXPECT_TRUE(state.streamed_text.empty());
  EXPECT_TRUE(state.tool_names.empty());
  // The subagent's "ls" must not be stored, or its result would be reported as a command of the
  // main session.
  EXPECT_TRUE(state.commands.empty());
  EXPECT_FALSE(state.usage);
  EXPECT_FALSE(state.last_reported_model);
  EXPECT_TRUE(host.events().empty());
}

// The answer is built in the state, so it must be complete even when nobody can receive the
// events.
TEST_F(ClaudeStreamTest, BrokenEventSinkDoesNotStopReading) {
  host.fail_on_emit();
  read_all({stream_start("m1"), stream_text_delta(R"("index":0,)", "a"), stream_text_delta(R"("index":1,)", "b")});
  EXPECT_EQ(state.answer_text, "a\n\nb");
  // Both attempts are recorded, so the second delta was still sent after the first one had failed.
  EXPECT_EQ(host.events().size(), 2u);
}

// Compares the two helpers on the same items. Skipped are an item of another type, a text member
// that is a number, and a bare string in the array.
TEST(TextItems, OnlyTextItemsWithTextStrings) {
  const bj::value items = json_of(R"([{"type":"text","text":"a"},{"type":"tool_use","text":"no"},)"
                               R"({"type":"text","text":5},"text",{"type":"text","text":""},{"type":"text","text":"b"}])");
  EXPECT_EQ(concat_text_items(items.as_array()), "ab");
  // The empty text is kept as an entry of its own here, while in the joined form it leaves no
  // trace.
  EXPECT_EQ(collect_text_items(items.as_array()), (std::vector<std::string>{"a", "", "b"}));
}

// The installed Claude Code program, offline and signed out: it takes the
// input line, answers with its own sign-in notice and a result, and its
// output read here gives no answer text, the notice as synthetic text and a
// usage record of the failed request with the program's zero cost.
class SignedOutClaudeStreamTest : public common::async::testing::AsyncTest {
 protected:
  SignedOutClaudeStreamTest() {
    // Writing to a pipe whose reader has exited raises SIGPIPE, which by default ends the whole
    // test process. Ignored, the write fails with an error the test can report. The setting holds
    // for the process, not just for this test.
    std::signal(SIGPIPE, SIG_IGN);
    // mkdtemp replaces the six X's in place, so the name must end in them and be held in a
    // writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "claude-stream-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    scratch = pattern;
    std::filesystem::create_directory(scratch / "home");
    std::filesystem::create_directory(scratch / "project");
    std::filesystem::create_directory(scratch / "tmp");
  }
  ~SignedOutClaudeStreamTest() override {
    std::error_code ignored;
    // The overload with an error code does not throw on a failed removal; an exception leaving a
    // destructor would end the process.
    std::filesystem::remove_all(scratch, ignored);
  }

  /// Writes `line`, then reads every output line into the stream state
  /// until the result; the other lines are kept in order.
  std::vector<bj::value> exchange(const bj::object& line) {
    const auto program = common::testing::source_file("tests/peers/node_modules/.bin/claude");
    // This throws because GoogleTest's fatal assertions return without a value and cannot be used
    // in a function that returns one.
    if (!std::filesystem::exists(program)) throw std::runtime_error("run npm ci in tests/peers: " + program.string());
    CliProcessOptions options;
    options.output_limit = 67'108'864;
    // Its own temporary files (sockets, caches) stay in the scratch folder too.
    options.env_set = {{"HOME", (scratch / "home").string()}, {"TMPDIR", (scratch / "tmp").string()}};
    options.working_dir = scratch / "project";
    // JSON lines are used in both directions, and --include-partial-messages asks for the
    // stream_event lines as well as whole messages.
    const CliCommand command{program.string(),
                             {"--print", "--input-format", "stream-json", "--output-format", "stream-json",
                              "--verbose", "--include-partial-messages", "--no-session-persistence",
                              "--strict-mcp-config", "--setting-sources=", "--model", "sonnet"}};
    auto started = spawn_cli_process(runtime.executor(), command, options);
    if (!started) throw std::runtime_error("spawn failed: " + started.error().message());
    std::unique_ptr<CliProcess> process = std::move(*started);
    std::vector<bj::value> lines;
    // The coroutine uses process, lines, line and the lambda object itself by reference, so it has
    // to be finished by the end of this run statement.
    run([&]() -> common::async::Task<void> {
      auto input = process->input();
      CO_ASSERT_TRUE(co_await write_json_line(input, line));
      auto& output = process->output();
      // The reader ends the loop: it stores the result when that line arrives. Every line must
      // therefore go through it before the condition is tested again.
      while (!state.result) {
        auto item = output.try_pop();
        if (!item) {
          // Output that has ended without a result would never satisfy the loop, so this fails at
          // once instead of waiting.
          CO_ASSERT_TRUE(!output.finished());
          // The time limit applies to each wait, not to the whole exchange.
          CO_ASSERT_TRUE(co_await common::async::with_timeout(output.wait_readable(),
                                                              common::async::testing::kWaitBound));
          continue;
        }
        // An output item can be something other than a JSON value; here that fails the test
        // instead of being skipped.
        const auto* message = std::get_if<bj::value>(&*item);
        CO_ASSERT_TRUE(message != nullptr);
        // Takes the model options of the fixture; the local variable named options holds the
        // process settings.
        read_claude_stream_message(state, host, options_, *message);
        lines.push_back(*message);
      }
      co_await process->stop();
    }());
    return lines;
  }

  std::filesystem::path scratch;
  ClaudeStreamState state;
  testing::RecordingStreamHost host;
  // The underscore keeps this apart from the local options in exchange.
  NativeModelOptions options_ = [] {
    NativeModelOptions options;
    options.model_id = "sonnet";
    return options;
  }();
};

TEST_F(SignedOutClaudeStreamTest, SignedOutAnswerReadsAsSyntheticNoticeAndFailedUsage) {
  ClaudeTurnRequest request;
  request.model_options = options_;
  request.runtime.provider_id = "claude-1";
  request.runtime.purpose = "chat";
  request.instructions = "Be brief.";
  request.messages = {NativeMessage{"user", "say hi", {}}};
  const auto line = build_claude_history_line(request.messages);
  ASSERT_TRUE(line);
  // The returned lines are not needed, since the checks below read what the lines left in the
  // state and the host.
  exchange(*line);

  EXPECT_TRUE(host.event_texts("delta").empty());
  EXPECT_EQ(state.answer_text, "");
  EXPECT_EQ(state.synthetic_text, "Not logged in \u00b7 Please run /login");
  ASSERT_TRUE(state.result);
  // The program calls the result a success even though it could not answer, so this member alone
  // does not tell whether a request worked.
  EXPECT_EQ(common::json::text_member(*state.result, "subtype"), "success");
  EXPECT_EQ(common::json::text_member(*state.result, "result"), "Not logged in \u00b7 Please run /login");
  // The program answered the line it was given.
  EXPECT_EQ(common::json::text_member(*state.result, "user_message_uuid"), line->at("uuid").as_string());
  ASSERT_TRUE(state.session_id);
  EXPECT_TRUE(looks_like_session_uuid(*state.session_id)) << *state.session_id;
  EXPECT_FALSE(state.tool_ran());

  // The failure is passed in by the caller, and the record below is expected to be marked as
  // failed although the result says success.
  const ProviderError failure = new_provider_error(kProviderErrorRequest, "Claude Code could not finish this request.");
  const auto record = build_claude_usage_record(request, state, "r-1", true, &failure);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->outcome, UsageOutcome::Failed);
  EXPECT_FALSE(record->estimated);
  EXPECT_TRUE(record->partial);
  EXPECT_EQ(record->provider_name, "Claude Code");
  // The record carries the usage from the result line, unchanged.
  EXPECT_EQ(record->usage, state.result->at("usage"));
  ASSERT_TRUE(record->monetary);
  // The text form tells a floating-point zero from an integer one, and shows that a zero cost is
  // recorded instead of being left out.
  EXPECT_EQ(common::json::to_string(record->monetary->at("amountUsd")), "0.0");
  EXPECT_EQ(record->monetary->at("kind"), "native-rate-estimate");
}

}  // namespace
}  // namespace brackmoor::providers
