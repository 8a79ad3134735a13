/*
 * Checks how a whole workspace document becomes a WorkspaceState and is written out again, and
 * which documents are refused. Inputs are short JSON texts plus one saved workspace from the
 * fixtures directory, and most tests go through the same reader. Output is compared as exact text,
 * both from the tree of JSON values and from the writer that produces text straight from the
 * records. The failure tables cover errors at different depths, since the first nested error must
 * come out as the result of the whole read.
 */
#include "app-core/records/workspace_state.h"

#include "app-core/records/record_fields.h"
#include "app-core/records/tests/record_cases.h"
#include "common/testing/source_file.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace brackmoor::core {
namespace {

using record_cases::FailCase;
using record_cases::WriteCase;

// workspace_from_value has two overloads, so its bare name does not stand for one callable; the
// wrapped form can be handed to the helpers.
const auto kReadWorkspace = RECORD_READER(workspace_from_value);

// The exact bytes of a workspace with nothing set, in the writer's member order. A changed default
// or a new member in any of the nested records has to be reflected here too.
constexpr const char* kNewWorkspace =
    R"({"setupComplete":false,"assistant":{"name":"Assistant","avatar":"","bio":""},"user":{"name":"You","avatar":""},)"
    R"("providers":[],"selection":null,"projects":[],"chats":[],"activeChatId":null,"activeProjectId":null,)"
    R"("sidebar":{"skillsExpanded":true,"projectsExpanded":true,"collapsedProjects":[]},)"
    R"("contextLayers":{"bio":2048,"global":1024,"project":1536,"skills":4096,"history":15,"chat":55,"tools":30},)"
    R"("contextSettings":{"threshold":70,"autoCompact":true,"retrieval":true},)"
    R"("execution":{"maxToolCallsBetweenUpdates":30,"detectLoops":true},"subagents":{"enabled":false,"maxConcurrent":2},)"
    R"("usageLimits":{"pauseAtPercent":5,"smartAutoComplete":false,"cutoffDefaultRevision":2},)"
    R"("skills":[],"mcpServers":[],"specifics":[],"settings":{}})";

// Opens the file in binary mode, because newline translation on some platforms would spoil a byte
// comparison. A file that cannot be opened records a failure but does not stop the test; the
// caller then gets an empty text.
std::string read_fixture(const char* name) {
  const auto path = common::testing::source_file(__FILE__).parent_path() / "fixtures" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(WorkspaceState, ANewWorkspaceAndAnEmptyDocumentWriteTheDefaults) {
  // Covers the defaults of the type itself; the table below covers those that the reader leaves in
  // place when members are missing.
  EXPECT_EQ(common::json::to_string(workspace_to_value(WorkspaceState{})), kNewWorkspace);
  const WriteCase writes[] = {
      {"empty document", "{}", kNewWorkspace},
  };
  record_cases::expect_writes(writes, kReadWorkspace, workspace_to_value);

  // Context layers are any value, null included; extra members come last.
  auto layers = record_cases::read_text(R"({"contextLayers":null,"lastOpenedAt":"x"})", kReadWorkspace);
  ASSERT_TRUE(layers.has_value()) << layers.error().message;
  EXPECT_TRUE(layers->context_layers.is_null());
  const std::string written = common::json::to_string(workspace_to_value(*layers));
  // Looking for the neighbouring key as well shows that the null stays in its usual place and is
  // not replaced by the default layers.
  EXPECT_NE(written.find(R"("contextLayers":null,"contextSettings")"), std::string::npos) << written;
  EXPECT_TRUE(written.ends_with(R"("settings":{},"lastOpenedAt":"x"})")) << written;
}

// A saved workspace reads and writes back to the same bytes, from a
// borrowed and from an owned document.
TEST(WorkspaceState, ASavedWorkspaceWritesBackByteForByte) {
  const std::string saved = read_fixture("workspace.json");
  // A missing fixture yields an empty text, so the test stops here and not with a confusing parse
  // error.
  ASSERT_FALSE(saved.empty());
  auto state = record_cases::read_text(saved, kReadWorkspace);
  ASSERT_TRUE(state.has_value()) << state.error().message;
  // Holds only while the fixture is stored just as the writer formats it, with the same member
  // order and number forms and no added whitespace. Reformatting the file, or letting an editor
  // add a final newline, breaks this line.
  EXPECT_EQ(common::json::to_string(workspace_to_value(*state)), saved);

  // A few typed reads through the layers, to show the document was not
  // merely carried as extra members.
  ASSERT_EQ(state->chats.size(), 3u);
  EXPECT_EQ(state->chats[0].messages.size(), 4u);
  EXPECT_EQ(state->chats[0].quota_pause->windows.at(1).resets_at, std::nullopt);
  // The queue is there but empty. It must not collapse into a missing one.
  EXPECT_EQ(state->chats[2].prompt_queue->size(), 0u);
  EXPECT_EQ(state->providers[0].models[0].context_window, 200000.0);
  EXPECT_EQ(state->usage_limits.pause_at_percent, 10u);
  EXPECT_TRUE(state->chats[0].extra.contains("managedWorktree"));
  EXPECT_TRUE(git_enabled(state->settings));
}

// Writes the state with the text writer, without building a tree first. Names in skip are left out
// of the workspace's extra members; by default none are.
std::string written_text(const WorkspaceState& state, std::span<const std::string_view> skip = {}) {
  return detail::text_of([&](detail::TextFields& out) { write_workspace_fields(out, state, skip); });
}

// The text writer and the tree give the same bytes for every record kind,
// escapes in keys and values included.
TEST(WorkspaceState, TextWrittenFromTheRecordsMatchesTheTree) {
  // The third case gathers forms on which two writers could differ: quotes, control characters and
  // a NUL in keys, a line separator, an exponent, a negative zero and the largest unsigned 64-bit
  // integer.
  const std::string cases[] = {
      read_fixture("workspace.json"),
      kNewWorkspace,
      R"({"chats":[{"id":"c\"1","title":"tab\there \u0001 \u2028","messages":[{"id":"m","role":"user",)"
      R"("content":"line\nbreak \\ \"quoted\" é","flow":[{"k":1.5e300,"n":-0.0,"u":18446744073709551615}],)"
      R"("odd \"key\"":{"\n":[]}}],"x\u0000y":null}],"we\"ird":"\u001f"})",
  };
  for (const std::string& text : cases) {
    // Only the first 60 characters name the case, so a failure does not print the whole fixture.
    SCOPED_TRACE(text.substr(0, 60));
    auto state = record_cases::read_text(text, kReadWorkspace);
    ASSERT_TRUE(state.has_value()) << state.error().message;
    const std::string written = written_text(*state);
    // This proves only that the two forms agree. Parsing the text afterwards shows that what they
    // agree on is valid JSON.
    EXPECT_EQ(written, common::json::to_string(workspace_to_value(*state)));
    EXPECT_TRUE(common::json::parse(written).has_value()) << written;
  }
  // Extra members a view writes itself are left out of both forms.
  auto state = record_cases::read_text(R"({"appVersion":"old","keep":1,"runningChats":[]})", kReadWorkspace);
  ASSERT_TRUE(state.has_value());
  // Both names are unknown to the workspace, so the reader has kept them as extra members, and
  // only keep is left to be written after the settings.
  const std::string_view skip[] = {"appVersion", "runningChats"};
  const std::string written = written_text(*state, skip);
  EXPECT_TRUE(written.ends_with(R"("settings":{},"keep":1})")) << written;
  const bj::object tree =
      detail::tree_of([&](detail::TreeFields& out) { write_workspace_fields(out, *state, skip); });
  EXPECT_EQ(common::json::to_string(tree), written);
}

