// The entries the page events leave: console calls, exceptions, dialogs and
// paused requests, each text cut at a character boundary, and the answers to
// authentication challenges.
#include "browser-controller/pages/console_log.h"
#include "browser-controller/pages/request_interception.h"

#include "common/json/json.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace brackmoor::browser {
namespace {

namespace bj = boost::json;

bj::object object(const std::string& text) { return bj::parse(text).as_object(); }

TEST(ConsoleArgumentText, TakesTheFirstRuleThatApplies) {
  struct Case {
    std::string argument;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"type":"string","value":"a"})", "a"},
      {R"({"type":"number","value":1,"description":"1"})", "1"},
      {R"({"type":"number","value":1.5,"description":"1.5"})", "1.5"},
      {R"({"type":"boolean","value":true})", "true"},
      {R"({"type":"object","value":{"k":[1,"x"]},"description":"Object"})", R"({"k":[1,"x"]})"},
      {R"({"type":"object","subtype":"null","value":null,"description":"null"})", "null"},
      {R"({"type":"object","className":"HTMLDivElement","description":"div#main"})", "div#main"},
      {R"({"type":"number","unserializableValue":"NaN"})", "NaN"},
      {R"({"type":"bigint","unserializableValue":"1n"})", "1n"},
      {R"({"type":"undefined"})", "undefined"},
      {R"({"type":"symbol"})", "symbol"},
      {R"({})", ""},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.argument);
    EXPECT_EQ(console_argument_text(object(each.argument)), each.text);
  }
}

TEST(ConsoleCallEntry, JoinsTheArgumentsAndTakesTheFirstFrame) {
  const ConsoleEntry entry = console_call_entry(object(R"({
    "type":"log",
    "args":[{"type":"string","value":"a"},{"type":"number","value":1},{"type":"boolean","value":true},{"type":"undefined"}],
    "stackTrace":{"callFrames":[{"url":"http://a.example/p","lineNumber":5,"columnNumber":8},
                                {"url":"http://a.example/q","lineNumber":9}]}})"),
                                                7);
  EXPECT_EQ(entry.level, "log");
  EXPECT_EQ(entry.message, "a 1 true undefined");
  EXPECT_EQ(entry.source, "http://a.example/p");
  EXPECT_EQ(entry.line, 6);
  EXPECT_EQ(entry.at_ms, 7u);

  const ConsoleEntry bare = console_call_entry(object(R"({"type":"warning","args":[{"type":"object","description":"Object"}]})"), 1);
  EXPECT_EQ(bare.level, "warning");
  EXPECT_EQ(bare.message, "Object");
  EXPECT_EQ(bare.source, "");
  EXPECT_FALSE(bare.line);
  const ConsoleEntry no_frames =
      console_call_entry(object(R"({"type":"info","args":[],"stackTrace":{"callFrames":[]}})"), 1);
  EXPECT_EQ(no_frames.message, "");
  EXPECT_FALSE(no_frames.line);
}

