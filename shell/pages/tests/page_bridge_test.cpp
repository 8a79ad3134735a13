#include "shell/pages/page_bridge.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <string>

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
  EXPECT_EQ(page_reply_text(bj::value(nullptr)), R"({"ok":true,"value":null})");
  EXPECT_EQ(page_reply_text(std::unexpected(std::string("No"))), R"({"error":"No"})");
}

// The bridge script and the shell's texts run together in a page-like
// global: channels and payloads with quotes, backslashes and line
// separators arrive intact, replies settle or reject the calls, and
// listeners come and go.
TEST(PageBridge, APageHearsEventsAndSettlesCallsWithAwkwardText) {
  const std::string channel = "ch\"an\\nel\u2028'x";
  const std::string awkward = "q\"uote\\back\u2028sep\u2029</script>\n";
  bj::object payload{{"text", awkward}, {"list", bj::array{1, "\\\""}}};
  const std::string event = page_event_script(channel, payload);
  const std::string ok = page_reply_text(bj::value(bj::object{{"text", awkward}}));
  const std::string failed = page_reply_text(std::unexpected(awkward));

  // The failing listener's report is not wanted in the test's output.
  std::string program = "globalThis.window = globalThis;\nconsole.error = () => {};\n";
  program += "const sent = [];\nconst replies = [" + testing::js_string(ok) + ", " + testing::js_string(failed) + "];\n";
  program += "window.webkit = {messageHandlers: {brackmoor: {postMessage: (m) => {"
             " sent.push(m); return Promise.resolve(replies.shift()); }}}};\n";
  const std::string bridge = testing::js_string(page_bridge_script());
  // A second run of the script (a frame reloading it) keeps the first bridge.
  program += "(0, eval)(" + bridge + ");\nconst first = window.__BRACKMOOR_IPC__;\n(0, eval)(" + bridge + ");\n";
  program += "const ipc = window.__BRACKMOOR_IPC__;\nconst heard = [];\n";
  program += "ipc.listen(" + testing::js_string(channel) + ", () => { throw new Error('one listener fails'); });\n";
  program += "const stop = ipc.listen(" + testing::js_string(channel) + ", (p) => heard.push(p));\n";
  program += "ipc.listen('other', (p) => heard.push('wrong channel'));\n";
  program += "(0, eval)(" + testing::js_string(event) + ");\nstop();\n(0, eval)(" + testing::js_string(event) + ");\n";
  program += "const awkward = " + testing::js_string(awkward) + ";\n";
  program += "(async () => {\n"
             "  const value = await ipc.invoke('ping', {a: 1});\n"
             "  const error = await ipc.invoke('pong').then(() => 'settled', (e) => e instanceof Error && e.message);\n"
             "  console.log(JSON.stringify({same: first === ipc, heard: heard.length, text: heard[0].text === awkward,\n"
             "    list: heard[0].list, sent, value: value.text === awkward, error: error === awkward}));\n"
             "})();\n";
  EXPECT_EQ(testing::run_node(program),
            R"({"same":true,"heard":1,"text":true,"list":[1,"\\\""],)"
            R"("sent":[{"name":"ping","args":{"a":1}},{"name":"pong","args":null}],"value":true,"error":true})"
            "\n");
}

}  // namespace
}  // namespace brackmoor::shell
