/*
 * Checks upsert_specific, which adds a specific to a workspace or edits a stored one, by calling
 * it on a plain WorkspaceState with no core or lock involved. The tests cover refusals, appending,
 * and merging into an existing entry. Each compares the object the call returns with what ends up
 * in the workspace's list, since on an edit the two can differ.
 */
#include "app-core/mutate_skills/specifics.h"
#include "app-core/mutate_skills/tests/operation_test_support.h"

#include <gtest/gtest.h>

#include <regex>

namespace brackmoor::core {
namespace {

using testing::json;

// UTC time with exactly three decimals and a closing Z; regex_match requires the whole string to
// fit.
const std::regex kTimestamp(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");

/// Two projects and two specifics, the second with a createdAt that is no
/// text and a member of its own.
WorkspaceState sample() {
  // p1 is the one project here, so "p9" in the refusal cases names none. The entry x1 has no
  // updatedAt, which lets the edit test see where a new key is placed.
  WorkspaceState workspace;
  Project project;
  project.id = "p1";
  project.name = "Site";
  project.path = "/srv/site";
  workspace.projects.push_back(std::move(project));
  workspace.specifics = json(
      R"([{"id":"g1","text":"Be brief.","scope":"global","projectId":null,"createdAt":"2026-01-01T00:00:00.000Z","updatedAt":"2026-01-01T00:00:00.000Z"},)"
      R"({"id":"x1","note":"kept","text":"Old","scope":"project","projectId":"p1","createdAt":17}])").as_array();
  return workspace;
}

TEST(UpsertSpecific, RefusalsChangeNothing) {
  struct Case {
    std::string value;
    const char* error;
  };
  // One character over the limit of 4,000.
  const std::string too_long(4001, 'a');
  const Case cases[] = {
      {R"({})", "A specific needs 1–4,000 characters."},
      {R"({"text":" \n\t "})", "A specific needs 1–4,000 characters."},
      {R"({"text":"\u3000"})", "A specific needs 1–4,000 characters."},
      {R"({"text":5})", "A specific needs 1–4,000 characters."},
      {R"({"text":")" + too_long + R"("})", "A specific needs 1–4,000 characters."},
      // Text is checked before scope, scope before the id.
      {R"({"text":"","scope":"project","id":"nope"})", "A specific needs 1–4,000 characters."},
      {R"({"text":"x","scope":"project"})", "Choose a project for this specific."},
      {R"({"text":"x","scope":"project","projectId":"p9"})", "Choose a project for this specific."},
      {R"({"text":"x","scope":"project","projectId":1,"id":"nope"})", "Choose a project for this specific."},
      {R"({"text":"x","id":"nope"})", "Memory entry not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // A fresh sample for each case, so a change made by one refusal cannot hide behind another.
    WorkspaceState workspace = sample();
    const auto result = upsert_specific(workspace, json(c.value));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), common::CoreErrorKind::Invalid);
    EXPECT_EQ(result.error().display(), c.error);
    EXPECT_EQ(workspace.specifics, sample().specifics);
  }
  // g1 exists in the sample but not in an empty workspace, so an unknown id is refused rather than
  // added as new.
  WorkspaceState empty;
  const auto result = upsert_specific(empty, json(R"({"text":"x","id":"g1"})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Memory entry not found.");
}

TEST(UpsertSpecific, NewSpecificsAreAppendedWithAFreshIdAndTimes) {
  struct Case {
    std::string value;
    std::string text;
    const char* scope;
    bj::value project_id;
  };
  // Each "é" takes two bytes in UTF-8, so this is 4,000 characters in 8,000 bytes. Its acceptance
  // shows that the limit counts characters, not bytes.
  const std::string four_thousand_wide = [] {
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "é";
    return text;
  }();
  // Scope matches by exact case: "Project" falls back to global and its projectId is dropped. An
  // empty or non-text id counts as no id, so those cases append instead of failing with "Memory
  // entry not found."
  const Case cases[] = {
      {R"({"text":"  Prefer tabs.\n"})", "Prefer tabs.", "global", nullptr},
      {R"({"text":"x","scope":"Project","projectId":"p1"})", "x", "global", nullptr},
      {R"({"text":"x","scope":"project","projectId":"p1","id":""})", "x", "project", "p1"},
      {R"({"text":"x","id":7})", "x", "global", nullptr},
      {R"({"text":")" + four_thousand_wide + R"("})", four_thousand_wide, "global", nullptr},
  };
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& c : cases) {
    // Cut short so that the long text does not flood a failure message.
    SCOPED_TRACE(c.value.substr(0, 80));
    WorkspaceState workspace = sample();
    const auto built = upsert_specific(workspace, json(c.value));
    ASSERT_TRUE(built) << built.error().display();
    ASSERT_EQ(workspace.specifics.size(), 3u);
    EXPECT_EQ(workspace.specifics[2], bj::value(*built));
    std::vector<std::string> keys;
    for (const auto& member : *built) keys.emplace_back(member.key());
    // Key order needs its own check, because comparing JSON objects ignores the order of members.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "text", "scope", "projectId", "createdAt", "updatedAt"}));
    EXPECT_TRUE(std::regex_match(std::string(built->at("id").as_string()), uuid));
    EXPECT_EQ(built->at("text"), c.text.c_str());
    EXPECT_EQ(built->at("scope"), c.scope);
    EXPECT_EQ(built->at("projectId"), c.project_id);
    EXPECT_TRUE(std::regex_match(std::string(built->at("createdAt").as_string()), kTimestamp));
    EXPECT_EQ(built->at("createdAt"), built->at("updatedAt"));
  }
}

TEST(UpsertSpecific, EditsMergeIntoTheStoredSpecific) {
  WorkspaceState workspace = sample();
  // "extra" is not a member of a specific: the comparisons below show it does not reach the stored
  // entry.
  const auto built = upsert_specific(workspace, json(R"({"id":"x1","text":" New ","scope":"global","extra":1})"));
  ASSERT_TRUE(built);
  ASSERT_EQ(workspace.specifics.size(), 2u);
  EXPECT_EQ(workspace.specifics[0], sample().specifics[0]);

  // The built specific: the stored id and createdAt (whatever its type), projectId null.
  EXPECT_EQ(built->at("id"), "x1");
  EXPECT_EQ(built->at("createdAt"), 17);
  EXPECT_TRUE(built->at("projectId").is_null());
  EXPECT_FALSE(built->contains("note"));
  // The time cannot be known beforehand, so its format is checked first and the value is then used
  // to build the expected entry.
  const std::string updated(built->at("updatedAt").as_string());
  EXPECT_TRUE(std::regex_match(updated, kTimestamp));

  // The stored one keeps its own members and their places; new keys go last.
  bj::object expected = json(R"({"id":"x1","note":"kept","text":"New","scope":"global","projectId":null,"createdAt":17})")
                            .as_object();
  expected["updatedAt"] = updated;
  EXPECT_EQ(workspace.specifics[1], bj::value(expected));
  // The equality above would pass with the keys in another order, so their places are compared
  // separately. projectId and createdAt stay where they were, and updatedAt, which x1 lacked,
  // comes last.
  std::vector<std::string> keys;
  for (const auto& member : workspace.specifics[1].as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "note", "text", "scope", "projectId", "createdAt", "updatedAt"}));

  // A stored specific without createdAt gets null; only the first with the id changes.
  workspace.specifics.emplace_back(json(R"({"id":"g1","text":"Dup"})"));
  workspace.specifics[0].as_object().erase("createdAt");
  const auto again = upsert_specific(workspace, json(R"({"id":"g1","text":"Edited","scope":"project","projectId":"p1"})"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->at("createdAt").is_null());
  EXPECT_EQ(workspace.specifics[0].at("text"), "Edited");
  EXPECT_EQ(workspace.specifics[0].at("projectId"), "p1");
  // The duplicate g1 sits at index 2, after the two sample entries, and must keep its text.
  EXPECT_EQ(workspace.specifics[2].at("text"), "Dup");
}

}  // namespace
}  // namespace brackmoor::core
