#include "app-core/context/context_packet.h"

#include "app-core/context/conversation_selection.h"
#include "app-core/context/tests/support/context_test.h"
#include "common/json/json.h"
#include "common/testing/json_text.h"
#include "common/text/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace brackmoor::core {
namespace {

namespace cj = common::json;
using common::testing::parse;
using testing::repeated;

ContextPacketInput input_for(double window, std::uint64_t output_limit = 16384) {
  ContextPacketInput input;
  input.context_window = window;
  input.output_limit = output_limit;
  input.layer_settings =
      parse(R"({"bio":2048,"global":1024,"project":1536,"skills":4096,"history":15,"chat":55,"tools":30})");
  return input;
}

ContextPacket assembled(ContextPacketInput input) {
  auto packet = assemble_context_packet(std::move(input));
  EXPECT_TRUE(packet.has_value()) << (packet ? "" : packet.error().display());
  return packet ? std::move(*packet) : ContextPacket{};
}

void expect_refused(ContextPacketInput input, std::string_view text) {
  auto packet = assemble_context_packet(std::move(input));
  ASSERT_FALSE(packet.has_value());
  EXPECT_EQ(packet.error().kind(), common::CoreErrorKind::Invalid);
  EXPECT_EQ(packet.error().display(), text);
}

std::string layer(const ContextPacket& packet, std::string_view key) {
  return cj::to_string(packet.report.at("layers").at(key));
}

TEST(ContextPacket, BudgetsFollowTheWindowTheLimitsAndTheFixedPart) {
  struct Case {
    const char* name;
    double window;
    std::uint64_t output_limit;
    std::optional<double> input_limit;
    std::uint64_t protocol_reserve;
    std::size_t prompt_bytes;
    bool tools;
    // capacity, outputReserve, safety, fixed, protocolReserve, available
    const char* expected;
  };
  // Without tools the empty list "[]" still counts one token: fixed is 257.
  const Case cases[] = {
      {"unknown window", 0, 16384, {}, 0, 0, false, "[16000,2400,480,257,0,12863]"},
      {"negative window", -5, 16384, {}, 0, 0, false, "[16000,2400,480,257,0,12863]"},
      {"window not a number", std::nan(""), 16384, {}, 0, 0, false, "[16000,2400,480,257,0,12863]"},
      {"2,000: the minimum reserve and margin", 2000, 16384, {}, 0, 0, false, "[2000,512,256,257,0,975]"},
      {"2,000 with an output limit of 100", 2000, 100, {}, 0, 0, false, "[2000,100,256,257,0,1387]"},
      {"16,000, a protocol reserve, a prompt", 16000, 16384, {}, 1000, 301, false, "[16000,2400,480,1358,1000,11762]"},
      {"16,000 with tools", 16000, 16384, {}, 0, 0, true, "[16000,2400,480,274,0,12846]"},
      {"200,000: the output limit caps", 200000.9, 16384, {}, 0, 0, false, "[200000,16384,6000,257,0,177359]"},
      {"200,000 with a smaller input limit", 200000, 16384, 50000.7, 0, 0, false, "[200000,16384,6000,257,0,49743]"},
      {"an input limit above the window", 200000, 16384, 1e12, 0, 0, false, "[200000,16384,6000,257,0,177359]"},
      {"an input limit of 0 is ignored", 200000, 16384, 0.0, 0, 0, false, "[200000,16384,6000,257,0,177359]"},
      {"a negative input limit is ignored", 200000, 16384, -3.0, 0, 0, false, "[200000,16384,6000,257,0,177359]"},
  };
  // 54 bytes: 18 tokens.
  const bj::array two_tools = parse(R"([{"name":"read_file","parameters":{}},{"name":"grep"}])").as_array();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPacketInput input = input_for(c.window, c.output_limit);
    input.input_limit = c.input_limit;
    input.protocol_reserve = c.protocol_reserve;
    input.base_system_prompt = std::string(c.prompt_bytes, 's');
    if (c.tools) input.tool_definitions = two_tools;
    const ContextPacket packet = assembled(std::move(input));
    bj::array head;
    for (const char* key : {"capacity", "outputReserve", "safety", "fixed", "protocolReserve", "available"}) {
      head.push_back(packet.report.at(key));
    }
    EXPECT_EQ(cj::to_string(head), c.expected);
    EXPECT_EQ(bj::value(packet.output_reserve), packet.report.at("outputReserve"));
  }
}

