/*
 * Runs complete provider streams in four wire styles through the parser and checks what it gathers
 * and what it sends on. Most tests build a body from JSON events, pass it to the shared stream
 * runner and then read the returned accumulator, error and sent events. The accumulator holds the
 * state built up over a response (text, thinking, keyed tool calls, usage, stop reason), while the
 * events are what a listener would have received, so the two are checked separately. Later tests
 * cover provider errors, redaction, limits and input the parser must skip. One test calls the
 * parser directly, to see what a failure does to the events left in a chunk.
 */
#include "providers/api/stream_context.h"
#include "providers/stream/stream_parser.h"
#include "providers/stream/tests/support/stream_run.h"

#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::providers {
namespace {

using common::testing::parse;
using testing::ndjson_body;
using testing::run_stream;
using testing::sse_body;
using testing::stream_body;
using testing::StreamRun;
using testing::StreamRunOptions;

// Leaves out the keys and keeps the accumulator's order, which the tests compare as well.
std::vector<ToolCall> calls_of(const StreamAccumulator& accumulator) {
  std::vector<ToolCall> calls;
  for (const KeyedToolCall& entry : accumulator.tool_calls) calls.push_back(entry.call);
  return calls;
}

// The keys decide which pieces join into one call. Their form depends on the wire style: "index:0"
// for Chat, "block:2" for Anthropic, the call's id for Responses and Ollama.
std::vector<std::string> keys_of(const StreamAccumulator& accumulator) {
  std::vector<std::string> keys;
  for (const KeyedToolCall& entry : accumulator.tool_calls) keys.push_back(entry.key);
  return keys;
}

// Keeps missing usage apart from usage that is present but empty, which reads "{}".
std::string usage_text(const StreamAccumulator& accumulator) {
  return accumulator.usage ? common::json::to_string(*accumulator.usage) : "<none>";
}

// Every run is checked whole and in small chunks: the result must not
// depend on how the body arrived.
StreamRun run_both_ways(WireStyle style, const std::string& body, StreamRunOptions options = {}) {
  StreamRun whole = run_stream(style, body, options);
  // The options are a copy, so the chunk size changes for the second run and not for the caller.
  options.chunk_size = 3;
  const StreamRun chunked = run_stream(style, body, options);
  // Tool calls aren't among the compared fields. Ollama calls get ids made during the run, so
  // those would differ between the two runs; the tests check calls on the whole run that is
  // returned.
  EXPECT_EQ(chunked.accumulator.text, whole.accumulator.text);
  EXPECT_EQ(chunked.accumulator.thinking, whole.accumulator.thinking);
  EXPECT_EQ(chunked.error, whole.error);
  EXPECT_EQ(chunked.events, whole.events);
  return whole;
}

// Text and thinking come from delta events, but the tool call comes from the finished output item.
// The stream holds one arguments delta, which must leave no trace.
TEST(StreamParser, ResponsesStream) {
  const std::string body =
      "event: response.created\n"
      "data: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\",\"status\":\"in_progress\",\"usage\":null}}\n\n"
      "event: response.reasoning_summary_text.delta\n"
      "data: {\"type\":\"response.reasoning_summary_text.delta\",\"item_id\":\"rs_1\",\"delta\":\"Checking files\"}\n\n"
      "event: response.output_item.done\n"
      "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"reasoning\",\"id\":\"rs_1\",\"summary\":[]}}\n\n"
      "data: {\"type\":\"response.output_text.delta\",\"delta\":\"Hello\"}\n\n"
      "data: {\"type\":\"response.output_text.delta\",\"delta\":\" wörld\"}\n\n"
      "data: {\"type\":\"response.function_call_arguments.delta\",\"delta\":\"{\\\"pa\"}\n\n"
      "data: {\"type\":\"response.output_item.done\",\"item\":{\"type\":\"function_call\",\"id\":\"fc_1\","
      "\"call_id\":\"call_1\",\"name\":\"read_file\",\"arguments\":\"{\\\"path\\\":\\\"a.txt\\\"}\"}}\n\n"
      "data: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_1\",\"status\":\"completed\","
      "\"usage\":{\"input_tokens\":10,\"output_tokens\":5,\"total_tokens\":15}}}\n\n";
  const StreamRun run = run_both_ways(WireStyle::Responses, body);
  ASSERT_FALSE(run.error) << run.error->message;
  const StreamAccumulator& a = run.accumulator;
  EXPECT_EQ(a.text, "Hello wörld");
  EXPECT_EQ(a.thinking, "Checking files");
  // These are the arguments of the finished item. Had the earlier delta been added as well, the
  // text would begin with a stray {"pa.
  EXPECT_EQ(calls_of(a), (std::vector<ToolCall>{{"call_1", "read_file", R"({"path":"a.txt"})"}}));
  EXPECT_EQ(keys_of(a), std::vector<std::string>{"call_1"});
  // The finished reasoning item and the finished function call; delta events add no output items.
  EXPECT_EQ(a.output_items.size(), 2U);
  EXPECT_EQ(a.response_id, "resp_1");
  EXPECT_EQ(a.stop_reason, "completed");
  EXPECT_TRUE(a.completed);
  EXPECT_EQ(usage_text(a), R"({"input_tokens":10,"output_tokens":5,"total_tokens":15})");
  // The null usage in the first event sends nothing, so usage appears once, at the end. Output
  // items and the tool call send no event of their own.
  EXPECT_EQ(run.events, (std::vector<std::string>{
                            R"({"type":"thinking","delta":"Checking files"})",
                            R"({"type":"delta","delta":"Hello"})",
                            R"({"type":"delta","delta":" wörld"})",
                            R"({"type":"usage","usage":{"input_tokens":10,"output_tokens":5,"total_tokens":15}})",
                        }));
}

// The pieces of two tool calls alternate, and only the first piece of each carries the id and
// name; later ones are matched by their index.
TEST(StreamParser, ChatStreamWithInterleavedToolCalls) {
  const std::string body = sse_body({
                               R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
                               R"({"id":"chatcmpl-1","choices":[{"delta":{"reasoning_content":"Think"}}]})",
                               R"({"id":"chatcmpl-2","choices":[{"delta":{"reasoning":"ing","content":"Hi"}}]})",
                               R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_a","type":"function","function":{"name":"read_file","arguments":""}}]}}]})",
                               R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"list_files","arguments":"{\"pa"}}]}}]})",
                               R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"path\":"}}]}}]})",
                               R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"th\":\".\"}"}}]}}]})",
                               R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"a\"}"}}]}}]})",
                               R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})",
                               R"({"choices":[],"usage":{"prompt_tokens":12,"completion_tokens":7,"total_tokens":19}})",
                           }) +
                           "data: [DONE]\n\n";
  const StreamRun run = run_both_ways(WireStyle::Chat, body);
  ASSERT_FALSE(run.error) << run.error->message;
  const StreamAccumulator& a = run.accumulator;
  EXPECT_TRUE(run.saw_end_marker);
  EXPECT_EQ(a.text, "Hi");
  // Both member names for reasoning feed the same text: "Think" from reasoning_content and "ing"
  // from reasoning.
  EXPECT_EQ(a.thinking, "Thinking");
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"index:0", "index:1"}));
  // The pieces join per index in the order they arrive. For index 0, an empty text, {"path": and
  // "a"} give {"path":"a"}, although pieces for index 1 lie between them.
  EXPECT_EQ(calls_of(a), (std::vector<ToolCall>{{"call_a", "read_file", R"({"path":"a"})"},
                                                {"call_b", "list_files", R"({"path":"."})"}}));
  // The first id stays, although a later chunk carries chatcmpl-2.
  EXPECT_EQ(a.response_id, "chatcmpl-1");
  EXPECT_EQ(a.stop_reason, "tool_calls");
  EXPECT_TRUE(a.completed);
  EXPECT_EQ(usage_text(a), R"({"prompt_tokens":12,"completion_tokens":7,"total_tokens":19})");
  // The usage object is merged and then set by the same chunk: one event.
  EXPECT_EQ(run.events.back(),
            R"({"type":"usage","usage":{"prompt_tokens":12,"completion_tokens":7,"total_tokens":19}})");
  // Two thinking pieces, one text piece and the usage. The empty content of the first chunk and
  // the tool call pieces send nothing.
  EXPECT_EQ(run.events.size(), 4U);
}