TEST(ConsoleCallEntry, StopsOnceTheMessageIsFullAndCutsAtACharacter) {
  bj::object event;
  event["type"] = "log";
  bj::array args;
  args.push_back(bj::object{{"type", "string"}, {"value", std::string(5'000, 'x')}});
  args.push_back(bj::object{{"type", "string"}, {"value", "tail"}});
  event["args"] = std::move(args);
  EXPECT_EQ(console_call_entry(event, 0).message, std::string(4'000, 'x'));

  // 3,999 bytes: one more argument fits after its space, cut to what is left.
  bj::array almost;
  almost.push_back(bj::object{{"type", "string"}, {"value", std::string(3'998, 'y')}});
  almost.push_back(bj::object{{"type", "string"}, {"value", "\xC3\xA9\xC3\xA9"}});  // "éé"
  event["args"] = std::move(almost);
  EXPECT_EQ(console_call_entry(event, 0).message, std::string(3'998, 'y') + " ");

  // Past 3,999 bytes nothing is added.
  bj::array full;
  full.push_back(bj::object{{"type", "string"}, {"value", std::string(4'000, 'z')}});
  full.push_back(bj::object{{"type", "string"}, {"value", "more"}});
  event["args"] = std::move(full);
  EXPECT_EQ(console_call_entry(event, 0).message, std::string(4'000, 'z'));
}

TEST(ExceptionEntry, PrefersTheExceptionsDescriptionOverTheText) {
  const ConsoleEntry described = exception_entry(object(R"({"timestamp":1,"exceptionDetails":{
      "exceptionId":1,"text":"Uncaught","lineNumber":6,"columnNumber":2,"url":"http://a.example/s.js",
      "exception":{"type":"object","subtype":"error","description":"Error: boom\n    at s.js:7:3"}}})"),
                                                 3);
  EXPECT_EQ(described.level, "error");
  EXPECT_EQ(described.message, "Error: boom\n    at s.js:7:3");
  EXPECT_EQ(described.source, "http://a.example/s.js");
  EXPECT_EQ(described.line, 7);
  const ConsoleEntry thrown_value = exception_entry(object(R"({"exceptionDetails":{
      "text":"Uncaught 42","lineNumber":0,"exception":{"type":"number","value":42}}})"),
                                                   3);
  EXPECT_EQ(thrown_value.message, "Uncaught 42");
  EXPECT_EQ(thrown_value.source, "");
  EXPECT_EQ(thrown_value.line, 1);
}

TEST(DialogEntry, NamesTheDialogAndHowItWasAnswered) {
  const bj::object alert = object(R"({"url":"http://a.example/d","message":"hi","type":"alert","hasBrowserHandler":false})");
  EXPECT_FALSE(dialog_is_accepted(alert));
  const ConsoleEntry entry = dialog_entry(alert, 5);
  EXPECT_EQ(entry.level, "dialog");
  EXPECT_EQ(entry.message, "alert dismissed: hi");
  EXPECT_EQ(entry.source, "http://a.example/d");
  EXPECT_FALSE(entry.line);
  for (const char* type : {"confirm", "prompt"}) {
    bj::object dialog = alert;
    dialog["type"] = type;
    EXPECT_FALSE(dialog_is_accepted(dialog));
    EXPECT_EQ(dialog_entry(dialog, 0).message, std::string(type) + " dismissed: hi");
  }
  const bj::object leave = object(R"({"url":"http://a.example/l","message":"","type":"beforeunload"})");
  EXPECT_TRUE(dialog_is_accepted(leave));
  EXPECT_EQ(dialog_entry(leave, 0).message, "beforeunload accepted: ");

  bj::object long_dialog = alert;
  long_dialog["message"] = std::string(5'000, 'm');
  long_dialog["url"] = "http://a.example/" + std::string(2'000, 'u');
  const ConsoleEntry cut = dialog_entry(long_dialog, 0);
  EXPECT_EQ(cut.message.size(), 4'000u);
  EXPECT_EQ(cut.source.size(), 1'000u);
}

TEST(RequestEntry, KeepsTheMethodAndTheAddressCutToTheirLimits) {
  bj::object event;
  event["requestId"] = "interception-1";
  event["request"] = bj::object{{"method", "OPTIONS"}, {"url", "http://a.example/" + std::string(2'983, 'p')}};
  const ConsoleEntry entry = request_entry(event, 9);
  EXPECT_EQ(entry.level, "request");
  EXPECT_EQ(entry.message, "OPTIONS");
  EXPECT_EQ(entry.source, ("http://a.example/" + std::string(2'983, 'p')).substr(0, 2'048));
  EXPECT_FALSE(entry.line);
  EXPECT_EQ(entry.at_ms, 9u);

  // The 2,048th byte inside a three-byte character: cut before it.
  const std::string prefix = "http://a.example/" + std::string(2'046 - 17, 'q');
  event["request"] = bj::object{{"method", "AVERYLONGMETHODNAME"}, {"url", prefix + "\xE2\x82\xAC" + "tail"}};
  const ConsoleEntry boundary = request_entry(event, 0);
  EXPECT_EQ(boundary.source, prefix);
  EXPECT_EQ(boundary.message, "AVERYLONGMETHODN");
}

TEST(EntryTime, CountsMillisecondsSinceTheEpochWithinBounds) {
  using namespace std::chrono;
  EXPECT_EQ(entry_time_ms(system_clock::time_point(seconds(12) + milliseconds(345) + microseconds(999))), 12'345u);
  EXPECT_EQ(entry_time_ms(system_clock::time_point(-seconds(1))), 0u);
  EXPECT_EQ(entry_time_ms(system_clock::time_point::max()),
            static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::time_point::max().time_since_epoch()).count()));
  const std::uint64_t now = entry_time_now_ms();
  EXPECT_GT(now, 1'600'000'000'000u);
}

TEST(AuthAnswer, GivesTheLoginOnlyToTheProxy) {
  struct Case {
    std::string challenge;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"requestId":"r1","authChallenge":{"source":"Proxy","origin":"http://127.0.0.1:9","scheme":"basic","realm":"p"}})",
       R"({"requestId":"r1","authChallengeResponse":{"response":"ProvideCredentials","username":"brackmoor","password":"s3cret"}})"},
      {R"({"requestId":"r2","authChallenge":{"source":"Server","origin":"http://a.example","scheme":"basic","realm":"x"}})",
       R"({"requestId":"r2","authChallengeResponse":{"response":"CancelAuth"}})"},
      {R"({"requestId":"r3","authChallenge":{"origin":"http://a.example","scheme":"basic","realm":"x"}})",
       R"({"requestId":"r3","authChallengeResponse":{"response":"CancelAuth"}})"},
      {R"({"requestId":"r4"})", R"({"requestId":"r4","authChallengeResponse":{"response":"CancelAuth"}})"},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.challenge);
    EXPECT_EQ(common::json::to_string(auth_answer(object(each.challenge), "brackmoor", "s3cret")), each.answer);
  }
}

}  // namespace
}  // namespace brackmoor::browser
