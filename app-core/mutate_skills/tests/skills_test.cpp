/*
 * Checks the skill add, edit, toggle and delete operations by calling each one directly on a core
 * opened over a small seeded workspace. Each test passes JSON to an operation through apply, then
 * reads the skill list back and compares it with what the seed and the call should give. Refused
 * calls are checked for their exact error text and for leaving the seeded skills as they were.
 * Within a test the calls share one core, so later steps build on the state left by earlier ones.
 */
#include "app-core/mutate_skills/tests/operation_test_support.h"

#include <gtest/gtest.h>

#include <regex>

namespace brackmoor::core::testing {
namespace {

namespace ops = mutations;

/// A workspace with a built-in skill, a disabled custom skill and an enabled one.
class SkillOperationsTest : public OperationTest {
 protected:
  // The order of the seed matters: tests index the list directly, with the built-in skill at 0,
  // the disabled s1 at 1 and the enabled s2 at 2.
  void SetUp() override {
    open_with({{"skills",
                json(R"([{"id":"builtin-review","name":"Review","description":"Reviews","content":"# Review\nLook.","builtin":true,"enabled":true},)"
                     R"({"id":"s1","name":"Old name","description":"Old","content":"Old text.","builtin":false,"enabled":false},)"
                     R"({"id":"s2","name":"Second","description":"Two","content":"Two.","builtin":false,"enabled":true}])")}});
  }

  // Returns a copy taken inside read_workspace, so a list held by a test does not change when a
  // later operation runs.
  std::vector<Skill> skills() {
    return read_workspace(*core, [](const WorkspaceState& workspace) { return workspace.skills; });
  }

  std::vector<std::string> skill_ids() {
    std::vector<std::string> ids;
    for (const auto& skill : skills()) ids.push_back(skill.id);
    return ids;
  }
};

TEST_F(SkillOperationsTest, AddAppendsAnEnabledCustomSkillNamedFromItsText) {
  struct Case {
    const char* value;
    const char* name;
    const char* description;
  };
  // The metadata block supplies name and description when present. Without it the description
  // comes from the text, and the name from the "name" member if that is a string, else "Custom
  // skill"; the number 7 counts as no name.
  const Case cases[] = {
      {R"({"content":"---\nname: Tidy\ndescription: Keeps it tidy\n---\nTidy up."})", "Tidy", "Keeps it tidy"},
      {R"({"content":"Do the thing."})", "Custom skill", "Do the thing."},
      {R"({"content":"Do the thing.","name":"Mine"})", "Mine", "Do the thing."},
      {R"({"content":"Do the thing.","name":7})", "Custom skill", "Do the thing."},
  };
  // Matches a lowercase version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
  // or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const bj::value value = json(c.value);
    ASSERT_TRUE(apply(ops::skill_add, value));
    // A new skill goes to the end of the list, so the last entry is the one this case added.
    const Skill added = skills().back();
    EXPECT_TRUE(std::regex_match(added.id, uuid)) << added.id;
    EXPECT_EQ(added.name, c.name);
    EXPECT_EQ(added.description, c.description);
    EXPECT_EQ(added.content, value.at("content").get_string());
    EXPECT_FALSE(added.builtin);
    EXPECT_TRUE(added.enabled);
  }
  const auto all = skills();
  // Three seeded skills plus one from each of the four cases. Indexes 3 and 4 are the first two
  // added, whose ids must differ.
  ASSERT_EQ(all.size(), 7u);
  EXPECT_EQ(all[0].id, "builtin-review");
  EXPECT_NE(all[3].id, all[4].id);
}

TEST_F(SkillOperationsTest, AddRefusesWhatTheMarkdownCheckRefuses) {
  struct Case {
    const char* value;
    const char* error;
  };
  // Missing and non-text content share one refusal. The last case is not empty as a whole, but
  // nothing follows its metadata, so it gets a message of its own.
  const Case cases[] = {
      {R"({})", "Supply a nonempty Markdown skill under 256 KB."},
      {R"({"content":42})", "Supply a nonempty Markdown skill under 256 KB."},
      {R"({"content":"---\nname: Empty\n---\n"})", "The skill needs instructions below its metadata."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto result = apply(ops::skill_add, json(c.value));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), common::CoreErrorKind::Invalid);
    EXPECT_EQ(result.error().display(), c.error);
  }
  EXPECT_EQ(skill_ids(), (std::vector<std::string>{"builtin-review", "s1", "s2"}));
}