TEST(StreamParser, ChatKeysFinishReasonsAndTheOutputLimit) {
  const StreamRun unindexed = run_stream(
      WireStyle::Chat, sse_body({R"({"choices":[{"delta":{"tool_calls":[{"id":"x","function":{"name":"a"}}]}}]})",
                                 R"({"choices":[{"delta":{"tool_calls":[{"index":null,"function":{"name":"b"}}]}}]})",
                                 R"({"choices":[{"delta":{"tool_calls":[{"index":"k","function":{"name":"c"}}]}}]})",
                                 R"({"choices":[{"delta":{},"finish_reason":3}]})"}));
  ASSERT_FALSE(unindexed.error);
  // A missing index and a null index share one key, while a text index keeps its JSON quotes and
  // so can't clash with a number.
  EXPECT_EQ(keys_of(unindexed.accumulator), (std::vector<std::string>{"index:none", R"(index:"k")"}));
  // Follows from the shared key: the names "a" and "b" arrive as pieces of one call and are
  // joined.
  EXPECT_EQ(calls_of(unindexed.accumulator)[0].name, "ab");
  // A finish reason that isn't text is kept as its JSON text and still completes the response.
  EXPECT_EQ(unindexed.accumulator.stop_reason, "3");
  EXPECT_TRUE(unindexed.accumulator.completed);

  const StreamRun length = run_stream(
      WireStyle::Chat, sse_body({R"({"choices":[{"delta":{"content":"partial"}}]})",
                                 R"({"choices":[{"delta":{},"finish_reason":"length"}],"usage":{"prompt_tokens":3}})",
                                 R"({"choices":[{"delta":{"content":"never"}}]})"}));
  // The finish reason "length" is reported as an error, although the provider sent a well-formed
  // event.
  ASSERT_TRUE(length.error);
  EXPECT_EQ(*length.error, (ModelApiError{"The model reached its output limit. Try a smaller request.", std::nullopt,
                                          ProviderErrorKind::OutputLimit}));
  // What came before the failure stays, and the content of the event after it isn't added.
  EXPECT_EQ(length.accumulator.text, "partial");
  EXPECT_EQ(length.accumulator.stop_reason, "length");
  // The merged usage stays, and reaches the sink although the event failed.
  EXPECT_EQ(usage_text(length.accumulator), R"({"prompt_tokens":3})");
  EXPECT_EQ(length.events.back(), R"({"type":"usage","usage":{"prompt_tokens":3}})");
}

