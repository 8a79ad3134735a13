#include "app-core/context/conversation_selection.h"

#include "app-core/context/tests/support/context_test.h"
#include "common/json/json.h"
#include "common/testing/json_text.h"
#include "common/text/text.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace brackmoor::core {
namespace {

namespace cj = common::json;
using common::testing::parse;
using testing::repeated;

// A selection's outcome as text: the kept messages and the report entries.
struct Selected {
  bool failed = false;
  std::string kept;
  std::string tools;
  std::string chat;
  std::size_t omitted = 0;
  std::uint64_t tokens = 0;
};

// The selection as its rules read, measuring the JSON text of every
// candidate list anew: the figure the arithmetic of the real one must match.
namespace reference {

std::uint64_t tokens(const bj::value& value) { return (cj::to_string(value).size() + 2) / 3; }
std::uint64_t list_tokens(const bj::array& list) { return tokens(bj::value(list)); }
bool has_role(const bj::value& message, std::string_view role) {
  const bj::object* object = message.if_object();
  const bj::value* value = object ? object->if_contains("role") : nullptr;
  return value && value->is_string() && value->get_string() == role;
}

bool tool_round_fits(std::uint64_t tools_budget, std::int64_t messages_budget, const bj::array& list) {
  std::uint64_t tool_tokens = 0;
  for (const bj::value& message : list)
    if (has_role(message, "tool")) tool_tokens += tokens(message);
  if (tool_tokens > tools_budget) return false;
  return static_cast<std::int64_t>(list_tokens(list)) <= messages_budget;
}

std::vector<std::size_t> cut_positions(std::string_view text) {
  std::vector<std::size_t> positions{0};
  std::size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    if (!first) positions.push_back(at);
    first = false;
    at += std::max<std::size_t>(1, common::text::utf8_sequence_length(text.substr(at)));
  }
  positions.push_back(text.size());
  return positions;
}

Selected select(const bj::array& input, std::int64_t messages_budget, std::uint64_t tools_budget) {
  const std::string marker(kToolClipMarker);
  bj::array work = input;
  std::vector<std::optional<bj::value>> stored(work.size());
  std::size_t tool_messages = 0;
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (!has_role(work[i], "tool")) continue;
    ++tool_messages;
    const bj::value* content = work[i].get_object().if_contains("content");
    stored[i] = content ? *content : bj::value(nullptr);
    bj::value copy = work[i];
    copy.get_object()["content"] = marker;
    if (tokens(copy) < tokens(work[i])) work[i] = copy;
  }
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (groups.empty() || has_role(work[i], "user")) groups.emplace_back();
    groups.back().push_back(i);
  }
  std::vector<std::size_t> selected;
  for (std::size_t g = groups.size(); g-- > 0;) {
    std::vector<std::size_t> candidate = groups[g];
    candidate.insert(candidate.end(), selected.begin(), selected.end());
    bj::array messages;
    std::uint64_t tool_tokens = 0;
    for (std::size_t i : candidate) {
      messages.push_back(work[i]);
      if (has_role(work[i], "tool")) tool_tokens += tokens(work[i]);
    }
    if (static_cast<std::int64_t>(list_tokens(messages)) > messages_budget || tool_tokens > tools_budget) {
      if (g + 1 == groups.size()) {
        Selected refused;
        refused.failed = true;
        return refused;
      }
      break;
    }
    selected = candidate;
  }
  bj::array kept;
  for (std::size_t i : selected) kept.push_back(work[i]);
  bool changed = false;
  std::uint64_t tools_used = 0;
  std::size_t kept_tools = 0;
  for (std::size_t k = kept.size(); k-- > 0;) {
    const std::size_t i = selected[k];
    if (!has_role(work[i], "tool")) continue;
    bj::object& message = kept[k].get_object();
    message["content"] = *stored[i];
    if (tool_round_fits(tools_budget, messages_budget, kept)) continue;
    const std::string text = stored[i]->is_string() ? std::string(stored[i]->get_string()) : cj::to_string(*stored[i]);
    const std::vector<std::size_t> positions = cut_positions(text);
    const auto clipped = [&](std::size_t index) {
      return index == 0 ? marker : text.substr(0, positions[index]) + "\n" + marker;
    };
    std::size_t low = 0;
    std::size_t high = positions.size() - 1;
    while (low < high) {
      const std::size_t mid = (low + high + 1) / 2;
      message["content"] = clipped(mid);
      if (tool_round_fits(tools_budget, messages_budget, kept)) {
        low = mid;
      } else {
        high = mid - 1;
      }
    }
    message["content"] = clipped(low);
  }
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const std::size_t i = selected[k];
    if (!has_role(work[i], "tool")) continue;
    ++kept_tools;
    tools_used += tokens(kept[k]);
    if (kept[k].get_object()["content"] != *stored[i]) changed = true;
  }
  const std::size_t omitted_results = tool_messages - kept_tools;
  Selected out;
  out.kept = cj::to_string(kept);
  out.tokens = list_tokens(kept);
  out.tools = cj::to_string(bj::object{{"budget", tools_budget},
                                       {"used", tools_used},
                                       {"clipped", omitted_results > 0 || changed},
                                       {"omittedResults", omitted_results}});
  const auto used = static_cast<std::int64_t>(tools_used);
  out.chat =
      cj::to_string(bj::object{{"budget", std::max<std::int64_t>(0, messages_budget - used)},
                               {"used", std::max<std::int64_t>(0, static_cast<std::int64_t>(list_tokens(kept)) - used)},
                               {"clipped", kept.size() < input.size()}});
  out.omitted = input.size() - kept.size();
  return out;
}

}  // namespace reference