TEST(ContextPacket, TheReportListsItsMembersAndLayersInOrder) {
  ContextPacketInput input = input_for(16000);
  input.base_system_prompt = "Base.";
  input.history_text = "\n\n";
  input.bio_text = "I am terse.";
  input.messages = parse(R"([{"role":"user","content":"hello"}])").as_array();
  const ContextPacket packet = assembled(std::move(input));
  std::vector<std::string> keys;
  for (const auto& member : packet.report) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"capacity", "outputReserve", "safety", "fixed", "protocolReserve",
                                            "available", "layers", "estimated", "total", "omittedMessages"}));
  std::vector<std::string> layers;
  for (const auto& member : packet.report.at("layers").as_object()) layers.emplace_back(member.key());
  EXPECT_EQ(layers,
            (std::vector<std::string>{"bio", "global", "project", "skills", "history", "handoff", "tools", "chat"}));
  EXPECT_EQ(packet.report.at("estimated"), true);
  EXPECT_EQ(layer(packet, "bio"), R"({"cap":2048,"budget":4,"used":4,"clipped":false})");
  EXPECT_EQ(layer(packet, "global"), R"({"cap":1024,"budget":0,"used":0,"clipped":false})");
  // Available 12,861 (the empty tool list "[]" counts one token), rest 12,857
  // after the bio: history 15 %, tools 30 %, handoff an eighth.
  EXPECT_EQ(layer(packet, "history"), R"({"budget":1928,"used":1,"clipped":false})");
  EXPECT_EQ(layer(packet, "handoff"), R"({"sets":0,"availableSets":0,"budget":1607,"used":0})");
  EXPECT_EQ(layer(packet, "tools"), R"({"budget":3857,"used":0,"clipped":false,"omittedResults":0})");
  // Usable 13,120 − 256 − 1 − the system text's 62 bytes (21 tokens); the message list is 35 bytes.
  EXPECT_EQ(layer(packet, "chat"), R"({"budget":12842,"used":12,"clipped":false})");
  EXPECT_EQ(packet.system_text, "Base.\n\n## Assistant bio\nI am terse.\n\n## Historical evidence\n\n\n");
  EXPECT_EQ(packet.report.at("total"), 21 + 1 + 12 + 256);
  EXPECT_EQ(packet.report.at("omittedMessages"), 0);
  EXPECT_EQ(cj::to_string(packet.messages), R"([{"role":"user","content":"hello"}])");
}