// Blocks are opened by index and later deltas go to the block with that index. The stream has one
// block each of thinking, text and tool use, and also sends tool input to the text block.
TEST(StreamParser, AnthropicStream) {
  const std::string body =
      "event: message_start\n"
      "data: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"role\":\"assistant\","
      "\"usage\":{\"input_tokens\":20,\"output_tokens\":1}}}\n\n"
      "event: ping\ndata: {\"type\":\"ping\"}\n\n"
      "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"thinking\",\"thinking\":\"\",\"signature\":\"\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"thinking_delta\",\"thinking\":\"Plan\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"signature_delta\",\"signature\":\"c2ln\"}}\n\n"
      "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
      "data: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"text_delta\",\"text\":\"Reading.\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{}\"}}\n\n"
      "data: {\"type\":\"content_block_start\",\"index\":2,\"content_block\":{\"type\":\"tool_use\",\"id\":\"toolu_1\",\"name\":\"read_file\",\"input\":{}}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\"{\\\"path\\\":\"}}\n\n"
      "data: {\"type\":\"content_block_delta\",\"index\":2,\"delta\":{\"type\":\"input_json_delta\",\"partial_json\":\" \\\"a.txt\\\"}\"}}\n\n"
      "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"},\"usage\":{\"output_tokens\":30}}\n\n"
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
  const StreamRun run = run_both_ways(WireStyle::Anthropic, body);
  ASSERT_FALSE(run.error) << run.error->message;
  const StreamAccumulator& a = run.accumulator;
  EXPECT_EQ(a.text, "Reading.");
  EXPECT_EQ(a.thinking, "Plan");
  // Only the tool_use block makes a call, so its key carries block index 2 and not a count of
  // calls.
  EXPECT_EQ(keys_of(a), std::vector<std::string>{"block:2"});
  // The two pieces are joined as text, not parsed and written anew, which is why the space after
  // the colon remains. The empty input object of the opening event isn't put in front of them.
  EXPECT_EQ(calls_of(a), (std::vector<ToolCall>{{"toolu_1", "read_file", R"({"path": "a.txt"})"}}));
  EXPECT_EQ(a.response_id, "msg_1");
  EXPECT_EQ(a.stop_reason, "tool_use");
  EXPECT_TRUE(a.completed);
  // Usage is merged by member: input_tokens stays at 20 from the first event, while output_tokens
  // goes from 1 to 30.
  EXPECT_EQ(usage_text(a), R"({"input_tokens":20,"output_tokens":30})");
  ASSERT_EQ(a.content_blocks.size(), 3U);
  // The stored block starts as the opening event sent it and grows with the deltas, so the
  // signature is kept with the thinking it belongs to.
  EXPECT_EQ(common::json::to_string(a.content_blocks.at(0)), R"({"type":"thinking","thinking":"Plan","signature":"c2ln"})");
  EXPECT_EQ(common::json::to_string(a.content_blocks.at(1)), R"({"type":"text","text":"Reading."})");
  // Input for a block without a tool call waits in the pending arguments.
  EXPECT_EQ(a.pending_block_arguments, (std::map<std::uint64_t, std::string>{{1, "{}"}}));
  // The counter covers more than arguments: 4 bytes of signature, 2 of pending input, 16 of tool
  // id and name and 17 of arguments, 39 in all.
  EXPECT_EQ(a.tool_argument_bytes, std::string("c2ln").size() + 2 + std::string("toolu_1read_file").size() +
                                       std::string(R"({"path": "a.txt"})").size());
  // Usage is sent each time it changes, with the merged members, so the last event still has
  // input_tokens. Signatures and tool input send nothing.
  EXPECT_EQ(run.events, (std::vector<std::string>{
                            R"({"type":"usage","usage":{"input_tokens":20,"output_tokens":1}})",
                            R"({"type":"thinking","delta":"Plan"})",
                            R"({"type":"delta","delta":"Reading."})",
                            R"({"type":"usage","usage":{"input_tokens":20,"output_tokens":30}})",
                        }));
}

