#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "shell/link/app_messages.h"
#include "shell/link/bridge.h"
#include "shell/link/call_engine.h"
#include "shell/link/engine_reader.h"
#include "shell/link/stop_engine.h"

namespace brackmoor::shell {
namespace {

namespace bj = boost::json;

// A bridge whose engine input is a pipe the test reads; replies are fed
// through the reader's line handler.
struct CallLink {
  CallLink() : bridge(std::make_shared<Bridge>(nullptr)) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    engine_in.reset(fds[0]);
    bridge->engine_input.lock()->reset(fds[1]);
    // Room for every line the tests write without blocking.
    (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  }
  std::string written() const {
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = ::read(engine_in.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
  std::shared_ptr<Bridge> bridge;
  common::os::UniqueFd engine_in;
};

std::string describe(const CallReply& reply) {
  return reply ? "value " + common::json::to_string(*reply) : "error " + reply.error();
}

TEST(CallEngine, EachCallGetsItsIdAndItsOwnReply) {
  CallLink link;
  std::vector<std::string> replies(2);
  call_engine(*link.bridge, bj::object{{"type", "asset"}, {"url", "brackmoor-image://a"}},
              [&](CallReply reply) { replies[0] = describe(reply); });
  call_engine(*link.bridge, bj::object{{"type", "asset"}, {"url", "b"}},
              [&](CallReply reply) { replies[1] = describe(reply); });
  EXPECT_EQ(link.written(),
            "{\"id\":1,\"type\":\"asset\",\"url\":\"brackmoor-image://a\"}\n{\"id\":2,\"type\":\"asset\",\"url\":\"b\"}\n");
  handle_engine_line(link.bridge, R"({"type":"result","id":2,"value":{"status":404}})");
  handle_engine_line(link.bridge, R"({"type":"result","id":1,"error":"No such image."})");
  EXPECT_EQ(replies, (std::vector<std::string>{"error No such image.", "value {\"status\":404}"}));
  EXPECT_TRUE(link.bridge->pending_calls.lock()->empty());
}

TEST(CallEngine, TheLimitTheMissingEngineAndTheStopEachAnswerOnce) {
  CallLink link;
  std::vector<std::string> replies;
  auto record = [&](CallReply reply) { replies.push_back(describe(reply)); };
  for (std::size_t n = 0; n < kPendingCallLimit; ++n) call_engine(*link.bridge, bj::object{{"type", "asset"}}, record);
  EXPECT_TRUE(replies.empty());
  // The 257th is refused without a line.
  const std::size_t lines_before = [&] {
    const std::string text = link.written();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }();
  EXPECT_EQ(lines_before, kPendingCallLimit);
  call_engine(*link.bridge, bj::object{{"type", "asset"}}, record);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], "error " + std::string(kTooManyCallsText));
  EXPECT_EQ(link.written(), "");
  // A taken-over entry answers that the engine went away.
  (*link.bridge->pending_calls.lock())[1] = PendingCall{.reply = [](CallReply) {}, .raw = {}};
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1], "error " + std::string(kCallDroppedText));
  // Stopping answers every other waiting call, once; later calls find no engine.
  stop_engine(*link.bridge);
  EXPECT_EQ(replies.size(), kPendingCallLimit + 1);
  EXPECT_EQ(replies.back(), "error " + std::string(kEngineStoppedCallText));
  call_engine(*link.bridge, bj::object{{"type", "asset"}}, record);
  EXPECT_EQ(replies.back(), "error " + std::string(kNotConnectedText));
  EXPECT_TRUE(link.bridge->pending_calls.lock()->empty());
}

// A value of kRawValueMin bytes or more: an object the tree would write
// in another order, with escapes in its text.
std::string long_value() {
  return R"({"b":")" + std::string(kRawValueMin, 'x') + R"(\"q\u2028","a":[1,{"d":null,"c":true}]})";
}

TEST(CallEngine, ALongResultComesAsTheEnginesTextToACallThatTakesItAndAsATreeToOneThatDoesNot) {
  CallLink link;
  std::vector<std::string> replies;
  std::vector<std::string> texts;
  auto record = [&](CallReply reply) { replies.push_back(describe(reply)); };
  auto take_text = [&](std::string_view text) { texts.emplace_back(text); };
  call_engine(*link.bridge, bj::object{{"type", "invoke"}}, record, take_text);  // 1: takes text
  call_engine(*link.bridge, bj::object{{"type", "invoke"}}, record);             // 2: takes a tree
  call_engine(*link.bridge, bj::object{{"type", "invoke"}}, record, take_text);  // 3: takes text
  call_engine(*link.bridge, bj::object{{"type", "invoke"}}, record, take_text);  // 4: takes text
  const std::string value = long_value();
  handle_engine_line(link.bridge, R"({"type":"result","id":1,"value":)" + value + "}\n");
  handle_engine_line(link.bridge, R"({"type":"result","id":2,"value":)" + value + "}\n");
  // A long refusal, and a short value, are read as any line is.
  handle_engine_line(link.bridge, R"({"type":"result","id":3,"error":")" + std::string(kRawValueMin, 'e') + "\"}");
  handle_engine_line(link.bridge, R"({"type":"result","id":4,"value":{"b":1,"a":2}})");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], value);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], "value " + common::json::to_string(bj::parse(value)));
  EXPECT_EQ(replies[1], "error " + std::string(kRawValueMin, 'e'));
  EXPECT_EQ(replies[2], "value {\"b\":1,\"a\":2}");
  EXPECT_TRUE(link.bridge->pending_calls.lock()->empty());
  // A call that takes text is still answered once when the engine stops.
  call_engine(*link.bridge, bj::object{{"type", "invoke"}}, record, take_text);
  stop_engine(*link.bridge);
  EXPECT_EQ(replies.back(), "error " + std::string(kEngineStoppedCallText));
  EXPECT_EQ(texts.size(), 1u);
}

}  // namespace
}  // namespace brackmoor::shell