TEST_F(SkillOperationsTest, EditReplacesTextNameAndDescriptionAndKeepsTheRest) {
  // The metadata here has a description but no name, so the name is taken from the "# Renamed"
  // heading.
  ASSERT_TRUE(apply(ops::skill_edit, json(R"({"id":"s1","content":"---\ndescription: Fresh\n---\n# Renamed\nNew text."})")));
  Skill edited = skills()[1];
  EXPECT_EQ(edited.id, "s1");
  EXPECT_EQ(edited.name, "Renamed");
  EXPECT_EQ(edited.description, "Fresh");
  EXPECT_EQ(edited.content, "---\ndescription: Fresh\n---\n# Renamed\nNew text.");
  EXPECT_FALSE(edited.builtin);
  // s1 was seeded disabled, so this shows that an edit does not switch a skill on.
  EXPECT_FALSE(edited.enabled);

  // Without a name of its own the text keeps the skill's current name.
  ASSERT_TRUE(apply(ops::skill_edit, json(R"({"id":"s1","content":"Plain text."})")));
  edited = skills()[1];
  EXPECT_EQ(edited.name, "Renamed");
  EXPECT_EQ(edited.description, "Plain text.");
  EXPECT_EQ(skill_ids(), (std::vector<std::string>{"builtin-review", "s1", "s2"}));
}

TEST_F(SkillOperationsTest, EditRefusals) {
  struct Case {
    const char* value;
    const char* error;
  };
  // The pairs fix the order of checks: an unknown id with null content reports the missing
  // instructions, so content is looked at before the id. An empty string does count as text, and
  // is refused by the Markdown check instead. The bare "s1" has no content member at all.
  const Case cases[] = {
      {R"({"id":"builtin-review","content":"New."})", "Built-in skills cannot be edited"},
      {R"({"id":"nope","content":"New."})", "Built-in skills cannot be edited"},
      {R"({"content":"New."})", "Built-in skills cannot be edited"},
      {R"({"id":"s1"})", "Skill instructions required"},
      {R"({"id":"s1","content":5})", "Skill instructions required"},
      {R"({"id":"nope","content":null})", "Skill instructions required"},
      {R"("s1")", "Skill instructions required"},
      {R"({"id":"s1","content":""})", "Supply a nonempty Markdown skill under 256 KB."},
  };
  // Whole skills are compared afterwards, not just ids, so a refused edit that altered a name or
  // text would show.
  const auto before = skills();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto result = apply(ops::skill_edit, json(c.value));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), common::CoreErrorKind::Invalid);
    EXPECT_EQ(result.error().display(), c.error);
  }
  EXPECT_EQ(skills(), before);
}

TEST_F(SkillOperationsTest, ToggleSetsEnabledFromTheTruthOfTheValue) {
  struct Case {
    const char* value;
    bool enabled;
  };
  // Truth follows JavaScript's rules: false, zero, null, the empty string and a missing member are
  // false, while an empty array or object is true. The cases run in sequence on one core, and
  // apart from null each built-in case flips the flag left by the one before, so a toggle that did
  // nothing would be noticed.
  const Case cases[] = {
      {R"({"id":"builtin-review","enabled":false})", false},
      {R"({"id":"builtin-review","enabled":1})", true},
      {R"({"id":"builtin-review"})", false},
      {R"({"id":"builtin-review","enabled":"yes"})", true},
      {R"({"id":"builtin-review","enabled":""})", false},
      {R"({"id":"builtin-review","enabled":[]})", true},
      {R"({"id":"builtin-review","enabled":0.0})", false},
      {R"({"id":"builtin-review","enabled":null})", false},
      {R"({"id":"builtin-review","enabled":{}})", true},
      {R"({"id":"s1","enabled":true})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const bj::value value = json(c.value);
    ASSERT_TRUE(apply(ops::skill_toggle, value));
    for (const auto& skill : skills()) {
      if (skill.id == value.at("id").get_string()) {
        EXPECT_EQ(skill.enabled, c.enabled);
      }
    }
  }
  // s2 is named by no case and must keep its seeded state.
  EXPECT_TRUE(skills()[2].enabled);
}

TEST_F(SkillOperationsTest, ToggleOfNoSkillIsRefused) {
  for (const char* value : {R"({"id":"nope","enabled":true})", R"({"enabled":true})", R"({"id":1,"enabled":true})",
                            R"("s1")"}) {
    SCOPED_TRACE(value);
    const auto result = apply(ops::skill_toggle, json(value));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "Skill not found.");
  }
  // The bare "s1" above names a real skill but is not an object with an id, so s1 must still be
  // disabled.
  EXPECT_FALSE(skills()[1].enabled);
}

TEST_F(SkillOperationsTest, DeleteRemovesOnlyCustomSkillsNamedByTheBareId) {
  // Delete takes the id as a bare JSON string, unlike edit and toggle, so an object naming the
  // removable s1 is refused. Unknown ids get the same text as built-in ones.
  for (const char* value : {R"({"id":"s1"})", R"("builtin-review")", R"("nope")", R"("")", "null"}) {
    SCOPED_TRACE(value);
    const auto result = apply(ops::skill_delete, json(value));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), common::CoreErrorKind::Invalid);
    EXPECT_EQ(result.error().display(), "Built-in skills can be disabled, but not removed.");
  }
  EXPECT_EQ(skill_ids(), (std::vector<std::string>{"builtin-review", "s1", "s2"}));

  ASSERT_TRUE(apply(ops::skill_delete, json(R"("s1")")));
  EXPECT_EQ(skill_ids(), (std::vector<std::string>{"builtin-review", "s2"}));
}

TEST_F(SkillOperationsTest, DeleteRemovesEverySkillWithTheId) {
  // Puts a second s2 at the front, giving s2, builtin-review, s1, s2. With the duplicates at
  // opposite ends, a delete that stopped at the first match would leave one behind.
  with_workspace(*core, [](WorkspaceState& workspace) {
    Skill copy = workspace.skills[2];
    workspace.skills.insert(workspace.skills.begin(), copy);
  });
  ASSERT_TRUE(apply(ops::skill_delete, json(R"("s2")")));
  EXPECT_EQ(skill_ids(), (std::vector<std::string>{"builtin-review", "s1"}));
}

}  // namespace
}  // namespace brackmoor::core::testing