// Ollama sends whole tool calls without ids, one JSON object per line. The third line holds four
// calls: two that are identical, one with text as arguments and one with an empty function.
TEST(StreamParser, OllamaStream) {
  const std::string body = ndjson_body({
      R"({"model":"llama3","message":{"role":"assistant","content":"","thinking":"Hmm"},"done":false})",
      R"({"model":"llama3","message":{"role":"assistant","content":"Hello"},"done":false})",
      R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":"read_file","arguments":{"path":"a.txt"}}},{"function":{"name":"read_file","arguments":{"path":"a.txt"}}},{"function":{"name":"","arguments":"raw"}},{"function":{}}]},"done":false})",
      R"({"message":{"role":"assistant","content":""},"done":true,"done_reason":"stop","prompt_eval_count":26,"eval_count":9})",
  });
  const StreamRun run = run_both_ways(WireStyle::Ollama, body);
  ASSERT_FALSE(run.error) << run.error->message;
  const StreamAccumulator& a = run.accumulator;
  EXPECT_EQ(a.text, "Hello");
  EXPECT_EQ(a.thinking, "Hmm");
  const auto calls = calls_of(a);
  ASSERT_EQ(calls.size(), 4U);
  // Two equal calls must stay two. Each gets an id of its own, which also serves as its key, so
  // the second isn't joined to the first.
  EXPECT_NE(calls[0].id, calls[1].id);
  // The length of a UUID in its usual text form.
  EXPECT_EQ(calls[0].id.size(), 36U);
  EXPECT_EQ(keys_of(a)[0], calls[0].id);
  EXPECT_EQ(calls[0].name, "read_file");
  EXPECT_EQ(calls[1].arguments, R"({"path":"a.txt"})");
  // Arguments that aren't an object are kept as JSON text, so a string keeps its quotes.
  EXPECT_EQ(calls[2].arguments, R"("raw")");
  // A missing name or missing arguments become empty text; the call itself isn't dropped.
  EXPECT_EQ(calls[3].arguments, "");
  EXPECT_EQ(calls[3].name, "");
  EXPECT_TRUE(a.completed);
  EXPECT_EQ(a.stop_reason, "stop");
  // The two counts of the last line are stored under common names: prompt_eval_count as
  // input_tokens and eval_count as output_tokens.
  EXPECT_EQ(usage_text(a), R"({"input_tokens":26,"output_tokens":9})");

  // A final line without counts still sets usage, to an empty object, and without done_reason the
  // stop reason stays unset though the stream is done.
  const StreamRun bare = run_stream(WireStyle::Ollama, R"({"message":{"content":"x"},"done":true})");
  EXPECT_EQ(usage_text(bare.accumulator), "{}");
  EXPECT_EQ(bare.accumulator.stop_reason, std::nullopt);
}