Selected run_selection(const bj::array& messages, std::int64_t messages_budget, std::uint64_t tools_budget) {
  auto selection = select_conversation(mark_tool_outputs(messages), messages_budget, tools_budget);
  if (!selection) {
    EXPECT_EQ(selection.error().kind(), common::CoreErrorKind::Invalid);
    EXPECT_EQ(selection.error().display(), kCurrentTurnTooLargeText);
    Selected refused;
    refused.failed = true;
    return refused;
  }
  return Selected{.kept = cj::to_string(selection->messages),
                  .tools = cj::to_string(selection->tools),
                  .chat = cj::to_string(selection->chat),
                  .omitted = selection->omitted_messages,
                  .tokens = selection->tokens};
}

void expect_as_reference(const bj::array& messages, std::int64_t messages_budget, std::uint64_t tools_budget) {
  const Selected got = run_selection(messages, messages_budget, tools_budget);
  const Selected want = reference::select(messages, messages_budget, tools_budget);
  ASSERT_EQ(got.failed, want.failed);
  if (want.failed) return;
  EXPECT_EQ(got.kept, want.kept);
  EXPECT_EQ(got.tools, want.tools);
  EXPECT_EQ(got.chat, want.chat);
  EXPECT_EQ(got.omitted, want.omitted);
  EXPECT_EQ(got.tokens, want.tokens);
  // Every cut lies on a character boundary.
  EXPECT_TRUE(common::text::is_valid_utf8(got.kept));
}

bj::value tool_message(bj::value content) { return bj::object{{"role", "tool"}, {"content", std::move(content)}}; }
bj::value said(std::string_view role, std::string_view content) {
  return bj::object{{"role", role}, {"content", content}};
}