TEST(WorkspaceState, RepeatsOfARecordsOwnKeysFailAtAnyDepth) {
  // The record with the repeat is often not the first of its list, as with the third message of
  // the second chat, so the check has to follow the right index at every level. The message names
  // only the key, not its place.
  const FailCase failures[] = {
      {"at the top", R"({"chats":[],"skills":[],"chats":[]})", "duplicate field `chats`"},
      {"in a message of the second chat",
       R"({"chats":[{"id":"a","messages":[{"id":"m","role":"u"}]},)"
       R"({"id":"b","messages":[{"id":"m1","role":"u"},{"id":"m2","role":"u"},{"id":"m3","role":"u","content":"","role":"a"}]}]})",
       "duplicate field `role`"},
      {"in a provider's model",
       R"({"providers":[{"id":"p","models":[{"id":"a"},{"id":"b","tools":true,"tools":false}]}]})",
       "duplicate field `tools`"},
      {"in a pause window",
       R"({"chats":[{"id":"c","quotaPause":{"contextKey":"k","windows":[{"id":"a"},{"id":"b","id":"c"}]}}]})",
       "duplicate field `id`"},
      {"in a queued prompt", R"({"chats":[{"id":"c","promptQueue":[{"id":"q","prompt":"a","prompt":"b"}]}]})",
       "duplicate field `prompt`"},
      {"in a restore selection",
       R"({"chats":[{"id":"c","multiModel":{"primary":{"providerId":"a","modelId":"x"},)"
       R"("secondary":{"providerId":"b","modelId":"y"},"restoreSelection":{"providerId":"a","modelId":"x","effort":"","effort":""}}}]})",
       "duplicate field `effort`"},
      {"in the assistant", R"({"assistant":{"name":"A","name":"B"}})", "duplicate field `name`"},
      {"in a project", R"({"projects":[{"id":"p"},{"id":"q","access":"full","access":"ask"}]})",
       "duplicate field `access`"},
      {"in a skill", R"({"skills":[{"id":"s","enabled":true,"enabled":false}]})", "duplicate field `enabled`"},
      {"in the sidebar", R"({"sidebar":{"collapsedProjects":[],"collapsedProjects":["p"]}})",
       "duplicate field `collapsedProjects`"},
      {"in a settings group", R"({"usageLimits":{"pauseAtPercent":5,"pauseAtPercent":6}})",
       "duplicate field `pauseAtPercent`"},
  };
  record_cases::expect_failures(failures, kReadWorkspace);
}

