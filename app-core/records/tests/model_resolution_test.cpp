/*
 * Checks how a stored selection of provider, model and effort is turned into copies of the
 * matching records. The tests share one workspace with deliberately repeated ids and cover three
 * entry points: the model for a single chat, one role of Multi-Model Mode, and the pair of both
 * roles. The chat lookup gives no result when something is missing, whereas the role lookups
 * explain the problem in an error text. The expected errors are therefore compared word for word.
 */
#include "app-core/records/chat.h"
#include "app-core/records/resolved_model.h"
#include "app-core/records/workspace_state.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brackmoor::core {
namespace {

// Ends every role error, so the case tables spell out only the part that differs and the tail is
// appended when comparing.
constexpr std::string_view kResolutionTail =
    " Open Multi-Model Mode in this chat to choose another model, or turn the mode off. No request was sent.";

// Sets just the members the lookups and error texts depend on; the rest keep the defaults of
// ModelInfo.
ModelInfo resolution_model(std::string id, std::string name, std::vector<std::string> efforts) {
  ModelInfo model;
  model.id = std::move(id);
  model.name = std::move(name);
  model.efforts = std::move(efforts);
  return model;
}

// Two providers share the id "p1": the earlier one must win. The first
// carries an extra setting and a second model with the same id as its first.
WorkspaceState resolution_workspace() {
  WorkspaceState workspace;
  Provider first;
  first.id = "p1";
  first.name = "Local A";
  first.protocol = "responses";
  // The second "m1" offers only "max" and is hidden by the first. The "bare" model has neither a
  // name nor efforts, which exercises the fallback to its id in error texts.
  first.models = {resolution_model("m1", "Model One", {"low", "high"}), resolution_model("bare", "", {}),
                  resolution_model("m1", "Shadowed", {"max"})};
  first.extra["codexHome"] = "/home/a/.codex";
  Provider shadow;
  shadow.id = "p1";
  shadow.name = "Shadow";
  // The model "only-here" exists solely under the hidden provider, so finding it would show that
  // the search went on past the first "p1".
  shadow.models = {resolution_model("only-here", "Hidden", {})};
  Provider second;
  // The capital letter is deliberate: a selection naming "p2" must not find this provider.
  second.id = "P2";
  second.name = "Cloud B";
  second.models = {resolution_model("m2", "Model Two", {"medium"})};
  workspace.providers = {first, shadow, second};
  return workspace;
}

TEST(ResolveChatModel, ChatSelectionWinsWholeAndTheDefaultFillsTheGap) {
  const WorkspaceState base = resolution_workspace();
  struct Case {
    const char* what;
    std::optional<Selection> chat_selection;
    // When false, a null chat is passed, so the chat_selection of that row has no effect.
    bool chat_given;
    std::optional<Selection> workspace_selection;
    std::optional<Selection> expected;  ///< the resolved selection, or none
    std::string model_name;
  };
  // It resolves in the shared workspace. A row that expects no result while this is the default
  // therefore shows that a broken chat selection is not replaced by it.
  const Selection fallback{"P2", "m2", "medium"};
  // The default is used only where the chat has no selection or there is no chat. The effort is
  // passed through without a check: "ultra" on "bare" resolves, although that model lists no
  // efforts.
  const Case cases[] = {
      {"own selection", Selection{"p1", "m1", "high"}, true, fallback, Selection{"p1", "m1", "high"}, "Model One"},
      {"no own selection uses the default", std::nullopt, true, fallback, fallback, "Model Two"},
      {"no chat uses the default", Selection{"p1", "m1", ""}, false, fallback, fallback, "Model Two"},
      {"nothing chosen anywhere", std::nullopt, true, std::nullopt, std::nullopt, ""},
      {"own selection that no longer resolves never falls back", Selection{"gone", "m1", ""}, true, fallback,
       std::nullopt, ""},
      {"model missing", Selection{"p1", "m9", ""}, true, fallback, std::nullopt, ""},
      {"ids compare exactly", Selection{"p2", "m2", ""}, true, fallback, std::nullopt, ""},
      {"first provider with the id wins", Selection{"p1", "only-here", ""}, true, fallback, std::nullopt, ""},
      {"first model with the id wins", Selection{"p1", "m1", ""}, true, std::nullopt, Selection{"p1", "m1", ""},
       "Model One"},
      {"effort carried unchecked", Selection{"p1", "bare", "ultra"}, true, std::nullopt,
       Selection{"p1", "bare", "ultra"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each row, so a default selection set by one row does not reach the next.
    WorkspaceState workspace = base;
    workspace.selection = c.workspace_selection;
    Chat chat = new_chat_record();
    chat.selection = c.chat_selection;
    auto resolved = resolve_chat_model(workspace, c.chat_given ? &chat : nullptr);
    ASSERT_EQ(resolved.has_value(), c.expected.has_value());
    // Both sides agree on having no result, so there is nothing to dereference below.
    if (!resolved) continue;
    EXPECT_EQ(resolved_selection(*resolved), *c.expected);
    // The selection alone cannot tell the two "m1" models apart. The name can: "Model One" is the
    // first and "Shadowed" the second.
    EXPECT_EQ(resolved->model.name, c.model_name);
  }
}

TEST(ResolveChatModel, CopiesTheWholeProviderAndOutlivesTheWorkspace) {
  // Declared outside the block so that the workspace is destroyed before the checks. A result that
  // pointed into the workspace would be dangling by then.
  std::optional<ResolvedModel> resolved;
  {
    WorkspaceState workspace = resolution_workspace();
    workspace.selection = Selection{"p1", "m1", "low"};
    resolved = resolve_chat_model(workspace, nullptr);
  }
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->provider, resolution_workspace().providers.front());
  // The copy includes the repeated "m1": the provider is taken as stored, not cut down to the
  // chosen model.
  EXPECT_EQ(resolved->provider.models.size(), 3U);
  EXPECT_EQ(resolved->provider.extra.at("codexHome"), "/home/a/.codex");
  EXPECT_EQ(resolved->effort, "low");

  WorkspaceState empty;
  // There is a selection but no provider to match it, which gives an empty result and not an
  // error.
  empty.selection = Selection{"p1", "m1", ""};
  EXPECT_FALSE(resolve_chat_model(empty, nullptr).has_value());
}

TEST(ResolveRoleSelection, BrokenRolesGiveTheirTexts) {
  struct Case {
    const char* what;
    bool no_providers;
    Selection selection;
    std::string role;
    std::string error;  ///< empty when the role resolves
  };
  // The provider is checked first, then the model, then the effort, and each step names what is
  // known so far. A missing provider leaves only the model id to show, or "unknown model" when
  // that is empty. The effort "max" is refused for "m1" because the first model with that id lists
  // only low and high; the hidden second one does not count. Just the exact role "primary" is
  // worded as Primary.
  const Case cases[] = {
      {"resolves with an effort", false, {"p1", "m1", "high"}, "primary", ""},
      {"an empty effort is never checked", false, {"p1", "bare", ""}, "secondary", ""},
      {"provider removed", false, {"gone", "m1", ""}, "primary",
       "Multi-Model Mode: the Primary provider for \u201cm1\u201d was removed."},
      {"no providers at all", true, {"p1", "m1", ""}, "secondary",
       "Multi-Model Mode: the Secondary provider for \u201cm1\u201d was removed."},
      {"empty model id names an unknown model", false, {"gone", "", ""}, "primary",
       "Multi-Model Mode: the Primary provider for \u201cunknown model\u201d was removed."},
      {"any other role is the secondary", false, {"gone", "x", ""}, "Primary",
       "Multi-Model Mode: the Secondary provider for \u201cx\u201d was removed."},
      {"model unavailable", false, {"P2", "m1", ""}, "secondary",
       "Multi-Model Mode: Secondary model \u201cm1\u201d is no longer available from Cloud B."},
      {"effort not reported", false, {"p1", "m1", "max"}, "primary",
       "Multi-Model Mode: Local A no longer reports \u201cmax\u201d effort for Model One."},
      {"effort compared exactly", false, {"p1", "m1", "High"}, "primary",
       "Multi-Model Mode: Local A no longer reports \u201cHigh\u201d effort for Model One."},
      {"no efforts refuse any effort; an unnamed model goes by its id", false, {"p1", "bare", "low"}, "secondary",
       "Multi-Model Mode: Local A no longer reports \u201clow\u201d effort for bare."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A default workspace holds no providers, so even the otherwise valid "p1" is reported as
    // removed.
    WorkspaceState workspace = c.no_providers ? WorkspaceState() : resolution_workspace();
    auto resolved = resolve_role_selection(workspace, c.selection, c.role);
    if (c.error.empty()) {
      ASSERT_TRUE(resolved.has_value()) << resolved.error().text();
      EXPECT_EQ(resolved_selection(*resolved), c.selection);
      continue;
    }
    ASSERT_FALSE(resolved.has_value());
    // Broken roles share the kind Invalid, so callers can tell them apart only by the text.
    EXPECT_EQ(resolved.error().kind(), common::CoreErrorKind::Invalid);
    EXPECT_EQ(resolved.error().text(), c.error + std::string(kResolutionTail));
  }
}

TEST(ResolveMultiModelPair, OnlyEnabledChatsOfUsersResolveAndTheFirstBrokenRoleIsReported) {
  const WorkspaceState workspace = resolution_workspace();
  const Selection good_primary{"p1", "m1", "low"};
  const Selection good_secondary{"P2", "m2", ""};
  // Fails at the provider already, and its empty model id leads to the "unknown model" wording.
  const Selection broken{"gone", "", ""};
  struct Case {
    const char* what;
    bool has_record;
    bool enabled;
    bool internal_agent;
    Selection primary;
    Selection secondary;
    // Tells the two successes apart: a resolved pair, or no pair because the mode does not apply
    // to the chat.
    bool pair;
    std::string error;
  };
  // The disabled and internal agent rows carry broken roles on purpose: they succeed only if those
  // roles are not looked up. In the row where both roles are broken, the primary's error is the
  // one returned. Using "m1" for both roles is accepted at this level.
  const Case cases[] = {
      {"no record", false, true, false, good_primary, good_secondary, false, ""},
      {"not enabled, broken roles unread", true, false, false, broken, broken, false, ""},
      {"internal agent chat", true, true, true, broken, broken, false, ""},
      {"both roles resolve", true, true, false, good_primary, good_secondary, true, ""},
      {"the same model twice is fine here", true, true, false, good_primary, good_primary, true, ""},
      {"primary reported first", true, true, false, broken, Selection{"P2", "m9", ""}, false,
       "Multi-Model Mode: the Primary provider for \u201cunknown model\u201d was removed."},
      {"secondary broken", true, true, false, good_primary, Selection{"P2", "m9", ""}, false,
       "Multi-Model Mode: Secondary model \u201cm9\u201d is no longer available from Cloud B."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Chat chat = new_chat_record();
    chat.internal_agent = c.internal_agent;
    // Without a record the row's enabled flag and selections are not stored anywhere, so that row
    // tests a chat that has no configuration at all.
    if (c.has_record) chat.multi_model = MultiModelConfig{.enabled = c.enabled, .primary = c.primary,
                                                          .secondary = c.secondary, .restore_selection = {},
                                                          .worker_chat_id = {}, .updated_at = {}, .extra = {}};
    // The result has two layers: the outer one holds an error or a success, the inner one a pair
    // or nothing. Both must be checked before a role is read.
    auto outcome = resolve_multi_model_pair(workspace, chat);
    if (!c.error.empty()) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().text(), c.error + std::string(kResolutionTail));
      continue;
    }
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    ASSERT_EQ(outcome->has_value(), c.pair);
    if (!c.pair) continue;
    EXPECT_EQ(resolved_selection((*outcome)->primary), c.primary);
    EXPECT_EQ(resolved_selection((*outcome)->secondary), c.secondary);
  }
}

}  // namespace
}  // namespace brackmoor::core
