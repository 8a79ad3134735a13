// The pure parts of a Claude Code turn: its time limit, the model value and
// the whole command line in its fixed order.
#include "providers/claude/claude_turn.h"

#include <gtest/gtest.h>

namespace brackmoor::providers {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// A requested time comes before the purpose and is kept between one second and thirty minutes.
// Zero is the exception: it means no limit and is not raised to a second. Without a request only
// "chat" is unbounded; an empty purpose gets fifteen minutes like the others.
TEST(ClaudeTurnLimitTest, ChatsRunUnboundedOtherPurposesStopAfterFifteenMinutesAndRequestsAreClamped) {
  struct Case {
    // Empty means nothing was requested, which differs from a request of zero.
    std::optional<nanoseconds> requested;
    const char* purpose;
    std::optional<nanoseconds> expected;
  };
  // 500ms is raised to 1s and 2h is cut to 1800s, while exactly 1800s stays. The row with 7 extra
  // nanoseconds shows that a value inside the range is not rounded.
  const Case cases[] = {
      {std::nullopt, "chat", std::nullopt},
      {std::nullopt, "subagent", nanoseconds(900s)},
      {std::nullopt, "", nanoseconds(900s)},
      {nanoseconds(0), "subagent", std::nullopt},
      {nanoseconds(500ms), "chat", nanoseconds(1s)},
      {nanoseconds(1), "chat", nanoseconds(1s)},
      {nanoseconds(2h), "chat", nanoseconds(1800s)},
      {nanoseconds(1800s), "chat", nanoseconds(1800s)},
      {nanoseconds(1500ms + 7ns), "chat", nanoseconds(1500ms + 7ns)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(effective_claude_time_limit(c.requested, c.purpose), c.expected) << c.purpose;
  }
}

// The name comes from resolved_model, or from model_id when that is absent or invalid. From
// wire_id only the [1m] mark is carried over, so "other" has no effect.
TEST(ClaudeTurnModelTest, TheResolvedNameIsUsedWhenValidAndTheWideWindowMarkIsCarriedOnce) {
  struct Case {
    std::optional<std::string> resolved;
    std::optional<std::string> wire;
    const char* expected;
  };
  // "has space" is not a valid name and gives way to "sonnet". The mark is added to "sonnet" but
  // not doubled on "claude-sonnet-5[1m]", and "x[1m]y" shows that a mark anywhere in the name is
  // enough to stop it being added.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "sonnet"},
      {"claude-sonnet-5", std::nullopt, "claude-sonnet-5"},
      {"has space", std::nullopt, "sonnet"},
      {std::nullopt, "sonnet[1m]", "sonnet[1m]"},
      {"claude-sonnet-5[1m]", "sonnet[1m]", "claude-sonnet-5[1m]"},
      {"x[1m]y", "[1m]", "x[1m]y"},
      {"claude-sonnet-5", "other", "claude-sonnet-5"},
  };
  for (const Case& c : cases) {
    NativeModelOptions options{.context_window = std::nullopt,
                               .model_context_window = std::nullopt,
                               .model_id = "sonnet",
                               .efforts = {},
                               .resolved_model = c.resolved,
                               .wire_id = c.wire};
    EXPECT_EQ(claude_model_argument(options), c.expected);
  }
}

// Holds a base request and base facts that each test alters a little, so a difference in the
// command line comes from that change alone.
class ClaudeTurnArgumentsTest : public ::testing::Test {
 protected:
  // Lists two efforts but chooses none and leaves the session mode at its default, so the base
  // line has no --effort.
  ClaudeTurnRequest request = [] {
    ClaudeTurnRequest r;
    r.model_options.model_id = "claude-x-1";
    r.model_options.efforts = {"low", "high"};
    r.runtime.tools_offered = true;
    r.runtime.access = NativeAccess::Workspace;
    return r;
  }();
  // Values that are handed in, not made by the function, which lets a test know the exact ids and
  // paths in advance.
  ClaudeArgumentFacts facts{.policy_args = {"--autocompact", "140000"},
                            .generated_session_id = "g",
                            .mcp_config = "/d/native-mcp-1.json",
                            .settings_path = "/t/s/settings.json"};