// The flag affects what is sent, not what is gathered: the text still reaches the accumulator, and
// thinking and usage still go out. Null, empty and missing pieces send nothing either.
TEST(StreamParser, ForwardFlagOffWithholdsOnlyTextPieces) {
  StreamRunOptions options;
  options.forward_text = false;
  const StreamRun run = run_stream(
      WireStyle::Ollama,
      ndjson_body({R"({"message":{"content":"Hi","thinking":"Hm"}})", R"({"message":{"content":null,"thinking":""}})",
                   R"({"message":{}})", R"({"done":true,"eval_count":1})"}),
      options);
  EXPECT_EQ(run.accumulator.text, "Hi");
  EXPECT_EQ(run.events, (std::vector<std::string>{R"({"type":"thinking","delta":"Hm"})",
                                                  R"({"type":"usage","usage":{"output_tokens":1}})"}));
}

TEST(StreamParser, ProviderErrorsAndStops) {
  // The rows show the order in which a message is chosen: the text of the error member, then its
  // message, then the event's own message if its type is "error", then a fixed sentence. For
  // response.failed the nested error wins over the "no" at the top level.
  const struct {
    const char* name;
    WireStyle style;
    const char* event;
    ModelApiError expected;
  } cases[] = {
      {"error member text", WireStyle::Chat, R"({"error":"quota used up"})",
       {"quota used up", std::nullopt, ProviderErrorKind::ProviderError}},
      {"error member message", WireStyle::Chat, R"({"error":{"message":"Bad request","code":400}})",
       {"Bad request", std::nullopt, ProviderErrorKind::ProviderError}},
      {"error event without usable text", WireStyle::Anthropic, R"({"type":"error","error":{"type":"overloaded"}})",
       {"Provider stream failed.", std::nullopt, ProviderErrorKind::ProviderError}},
      {"error event's own message", WireStyle::Responses, R"({"type":"error","message":"Rate limited","code":"x"})",
       {"Rate limited", std::nullopt, ProviderErrorKind::ProviderError}},
      {"own message only for error events", WireStyle::Chat, R"({"error":true,"message":"ignored"})",
       {"Provider stream failed.", std::nullopt, ProviderErrorKind::ProviderError}},
      {"response.failed", WireStyle::Responses,
       R"({"type":"response.failed","message":"no","response":{"error":{"message":"Server overloaded"}}})",
       {"Server overloaded", std::nullopt, ProviderErrorKind::ProviderError}},
      {"response.failed without text", WireStyle::Responses, R"({"type":"response.failed","response":{}})",
       {"Provider stream failed.", std::nullopt, ProviderErrorKind::ProviderError}},
      {"falsy error member is no error", WireStyle::Ollama, R"({"error":"","message":{"content":"ok"}})",
       {"", std::nullopt, ProviderErrorKind::InvalidRequest}},
      {"incomplete with reason", WireStyle::Responses,
       R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"}}})",
       {"Response incomplete: max_output_tokens.", std::nullopt, ProviderErrorKind::OutputLimit}},
      {"incomplete without reason", WireStyle::Responses, R"({"type":"response.incomplete","response":{}})",
       {"Response incomplete: output limit.", std::nullopt, ProviderErrorKind::OutputLimit}},
      {"anthropic max_tokens", WireStyle::Anthropic, R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"}})",
       {"Claude reached the output limit. Start a smaller request.", std::nullopt, ProviderErrorKind::OutputLimit}},
      {"output item without content", WireStyle::Responses, R"({"type":"response.output_item.done","item":[]})",
       {"Local: output item without content.", std::nullopt, ProviderErrorKind::MalformedJson}},
      {"content block without content", WireStyle::Anthropic, R"({"type":"content_block_start","index":0})",
       {"Local: content block without content.", std::nullopt, ProviderErrorKind::MalformedJson}},
      {"delta for an unknown block", WireStyle::Anthropic,
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})",
       {"Local: delta for an unknown content block.", std::nullopt, ProviderErrorKind::MalformedJson}},
  };
  for (const auto& c : cases) {
    const StreamRun run = run_stream(c.style, stream_body(c.style, {c.event}));
    // An empty expected message marks a row that must not fail; its kind is a filler and isn't
    // compared.
    if (c.expected.message.empty()) {
      EXPECT_FALSE(run.error) << c.name;
      continue;
    }
    // Stops the test here if there is no error, because the next line reads it.
    ASSERT_TRUE(run.error) << c.name;
    EXPECT_EQ(*run.error, c.expected) << c.name;
  }
}