TEST(ConversationSelection, NamedCasesKeepWholeTurnsAndGiveToolOutputsBackNewestFirst) {
  const std::string long_ascii = repeated("0123456789", 60);
  const std::string long_wide = repeated("é😀ß", 80);
  const std::string quoted = repeated("say \"hi\"\n\t\\", 40);
  struct Case {
    const char* name;
    bj::array messages;
    std::int64_t messages_budget;
    std::uint64_t tools_budget;
    const char* expected_kept;  // nullptr: only compared with the reference
  };
  const Case cases[] = {
      {"no messages", {}, 10, 0, "[]"},
      {"negative budget without messages", {}, -5, 0, "[]"},
      {"room for all",
       {said("user", "a"), said("assistant", "b")},
       100,
       100,
       R"([{"role":"user","content":"a"},{"role":"assistant","content":"b"}])"},
      {"oldest turn dropped",
       {said("user", long_ascii), said("assistant", "x"), said("user", "now")},
       40,
       0,
       R"([{"role":"user","content":"now"}])"},
      {"messages before the first user message go first",
       {said("system", long_ascii), said("user", "a"), said("assistant", "b")},
       40,
       0,
       nullptr},
      {"an older turn that does not fit ends the walk",
       {said("user", "tiny"), said("user", long_ascii), said("user", "now")},
       60,
       0,
       R"([{"role":"user","content":"now"}])"},
      {"a short output is never marked",
       {said("user", "q"), tool_message("ok")},
       100,
       100,
       R"([{"role":"user","content":"q"},{"role":"tool","content":"ok"}])"},
      {"outputs given back whole", {said("user", "q"), tool_message(bj::string(long_ascii))}, 1000, 1000, nullptr},
      {"newest output whole, older one cut",
       {said("user", "q"), tool_message(bj::string(long_ascii)), tool_message(bj::string(long_ascii))},
       380,
       300,
       nullptr},
      {"a cut never splits a wide character",
       {said("user", "q"), tool_message(bj::string(long_wide))},
       150,
       150,
       nullptr},
      {"escapes are counted as written", {said("user", "q"), tool_message(bj::string(quoted))}, 150, 150, nullptr},
      {"no room for any output: the marker alone",
       {said("user", "q"), tool_message(bj::string(long_ascii))},
       50,
       30,
       R"([{"role":"user","content":"q"},{"role":"tool","content":"[Tool output clipped; use a targeted read to recover details.]"}])"},
      {"a structured output is cut as its JSON text",
       {said("user", "q"), tool_message(parse(R"([{"type":"text","text":")" + long_ascii + R"("}])"))},
       100,
       100,
       nullptr},
      {"a tool message without content",
       {said("user", "q"), bj::object{{"role", "tool"}}},
       30,
       30,
       R"([{"role":"user","content":"q"},{"role":"tool","content":null}])"},
      {"newest turn too large", {said("user", long_ascii)}, 50, 50, nullptr},
      {"no user message is one group", {said("assistant", long_ascii), said("tool", "x")}, 50, 50, nullptr},
      {"negative budget with a message", {said("user", "a")}, -1, 10, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_as_reference(c.messages, c.messages_budget, c.tools_budget);
    if (c.expected_kept) {
      EXPECT_EQ(run_selection(c.messages, c.messages_budget, c.tools_budget).kept, c.expected_kept);
    }
  }
}

TEST(ConversationSelection, ReportsWhatWasLeftOutAndCut) {
  // Nothing given: the empty list still counts one token.
  Selected empty = run_selection({}, 10, 5);
  EXPECT_EQ(empty.tools, R"({"budget":5,"used":0,"clipped":false,"omittedResults":0})");
  EXPECT_EQ(empty.chat, R"({"budget":10,"used":1,"clipped":false})");
  EXPECT_EQ(empty.omitted, 0u);

  // Marked during the search but all given back whole: not clipped.
  const std::string output = repeated("abcdef", 50);
  Selected whole = run_selection({said("user", "q"), tool_message(bj::string(output))}, 1000, 1000);
  EXPECT_EQ(whole.kept, R"([{"role":"user","content":"q"},{"role":"tool","content":")" + output + R"("}])");
  EXPECT_EQ(whole.tools, R"({"budget":1000,"used":110,"clipped":false,"omittedResults":0})");

  // An older turn with an output left out, the newest output cut.
  const bj::array messages = {said("user", "old"), tool_message(bj::string(output)), said("user", "new"),
                              tool_message(bj::string(output))};
  Selected cut = run_selection(messages, 80, 60);
  EXPECT_EQ(cut.omitted, 2u);
  const bj::value kept = parse(cut.kept);
  const std::string content(kept.at(1).at("content").as_string());
  EXPECT_TRUE(content.ends_with("\n" + std::string(kToolClipMarker))) << content;
  EXPECT_TRUE(output.starts_with(content.substr(0, content.size() - kToolClipMarker.size() - 1)));
  const bj::value tools = parse(cut.tools);
  EXPECT_EQ(tools.at("clipped"), true);
  EXPECT_EQ(tools.at("omittedResults"), 1);
  EXPECT_EQ(parse(cut.chat).at("clipped"), true);
}

TEST(ConversationSelection, TheNewestOutputIsGivenBackBeforeOlderOnes) {
  // Room for one whole output besides the markers: the newest takes it.
  const std::string output = repeated("x", 300);
  const bj::array messages = {said("user", "q"), tool_message(bj::string("A" + output)),
                              tool_message(bj::string("B" + output))};
  const bj::value kept = parse(run_selection(messages, 160, 160).kept);
  EXPECT_EQ(kept.at(2).at("content"), bj::value(bj::string("B" + output)));
  EXPECT_TRUE(kept.at(1).at("content").as_string().starts_with("A"));
  EXPECT_TRUE(kept.at(1).at("content").as_string().ends_with(kToolClipMarker));
  expect_as_reference(messages, 160, 160);
}

TEST(ConversationSelection, CurrentRequestTokensCountFromTheLastUserMessage) {
  const std::string long_output = repeated("y", 900);
  struct Case {
    bj::array messages;
    std::uint64_t tokens;
  };
  const Case cases[] = {
      {{}, 1},
      // [{"role":"assistant","content":"a"}] is 36 bytes.
      {{said("assistant", "a")}, 12},
      {{said("user", long_output), said("assistant", "a"), said("user", "b")}, 11},
      // Outputs count in their marked form.
      {{said("user", "b"), tool_message(bj::string(long_output))}, (2 + 29 + 1 + 28 + kToolClipMarker.size() + 2) / 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(cj::to_string(c.messages).substr(0, 60));
    EXPECT_EQ(current_request_tokens(mark_tool_outputs(c.messages)), c.tokens);
  }
}

// Varied conversations and budgets, the real selection beside the rules as
// they read: one wrong sum in the shortcuts shows here.
TEST(ConversationSelection, AgreesWithTheRulesAsWrittenOverVariedConversations) {
  std::mt19937 random(20240611);
  const std::vector<std::string> pieces = {"plain text ", "é", "😀", "\"", "\\", "\n", "\x01", "ß", "tab\t"};
  const auto text = [&](std::size_t max_pieces) {
    std::string out;
    const std::size_t count = std::uniform_int_distribution<std::size_t>(0, max_pieces)(random);
    for (std::size_t i = 0; i < count; ++i) out += pieces[random() % pieces.size()];
    return out;
  };
  const char* roles[] = {"user", "assistant", "tool", "tool", "system"};
  for (int round = 0; round < 400; ++round) {
    bj::array messages;
    const std::size_t count = random() % 9;
    for (std::size_t i = 0; i < count; ++i) {
      const char* role = roles[random() % std::size(roles)];
      bj::object message{{"role", role}};
      switch (random() % 6) {
        case 0:
          break;  // no content
        case 1:
          message["content"] = parse(R"([{"type":"text","text":")" + std::string("part ") + R"("}, 7, null])");
          break;
        default:
          message["content"] = text(120);
      }
      if (random() % 4 == 0) message["id"] = "m" + std::to_string(i);
      messages.push_back(std::move(message));
    }
    const std::int64_t messages_budget = std::uniform_int_distribution<std::int64_t>(-20, 600)(random);
    const std::uint64_t tools_budget = std::uniform_int_distribution<std::uint64_t>(0, 400)(random);
    SCOPED_TRACE(cj::to_string(messages) + " / " + std::to_string(messages_budget) + " / " +
                 std::to_string(tools_budget));
    expect_as_reference(messages, messages_budget, tools_budget);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace brackmoor::core