// Only records refuse repeated keys. Here git keeps its place before appearance but takes the
// later value, and the server entry with two ids is accepted because servers are kept as plain
// JSON, where a provider model with two ids would fail.
TEST(WorkspaceState, RepeatsOutsideRecordsKeepTheLastValueInTheFirstPlace) {
  auto state = record_cases::read_text(
      R"({"settings":{"git":{"enabled":false},"appearance":{},"git":{"enabled":true}},)"
      R"("contextLayers":{"bio":1,"bio":2},"mcpServers":[{"id":"a","id":"b"}],"note":1,"extra":0,"note":2})",
      kReadWorkspace);
  ASSERT_TRUE(state.has_value()) << state.error().message;
  EXPECT_EQ(common::json::to_string(state->settings), R"({"git":{"enabled":true},"appearance":{}})");
  EXPECT_EQ(common::json::to_string(state->context_layers), R"({"bio":2})");
  EXPECT_EQ(common::json::to_string(state->mcp_servers), R"([{"id":"b"}])");
  EXPECT_EQ(common::json::to_string(state->extra), R"({"note":2,"extra":0})");
}

// A read gives either a complete state or one error. A null user or sidebar is refused, although
// selection and the active ids may be null, as the text of a new workspace shows.
TEST(WorkspaceState, ANestedErrorEndsTheRead) {
  const FailCase failures[] = {
      {"not an object", "[]", "invalid type: sequence, expected struct WorkspaceState"},
      {"a message without role", R"({"chats":[{"id":"c","messages":[{"id":"m"}]}]})", "missing field `role`"},
      {"a chat without id", R"({"chats":[{"id":"a"},{"title":"t"}]})", "missing field `id`"},
      {"providers not in a list", R"({"providers":{}})", "invalid type: map, expected a sequence"},
      {"a provider that is no object", R"({"providers":["p"]})",
       "invalid type: string \"p\", expected struct Provider"},
      {"a profile that is no object", R"({"assistant":"Wren"})",
       "invalid type: string \"Wren\", expected struct Profile"},
      {"a null user", R"({"user":null})", "invalid type: null, expected struct Profile"},
      {"a null sidebar", R"({"sidebar":null})", "invalid type: null, expected struct Sidebar"},
      {"a selection without provider", R"({"selection":{"modelId":"m"}})", "missing field `providerId`"},
      {"setup flag in text", R"({"setupComplete":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {"an active chat id that is no text", R"({"activeChatId":7})", "invalid type: integer `7`, expected a string"},
      {"a negative threshold", R"({"contextSettings":{"threshold":-1}})", "invalid value: integer `-1`, expected u32"},
      {"execution that is no object", R"({"execution":[]})",
       "invalid type: sequence, expected struct ExecutionSettings"},
      {"subagents that are no object", R"({"subagents":1})",
       "invalid type: integer `1`, expected struct SubagentSettings"},
      {"a skill without id", R"({"skills":[{"name":"x"}]})", "missing field `id`"},
      {"servers not in a list", R"({"mcpServers":{"a":1}})", "invalid type: map, expected a sequence"},
      {"specifics null", R"({"specifics":null})", "invalid type: null, expected a sequence"},
      {"settings in a list", R"({"settings":[]})", "invalid type: sequence, expected a map"},
  };
  record_cases::expect_failures(failures, kReadWorkspace);
}

// A settings object as JSON text, and whether Git counts as enabled under it.
struct GitCase {
  const char* settings;
  bool enabled;
};

// Nothing is converted: the text "true" and the number 1 both count as off. The key must match in
// letter case, and other members beside it do not matter.
TEST(GitEnabled, OnlyAnObjectWhoseEnabledIsTrue) {
  const GitCase cases[] = {
      {R"({})", false},
      {R"({"git":true})", false},
      {R"({"git":null})", false},
      {R"({"git":{}})", false},
      {R"({"git":{"enabled":false}})", false},
      {R"({"git":{"enabled":"true"}})", false},
      {R"({"git":{"enabled":1}})", false},
      {R"({"Git":{"enabled":true}})", false},
      {R"({"git":{"enabled":true}})", true},
      {R"({"appearance":{},"git":{"autoCommit":false,"enabled":true}})", true},
  };
  // Every text in the table must parse to an object, since the result is used unchecked. The
  // parsed document is a temporary that lives until the call has returned its bool.
  for (const GitCase& c : cases)
    EXPECT_EQ(git_enabled(common::json::parse(c.settings)->as_object()), c.enabled) << c.settings;
}

}  // namespace
}  // namespace brackmoor::core