TEST(StreamParser, ProviderTextsAreRedactedAndCut) {
  StreamRunOptions options;
  options.secret = "sk-live-123";
  const StreamRun twice = run_stream(
      WireStyle::Chat, sse_body({R"({"error":{"message":"key sk-live-123 refused; sk-live-123 is revoked"}})"}), options);
  ASSERT_TRUE(twice.error);
  // Both occurrences are replaced, not just the first, and the text around them stays.
  EXPECT_EQ(twice.error->message, "key [redacted] refused; [redacted] is revoked");

  const StreamRun reason = run_stream(
      WireStyle::Responses,
      sse_body({R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"sk-live-123"}}})"}),
      options);
  // Redaction also reaches provider text that is placed inside a sentence of the parser's own.
  EXPECT_EQ(reason.error->message, "Response incomplete: [redacted].");

  // 2,500 two-byte characters: the first 2,000 stay, none is split.
  std::string long_text;
  for (int i = 0; i < 2500; ++i) long_text += "é";
  const StreamRun cut = run_stream(WireStyle::Chat, sse_body({R"({"error":")" + long_text + R"("})"}));
  // substr counts bytes: 2,000 characters of two bytes each are 4,000 of the 5,000 bytes. A cut at
  // 2,000 bytes would keep half as many characters.
  EXPECT_EQ(cut.error->message, long_text.substr(0, 4000));
}