TEST(ContextPacket, LayersKeepWithinTheirCapsAndAQuarterOfWhatIsAvailable) {
  struct Case {
    const char* name;
    double window;
    const char* settings;
    std::string bio;
    std::string global;
    std::string skills;
    const char* bio_report;
    const char* global_report;
    const char* skills_report;
  };
  const Case cases[] = {
      // Within the quarter each budget is the wish, and a long bio is cut at its cap.
      {"cut at the cap", 16000, nullptr, std::string(9000, 'a'), std::string(900, 'g'), std::string(1800, 'k'),
       R"({"cap":2048,"budget":2048,"used":2048,"clipped":true})",
       R"({"cap":1024,"budget":300,"used":300,"clipped":false})",
       R"({"cap":4096,"budget":600,"used":600,"clipped":false})"},
      // Wishes of about twice the quarter (12,863 / 4) are about halved.
      {"shrunk together", 16000,
       R"({"bio":4000,"global":128,"project":128,"skills":4000,"history":0,"chat":80,"tools":20})",
       std::string(3216 * 3, 'a'), "", std::string(3216 * 3, 'k'),
       R"({"cap":4000,"budget":1607,"used":1607,"clipped":true})", R"({"cap":128,"budget":0,"used":0,"clipped":false})",
       R"({"cap":4000,"budget":1607,"used":1607,"clipped":true})"},
      // A non-empty layer whose budget falls below 30 disappears.
      {"too small to show", 2000, nullptr, std::string(6000, 'a'), std::string(120, 'g'), "",
       R"({"cap":2048,"budget":238,"used":238,"clipped":true})", R"({"cap":1024,"budget":4,"used":0,"clipped":true})",
       R"({"cap":4096,"budget":0,"used":0,"clipped":false})"},
      // Settings that fail their check give way to the defaults.
      {"invalid settings", 16000,
       R"({"bio":2048.0,"global":1024,"project":1536,"skills":4096,"history":15,"chat":55,"tools":30})",
       std::string(9000, 'a'), "", "", R"({"cap":2048,"budget":2048,"used":2048,"clipped":true})",
       R"({"cap":1024,"budget":0,"used":0,"clipped":false})", R"({"cap":4096,"budget":0,"used":0,"clipped":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextPacketInput input = input_for(c.window);
    if (c.settings) input.layer_settings = parse(c.settings);
    input.bio_text = c.bio;
    input.global_specifics_text = c.global;
    input.enabled_skills_text = c.skills;
    const ContextPacket packet = assembled(std::move(input));
    EXPECT_EQ(layer(packet, "bio"), c.bio_report);
    EXPECT_EQ(layer(packet, "global"), c.global_report);
    EXPECT_EQ(layer(packet, "skills"), c.skills_report);
    const bool global_shown = packet.system_text.find("## Global specifics") != std::string::npos;
    EXPECT_EQ(global_shown, parse(c.global_report).at("used") != 0);
    EXPECT_EQ(packet.system_text.find("## Project specifics"), std::string::npos);
  }
  // The bio of 9,000 bytes under cap 2,048 keeps 6,103 bytes and the marker.
  ContextPacketInput input = input_for(16000);
  input.bio_text = std::string(9000, 'a');
  const ContextPacket packet = assembled(std::move(input));
  EXPECT_EQ(packet.system_text, "\n\n## Assistant bio\n" + std::string(6103, 'a') + std::string(kLayerClipMarker));
}

TEST(ContextPacket, ClippedLayersCutOnCharacterBoundariesAndEndWithTheMarker) {
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t budget;
    std::size_t kept_bytes;  // of the text, before the marker
    std::uint64_t used;
    bool clipped;
  };
  const std::string marker(kLayerClipMarker);
  const Case cases[] = {
      {"empty", "", 0, 0, 0, false},
      {"fits", "abc", 1, 3, 1, false},
      {"over a budget below 30", "abcd", 1, 0, 0, true},
      {"cut in plain text", std::string(9000, 'a'), 2048, 6103, 2048, true},
      {"two-byte characters", repeated("é", 100), 30, 48, 30, true},
      {"the room ends on a boundary", "a" + repeated("😀", 50), 30, 49, 30, true},
      {"the room ends inside a character", "ab" + repeated("😀", 50), 30, 46, 29, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ClippedLayer clipped = clip_layer_to_budget(c.text, c.budget);
    EXPECT_EQ(clipped.used, c.used);
    EXPECT_EQ(clipped.clipped, c.clipped);
    if (c.clipped && c.kept_bytes > 0) {
      EXPECT_EQ(clipped.text, c.text.substr(0, c.kept_bytes) + marker);
    } else {
      EXPECT_EQ(clipped.text, c.text.substr(0, c.kept_bytes));
    }
    EXPECT_TRUE(common::text::is_valid_utf8(clipped.text));
  }
}

TEST(ContextPacket, RefusesWhatCannotFit) {
  // Window 2,000: usable 1,232, so the fixed part may take 720 tokens, 257
  // of them the framing and the empty tool list.
  ContextPacketInput at_limit = input_for(2000);
  at_limit.base_system_prompt = std::string(463 * 3, 'p');
  EXPECT_EQ(assembled(at_limit).report.at("available"), 512);

  ContextPacketInput below = input_for(2000);
  below.base_system_prompt = std::string(463 * 3 + 1, 'p');
  expect_refused(below, kContextTooSmallText);

  // The newest turn alone is larger than the conversation's room.
  ContextPacketInput large_turn = input_for(2000);
  large_turn.messages = bj::array{bj::object{{"role", "user"}, {"content", std::string(4000, 'q')}}};
  expect_refused(large_turn, kCurrentTurnTooLargeText);

  // A tool message without content gains "content": null when its output is
  // given back; at the very edge of the room that no longer fits even as the
  // marker, and the finished packet passes the window.
  ContextPacketInput over = input_for(2000);
  over.messages =
      bj::array{bj::object{{"role", "user"}, {"content", std::string(2879, 'x')}}, bj::object{{"role", "tool"}}};
  expect_refused(over, kContextPacketOverCapacityText);
  // With room for the null the output is given back as it was.
  over.messages[0].as_object()["content"] = std::string(2879 - 15, 'x');
  const ContextPacket fits = assembled(over);
  EXPECT_EQ(cj::to_string(fits.messages.back()), R"({"role":"tool","content":null})");
}

TEST(ContextPacket, TheConversationTakesWhatTheSystemTextLeaves) {
  // A long conversation in a 16,000 window: old turns are left out, the
  // newest tool output is given back first, and the totals add up.
  ContextPacketInput input = input_for(16000);
  input.base_system_prompt = "Base.";
  input.history_text = "Project work note.\n\nEvidence.";
  bj::array messages;
  for (int turn = 0; turn < 300; ++turn) {
    messages.push_back(bj::object{{"role", "user"}, {"content", "Request " + std::to_string(turn)}});
    messages.push_back(bj::object{{"role", "assistant"}, {"content", "Calling a tool."}});
    messages.push_back(bj::object{{"role", "tool"}, {"content", repeated("output line\n", 300)}});
  }
  input.messages = messages;
  const ContextPacket packet = assembled(std::move(input));
  const auto omitted = packet.report.at("omittedMessages").to_number<std::int64_t>();
  EXPECT_GT(omitted, 0);
  EXPECT_EQ(omitted % 3, 0);  // whole turns
  EXPECT_EQ(packet.messages.size() + static_cast<std::size_t>(omitted), messages.size());
  // The turns fill the room with their outputs marked; what is left goes to
  // the newest output first.
  const std::string newest(packet.messages.back().at("content").as_string());
  const std::string suffix = "\n" + std::string(kToolClipMarker);
  ASSERT_TRUE(newest.ends_with(suffix)) << newest;
  EXPECT_GT(newest.size(), suffix.size());
  EXPECT_TRUE(messages.back().at("content").as_string().starts_with(newest.substr(0, newest.size() - suffix.size())));
  EXPECT_EQ(packet.messages.at(packet.messages.size() - 4).at("content"), bj::value(bj::string(kToolClipMarker)));
  EXPECT_EQ(packet.messages.front().at("role"), "user");
  const std::uint64_t system_tokens = (packet.system_text.size() + 2) / 3;
  const std::uint64_t message_tokens = (cj::to_string(packet.messages).size() + 2) / 3;
  EXPECT_EQ(packet.report.at("total").to_number<std::int64_t>(),
            static_cast<std::int64_t>(system_tokens + 1 + message_tokens + 256));
  EXPECT_LE(packet.report.at("total").to_number<std::int64_t>() + 2400 + 480, 16000);
  const bj::value& tools = packet.report.at("layers").at("tools");
  EXPECT_LE(tools.at("used").to_number<std::int64_t>(), tools.at("budget").to_number<std::int64_t>());
  EXPECT_EQ(tools.at("clipped"), true);
}

}  // namespace
}  // namespace brackmoor::core
