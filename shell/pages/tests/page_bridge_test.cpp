#include "shell/pages/page_bridge.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>

#include "common/json/json.h"
#include "shell/pages/tests/support/node_script.h"

namespace brackmoor::shell {
namespace {

namespace bj = boost::json;

TEST(PageBridge, EventScriptsNameTheChannelAndCarryThePayloadSorted) {
  EXPECT_EQ(page_event_script("brackmoor-service-stopped", bj::parse(R"({"b":1,"a":[true,null]})")),
            "window.__BRACKMOOR_IPC__&&window.__BRACKMOOR_IPC__.emit("
            "\"brackmoor-service-stopped\",{\"a\":[true,null],\"b\":1});");
}

TEST(PageBridge, ReplyTextsCarryTheValueOrTheError) {
  EXPECT_EQ(page_reply_text(bj::parse(R"({"b":2,"a":1})")), R"({"ok":true,"value":{"a":1,"b":2}})");
  // A value given as the engine's text is carried as it stands.
  EXPECT_EQ(page_raw_reply_text(R"({"b":2,"a":1})"), R"({"ok":true,"value":{"b":2,"a":1}})");
  EXPECT_EQ(page_reply_text(bj::value(nullptr)), R"({"ok":true,"value":null})");
  EXPECT_EQ(page_reply_text(std::unexpected(std::string("No"))), R"({"error":"No"})");
}

// A long value's page text written as its line arrives, cut anywhere
// (inside an escape's byte or a character too), is the text written whole.
TEST(PageBridge, TextsWrittenInPiecesAreTheTextsWrittenWhole) {
  const std::string channel = "brackmoor:event";
  const std::string value = "{\"t\":\"q\\\"uote\u2028 caf\xc3\xa9\t\xf0\x9f\x98\x80\",\"n\":[1,null]}";
  for (std::size_t cut = 0; cut <= value.size(); ++cut) {
    SCOPED_TRACE(cut);
    PageEventTextScript script(channel);
    script.append(std::string_view(value).substr(0, cut));
    script.append(std::string_view(value).substr(cut));
    EXPECT_EQ(std::move(script).finish(), page_event_text_script(channel, value));
    PageRawReply reply;
    reply.append(std::string_view(value).substr(0, cut));
    reply.append(std::string_view(value).substr(cut));
    EXPECT_EQ(std::move(reply).finish(), page_raw_reply_text(value));
  }
}

// The bridge script and the shell's texts run together in a page-like
// global: channels and payloads with quotes, backslashes and line
// separators arrive intact, replies settle or reject the calls, and
// listeners come and go. An event given as JSON text arrives as the same
// value, and a text that is not JSON runs nothing.
TEST(PageBridge, APageHearsEventsAndSettlesCallsWithAwkwardText) {
  const std::string channel = "ch\"an\\nel\u2028'x";
  const std::string awkward = "q\"uote\\back\u2028sep\u2029</script>\n";
  bj::object payload{{"text", awkward}, {"list", bj::array{1, "\\\""}}};
  const std::string event = page_event_script(channel, payload);
  const std::string text_event = page_event_text_script(channel, common::json::to_string(payload));
  const std::string hostile = page_event_text_script(channel, "1);globalThis.ran=true;(");
  const std::string ok = page_reply_text(bj::value(bj::object{{"text", awkward}}));
  const std::string raw_ok = page_raw_reply_text(common::json::to_string(bj::object{{"text", awkward}}));
  const std::string failed = page_reply_text(std::unexpected(awkward));

  // The failing listener's report is not wanted in the test's output.
  std::string program = "globalThis.window = globalThis;\nconsole.error = () => {};\n";
  program += "const sent = [];\nconst replies = [" + testing::js_string(ok) + ", " + testing::js_string(failed) + ", " +
             testing::js_string(raw_ok) + "];\n";
  program += "window.webkit = {messageHandlers: {brackmoor: {postMessage: (m) => {"
             " sent.push(m); return Promise.resolve(replies.shift()); }}}};\n";
  const std::string bridge = testing::js_string(page_bridge_script());
  // A second run of the script (a frame reloading it) keeps the first bridge.
  program += "(0, eval)(" + bridge + ");\nconst first = window.__BRACKMOOR_IPC__;\n(0, eval)(" + bridge + ");\n";
  program += "const ipc = window.__BRACKMOOR_IPC__;\nconst heard = [];\n";
  program += "ipc.listen(" + testing::js_string(channel) + ", () => { throw new Error('one listener fails'); });\n";
  program += "const stop = ipc.listen(" + testing::js_string(channel) + ", (p) => heard.push(p));\n";
  program += "ipc.listen('other', (p) => heard.push('wrong channel'));\n";
  program += "(0, eval)(" + testing::js_string(event) + ");\n(0, eval)(" + testing::js_string(text_event) + ");\n";
  program += "let refused = false;\ntry { (0, eval)(" + testing::js_string(hostile) + "); } catch (e) { refused = e instanceof SyntaxError; }\n";
  program += "stop();\n(0, eval)(" + testing::js_string(event) + ");\n(0, eval)(" + testing::js_string(text_event) + ");\n";
  program += "const awkward = " + testing::js_string(awkward) + ";\n";
  program += "(async () => {\n"
             "  const value = await ipc.invoke('ping', {a: 1});\n"
             "  const error = await ipc.invoke('pong').then(() => 'settled', (e) => e instanceof Error && e.message);\n"
             "  const raw = await ipc.invoke('raw');\n"
             "  console.log(JSON.stringify({same: first === ipc, heard: heard.length, text: heard[0].text === awkward,\n"
             "    list: heard[0].list, sent, value: value.text === awkward, error: error === awkward,\n"
             "    alike: heard[1].text === awkward && JSON.stringify(heard[1].list) === JSON.stringify(heard[0].list), refused, ran: globalThis.ran === true,\n"
             "    raw: raw.text === awkward}));\n"
             "})();\n";
  EXPECT_EQ(testing::run_node(program),
            R"({"same":true,"heard":2,"text":true,"list":[1,"\\\""],)"
            R"("sent":[{"name":"ping","args":{"a":1}},{"name":"pong","args":null},{"name":"raw","args":null}],)"
            R"("value":true,"error":true,)"
            R"("alike":true,"refused":true,"ran":false,"raw":true})"
            "\n");
}

}  // namespace
}  // namespace brackmoor::shell