TEST(StreamParser, LimitsOfOneResponse) {
  // Small enough for a few short events to reach each limit. All runs in this test share them, so
  // a run meant for one limit has to stay within the others.
  StreamLimits small;
  small.output_bytes = 10;
  small.tool_call_count = 2;
  small.tool_argument_bytes = 8;
  small.total_tool_argument_bytes = 30;
  small.output_item_count = 2;
  StreamRunOptions options;
  options.limits = small;

  // Text and thinking share the output bytes: 6 + 2 + 2 fit, 1 more does not.
  const StreamRun output = run_stream(
      WireStyle::Ollama,
      ndjson_body({R"({"message":{"content":"abcdef","thinking":"gh"}})", R"({"message":{"content":"ij"}})",
                   R"({"message":{"content":"k"}})"}),
      options);
  EXPECT_EQ(*output.error, limit_exceeded_error("Local", "output bytes", 10));
  // The piece that goes over is refused as a whole: "k" isn't added, and the ten bytes before it
  // remain.
  EXPECT_EQ(output.accumulator.text, "abcdefij");

  const StreamRun count = run_stream(
      WireStyle::Chat,
      sse_body({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"name":"a"}},{"index":1,"function":{"name":"b"}}]}}]})",
                R"({"choices":[{"delta":{"tool_calls":[{"index":1,"function":{"arguments":"{}"}}]}}]})",
                R"({"choices":[{"delta":{"tool_calls":[{"index":2,"function":{"name":"c"}}]}}]})"}),
      options);
  EXPECT_EQ(*count.error, (ModelApiError{"Local: provider tool call count exceeded the configured limit (2).",
                                         std::nullopt, ProviderErrorKind::LimitExceeded}));
  // The second event names index 1 again, which adds to a known call and doesn't count as a new
  // one. Only index 2 would be a third call.
  EXPECT_EQ(calls_of(count.accumulator)[1].arguments, "{}");

  const StreamRun per_call = run_stream(
      WireStyle::Chat,
      sse_body({R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"12345678"}}]}}]})",
                R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"9"}}]}}]})"}),
      options);
  // Eight bytes fill the limit exactly and are accepted; the ninth, arriving in a later event for
  // the same call, fails.
  EXPECT_EQ(*per_call.error, limit_exceeded_error("Local", "tool argument", 8));

  const StreamRun total = run_stream(
      WireStyle::Anthropic,
      sse_body({R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"n"}})",
                R"({"type":"content_block_start","index":1,"content_block":{"type":"text"}})",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"0123456789abcdef"}})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1234567"}})",
                R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"89"}})"}),
      options);
  // Pending input of a text block is held to the limit for one call as well: 7 bytes fit, 7 + 2 =
  // 9 don't. With the refused piece the total would be 27, still under 30, so it is this limit
  // that is reported.
  EXPECT_EQ(*total.error, limit_exceeded_error("Local", "tool argument", 8));
  // Id and name of the tool (2), the signature (16) and the first input piece (7); the refused two
  // bytes aren't counted. The 16-byte signature passes although one call may have only 8.
  EXPECT_EQ(total.accumulator.tool_argument_bytes, 2U + 16U + 7U);

  const StreamRun sum = run_stream(
      WireStyle::Anthropic,
      sse_body({R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"0123456789abcdef"}})",
                R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"0123456789abcdef"}})"}),
      options);
  // Signatures count towards the total alone: the first leaves it at 16, the second would make it
  // 32.
  EXPECT_EQ(*sum.error, limit_exceeded_error("Local", "total tool argument", 30));

  const StreamRun items = run_stream(
      WireStyle::Responses,
      sse_body({R"({"type":"response.output_item.done","item":{"type":"message"}})",
                R"({"type":"response.output_item.done","item":{"type":"message"}})",
                R"({"type":"response.output_item.done","item":{"type":"message"}})"}),
      options);
  EXPECT_EQ(*items.error, limit_exceeded_error("Local", "output item count", 2));
  // The third item is refused before it is stored.
  EXPECT_EQ(items.accumulator.output_items.size(), 2U);
}