  static std::string joined(const std::vector<std::string>& args) {
    std::string out;
    // An empty argument is shown as two quotes, since it would otherwise vanish between two
    // spaces. This is how the value of "--tools ''" can be checked.
    for (const std::string& arg : args) out += (out.empty() ? "" : " ") + (arg.empty() ? std::string("''") : arg);
    return out;
  }
};

// The resume test depends on this ending in "stdio" to show that the session argument follows
// directly.
constexpr const char* kFixedHead =
    "--print --input-format stream-json --output-format stream-json --verbose --include-partial-messages "
    "--permission-prompt-tool stdio";

TEST_F(ClaudeTurnArgumentsTest, AWorkspaceTurnWithToolsAndABridgeGetsTheFullLineInItsOrder) {
  // Comparing the whole line catches an extra, missing or moved argument. The generated id "g"
  // must not appear, because the default mode starts no named session.
  EXPECT_EQ(joined(claude_turn_arguments(request, facts)),
            std::string(kFixedHead) +
                " --no-session-persistence --strict-mcp-config --setting-sources= --no-chrome --model claude-x-1"
                " --permission-mode default --disallowedTools Agent,Task,TaskOutput,TaskStop,EnterWorktree,"
                "ExitWorktree --autocompact 140000 --mcp-config /d/native-mcp-1.json --settings /t/s/settings.json");
}

TEST_F(ClaudeTurnArgumentsTest, AccessToolsEffortAndSessionModeChangeOnlyTheirOwnArguments) {
  struct Case {
    const char* name;
    std::function<void(ClaudeTurnRequest&, ClaudeArgumentFacts&)> change;
    // Starts at --model, so these rows do not check the arguments before it.
    const char* expected_tail;
  };
  const Case cases[] = {
      {"read access plans and keeps the read tools",
       [](ClaudeTurnRequest& r, ClaudeArgumentFacts& f) {
         // Read access has two effects: the permission mode becomes plan and a short tool list
         // follows the policy arguments.
         r.runtime.access = NativeAccess::Read;
         f.mcp_config.reset();
       },
       "--model claude-x-1 --permission-mode plan --disallowedTools "
       "Agent,Task,TaskOutput,TaskStop,EnterWorktree,ExitWorktree --autocompact 140000 --tools "
       "Read,Glob,Grep,AskUserQuestion --settings /t/s/settings.json"},
      {"tools off are refused twice over",
       [](ClaudeTurnRequest& r, ClaudeArgumentFacts& f) {
         // Two arguments do the refusing: an empty --tools value and a second --disallowedTools
         // with a pattern for MCP tools. The first --disallowedTools stays in place.
         r.runtime.tools_offered = false;
         f.mcp_config.reset();
         f.policy_args.clear();
       },
       "--model claude-x-1 --permission-mode default --disallowedTools "
       "Agent,Task,TaskOutput,TaskStop,EnterWorktree,ExitWorktree --safe-mode --tools '' --disallowedTools mcp__* "
       "--settings /t/s/settings.json"},
      {"a listed effort is passed",
       [](ClaudeTurnRequest& r, ClaudeArgumentFacts& f) {
         r.effort = "high";
         f.mcp_config.reset();
         f.policy_args.clear();
       },
       "--model claude-x-1 --permission-mode default --disallowedTools "
       "Agent,Task,TaskOutput,TaskStop,EnterWorktree,ExitWorktree --effort high --settings /t/s/settings.json"},
      {"an effort listed only in another case is not",
       [](ClaudeTurnRequest& r, ClaudeArgumentFacts& f) {
         // The comparison with the listed efforts is exact, so "HIGH" does not match "high" and
         // the argument is left out without an error.
         r.effort = "HIGH";
         f.mcp_config.reset();
         f.policy_args.clear();
       },
       "--model claude-x-1 --permission-mode default --disallowedTools "
       "Agent,Task,TaskOutput,TaskStop,EnterWorktree,ExitWorktree --settings /t/s/settings.json"},
  };
  for (const Case& c : cases) {
    // Each row changes its own copies, so no row depends on an earlier one.
    ClaudeTurnRequest changed = request;
    ClaudeArgumentFacts changed_facts = facts;
    c.change(changed, changed_facts);
    const std::string line = joined(claude_turn_arguments(changed, changed_facts));
    EXPECT_TRUE(line.ends_with(c.expected_tail)) << c.name << "\n" << line;
  }
}

// A session argument takes over from --no-session-persistence, but the two kinds stand in
// different places, which the searched text pins down through the neighbouring arguments.
TEST_F(ClaudeTurnArgumentsTest, ANewSessionNamesItsIdAfterTheFixedArgumentsAndAResumeNamesTheSavedOne) {
  // The saved id is empty here, and the new session takes its id from the facts.
  request.session_mode = ClaudeSessionMode{.kind = ClaudeSessionMode::Kind::NewSession, .saved_id = {}};
  std::string line = joined(claude_turn_arguments(request, facts));
  EXPECT_NE(line.find("--no-chrome --session-id g --model"), std::string::npos) << line;
  EXPECT_EQ(line.find("--no-session-persistence"), std::string::npos);

  // Resuming uses the saved id "abc"; the generated one is still in the facts but must not be
  // passed.
  request.session_mode = ClaudeSessionMode{.kind = ClaudeSessionMode::Kind::Resume, .saved_id = "abc"};
  line = joined(claude_turn_arguments(request, facts));
  EXPECT_NE(line.find("stdio --resume abc --strict-mcp-config"), std::string::npos) << line;
  EXPECT_EQ(line.find("--session-id"), std::string::npos);
}

}  // namespace
}  // namespace brackmoor::providers