// An index must be a whole number from 0 to 4095. 1.0 is refused although its value is whole, and
// so are a number given as text and null.
TEST(StreamParser, AnthropicBlockIndexes) {
  const struct {
    const char* index;
    bool accepted;
  } cases[] = {{"0", true}, {"4095", true}, {"4096", false}, {"-1", false}, {"1.5", false},
               {"1.0", false}, {"\"1\"", false}, {"null", false}};
  for (const auto& c : cases) {
    const StreamRun run = run_stream(
        WireStyle::Anthropic,
        sse_body({std::string(R"({"type":"content_block_start","index":)") + c.index +
                  R"(,"content_block":{"type":"text"}})"}));
    if (c.accepted) {
      EXPECT_FALSE(run.error) << c.index;
    } else {
      // Stops the test if nothing failed, because the next check reads the error.
      ASSERT_TRUE(run.error) << c.index;
      EXPECT_EQ(*run.error, (ModelApiError{"Local: invalid content block index.", std::nullopt,
                                           ProviderErrorKind::MalformedJson}));
    }
  }
}

TEST(StreamParser, TheFirstFailureDropsTheRestOfTheChunk) {
  // Builds the accumulator by hand and calls the parser once with four events, as if one chunk had
  // brought them all.
  StreamAccumulator accumulator = new_stream_accumulator("Local", {}, WireStyle::Chat, std::nullopt);
  std::vector<std::string> sent;
  // Records each sent event as compact JSON text; true lets text pieces through. The lambda refers
  // to the vector above, which must outlive the sink.
  const StreamEventSink sink{[&](boost::json::value event) { sent.push_back(common::json::to_string(event)); }, true};
  std::vector<StreamItem> events;
  events.emplace_back(parse(R"({"choices":[{"delta":{"content":"a"}}]})"));
  // An end marker in the middle of the chunk doesn't stop the parser: the error in the next event
  // is still reported.
  events.emplace_back(std::nullopt);
  // Carries an error and usage together. The usage is taken in and sent although the event fails.
  events.emplace_back(parse(R"({"error":"boom","usage":{"x":1}})"));
  events.emplace_back(parse(R"({"choices":[{"delta":{"content":"b"}}],"usage":{"y":2}})"));
  const auto parsed = parse_stream_events(accumulator, events, sink);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message, "boom");
  // The vector is emptied on failure too, so the events behind the failed one can't be parsed by a
  // later call.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(accumulator.text, "a");
  // Neither the text "b" nor the usage with "y" shows up, as both belong to the event after the
  // failure.
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"type":"delta","delta":"a"})", R"({"type":"usage","usage":{"x":1}})"}));
}

TEST(StreamParser, NonObjectsAndUnknownEventsAreSkipped) {
  // Each style gets the same five events: three values that aren't objects, an object of unknown
  // type, and one whose known members have the wrong type. They must neither fail the stream nor
  // send anything.
  for (const WireStyle style : {WireStyle::Responses, WireStyle::Chat, WireStyle::Anthropic, WireStyle::Ollama}) {
    const StreamRun run = run_stream(
        style,
        stream_body(style, {"[1,2]", "\"text\"", "true", R"({"type":"unknown.kind"})", R"({"choices":"x","message":5})"}));
    EXPECT_FALSE(run.error) << protocol_text(style);
    EXPECT_TRUE(run.events.empty());
  }
}

}  // namespace
}  // namespace brackmoor::providers
