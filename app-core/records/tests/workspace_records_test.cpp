/*
 * Pins down the JSON form of providers, profiles, skills and the settings groups, one record kind
 * at a time. Most tests are tables of input text handed to the record_cases helpers: one helper
 * takes a reader, a writer and the text expected after the round trip, the other takes a reader
 * and the exact error message. Member order, number format and error wording are therefore all
 * part of what is tested. The provider lookups are checked on records directly, without a table.
 */
#include "app-core/records/profile.h"
#include "app-core/records/provider.h"
#include "app-core/records/settings_groups.h"
#include "app-core/records/skill.h"

#include "app-core/records/tests/record_cases.h"

namespace brackmoor::core {
namespace {

using record_cases::FailCase;
using record_cases::WriteCase;

// A provider's own texts and its model list are written even when the input lacks them, so an id
// alone comes back with six empty texts and an empty list. The encrypted key and the runtime
// context members appear only when they were given, and they follow the models.
TEST(ProviderRecord, WritesItsTextsAndModelsThenItsSettings) {
  // Inside a model, contextWindow is written as floating point, so 128000 becomes 128000.0, and a
  // missing one becomes null. A missing tools flag becomes true. The models themselves keep their
  // input order.
  const WriteCase writes[] = {
      {"only an id", R"({"id":"p"})",
       R"({"id":"p","kind":"","protocol":"","mode":"","name":"","url":"","command":"","models":[]})"},
      {"every field, models and settings out of order",
       R"({"encryptedKey":"v1:abc","models":[{"id":"m1","contextWindow":128000},{"tools":false,"id":"m2"}],)"
       R"("command":"/usr/bin/codex","url":"https://api.example.test/v1","name":"Work","mode":"cloud",)"
       R"("protocol":"responses","kind":"openai","id":"p","runtimeContextMode":"auto","runtimeContext":64000})",
       R"({"id":"p","kind":"openai","protocol":"responses","mode":"cloud","name":"Work",)"
       R"("url":"https://api.example.test/v1","command":"/usr/bin/codex",)"
       R"("models":[{"id":"m1","name":"","efforts":[],"contextWindow":128000.0,"tools":true},)"
       R"({"id":"m2","name":"","efforts":[],"contextWindow":null,"tools":false}],)"
       R"("encryptedKey":"v1:abc","runtimeContextMode":"auto","runtimeContext":64000})"},
  };
  record_cases::expect_writes(writes, RECORD_READER(provider_from_value), provider_to_value);
  // Leaving command out is accepted, as the first write case shows, but an explicit null is not. A
  // fault inside one model fails the whole provider, even when the models before it are good.
  const FailCase failures[] = {
      {"no id", R"({"kind":"openai"})", "missing field `id`"},
      {"command null", R"({"id":"p","command":null})", "invalid type: null, expected a string"},
      {"models not in a list", R"({"id":"p","models":{}})", "invalid type: map, expected a sequence"},
      {"a model without id", R"({"id":"p","models":[{"id":"a"},{"name":"b"}]})", "missing field `id`"},
      {"a model naming its id twice", R"({"id":"p","models":[{"id":"a","id":"b"}]})", "duplicate field `id`"},
  };
  record_cases::expect_failures(failures, RECORD_READER(provider_from_value));
}

// Model ids match exactly: another letter case, a trailing space or an empty text finds nothing.
// Two models may share an id, unlike two id members inside one model; the lookup then returns the
// earlier one, here the one named first.
TEST(ProviderRecord, LooksUpModelsAndTheStoredKey) {
  auto provider = record_cases::read_text(
      R"({"id":"p","models":[{"id":"a","name":"first"},{"id":"b"},{"id":"a","name":"second"}],"encryptedKey":"v1:k"})",
      RECORD_READER(provider_from_value));
  // Ends the test here on a failed read, because the lines below dereference the result.
  ASSERT_TRUE(provider.has_value());
  const ModelInfo* found = find_provider_model(*provider, "a");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "first");
  EXPECT_EQ(find_provider_model(*provider, "A"), nullptr);
  EXPECT_EQ(find_provider_model(*provider, "a "), nullptr);
  EXPECT_EQ(find_provider_model(*provider, ""), nullptr);
  EXPECT_EQ(encrypted_key_of(*provider), "v1:k");
}

// Each stored key is its member when that is a JSON text, and none otherwise.
TEST(ProviderRecord, StoredKeysAreTextMembersOnly) {
  // An empty member means the key is not set on the record at all, which differs from a member
  // holding JSON null. Both must give no stored key, while an empty text still counts as a stored
  // one.
  const struct {
    const char* what;
    std::optional<bj::value> member;
    std::optional<std::string> stored;
  } cases[] = {
      {"a text", bj::value("v1:k"), "v1:k"},
      {"an empty text", bj::value(""), ""},
      {"a number", bj::value(5), std::nullopt},
      {"null", bj::value(nullptr), std::nullopt},
      {"missing", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The same value goes under a different field name in each record, so each accessor is tried
    // both on its own member and on a record that holds only the other.
    Provider api;
    Provider management;
    if (c.member) {
      api.extra[kEncryptedKeyField] = *c.member;
      management.extra[kEncryptedManagementKeyField] = *c.member;
    }
    EXPECT_EQ(encrypted_key_of(api), c.stored);
    EXPECT_EQ(encrypted_management_key_of(management), c.stored);
    // Neither reads the other's member.
    EXPECT_EQ(encrypted_management_key_of(api), std::nullopt);
    EXPECT_EQ(encrypted_key_of(management), std::nullopt);
  }
}

// A null bio and a missing bio read alike and leave no member behind, but an empty bio is kept as
// an empty text. Unknown members such as color come after the profile's own.
TEST(ProfileRecord, WritesTheBioOnlyWhenPresent) {
  const WriteCase writes[] = {
      {"empty", "{}", R"({"name":"","avatar":""})"},
      {"null bio", R"({"name":"Ada","bio":null})", R"({"name":"Ada","avatar":""})"},
      {"every field and an extra", R"({"color":"teal","bio":"","avatar":"a.png","name":"Ada"})",
       R"({"name":"Ada","avatar":"a.png","bio":"","color":"teal"})"},
  };
  record_cases::expect_writes(writes, RECORD_READER(profile_from_value), profile_to_value);
  // No member of a profile is required, as the empty object above shows, so these failures come
  // from a wrong type only.
  const FailCase failures[] = {
      {"not an object", R"("Ada")", "invalid type: string \"Ada\", expected struct Profile"},
      {"name a number", R"({"name":1})", "invalid type: integer `1`, expected a string"},
  };
  record_cases::expect_failures(failures, RECORD_READER(profile_from_value));
}

// The defaults stand in only for missing members. An enabled that is present and null is refused
// instead of being taken as true.
TEST(SkillRecord, IsEnabledAndNotBuiltinByDefault) {
  const WriteCase writes[] = {
      {"only an id", R"({"id":"s"})",
       R"({"id":"s","name":"","description":"","content":"","builtin":false,"enabled":true})"},
      {"every field and an extra",
       R"({"source":"import","enabled":false,"builtin":true,"content":"---\nname: Review\n---\nCheck it.",)"
       R"("description":"Reviews","name":"Review","id":"s"})",
       R"({"id":"s","name":"Review","description":"Reviews","content":"---\nname: Review\n---\nCheck it.",)"
       R"("builtin":true,"enabled":false,"source":"import"})"},
  };
  record_cases::expect_writes(writes, RECORD_READER(skill_from_value), skill_to_value);
  const FailCase failures[] = {
      {"no id", R"({"name":"Review"})", "missing field `id`"},
      {"enabled null", R"({"id":"s","enabled":null})", "invalid type: null, expected a boolean"},
  };
  record_cases::expect_failures(failures, RECORD_READER(skill_from_value));
}

// Each group fills missing members with its defaults and writes its members in its own order,
// whatever order the input had.
TEST(SettingsGroups, WriteTheirDefaultsAndExtras) {
  // A double with no fraction is taken as a whole number and written without the point, so 30.0
  // comes back as 30. The largest threshold is 4294967295, which is 2^32 - 1.
  const WriteCase context[] = {
      {"empty", "{}", R"({"threshold":70,"autoCompact":true,"retrieval":true})"},
      {"a whole number written as a double", R"({"threshold":30.0,"retrieval":false,"note":1})",
       R"({"threshold":30,"autoCompact":true,"retrieval":false,"note":1})"},
      {"the largest value", R"({"threshold":4294967295})",
       R"({"threshold":4294967295,"autoCompact":true,"retrieval":true})"},
  };
  record_cases::expect_writes(context, RECORD_READER(context_settings_from_value), context_settings_to_value);
  const WriteCase execution[] = {
      {"empty", "{}", R"({"maxToolCallsBetweenUpdates":30,"detectLoops":true})"},
      {"set", R"({"detectLoops":false,"maxToolCallsBetweenUpdates":100})",
       R"({"maxToolCallsBetweenUpdates":100,"detectLoops":false})"},
  };
  record_cases::expect_writes(execution, RECORD_READER(execution_settings_from_value), execution_settings_to_value);
  const WriteCase subagents[] = {
      {"empty", "{}", R"({"enabled":false,"maxConcurrent":2})"},
      {"set", R"({"maxConcurrent":4,"enabled":true})", R"({"enabled":true,"maxConcurrent":4})"},
  };
  record_cases::expect_writes(subagents, RECORD_READER(subagent_settings_from_value), subagent_settings_to_value);
  // The revision is 64 bits wide and unsigned. Its largest value, 2^64 - 1, must come back digit
  // for digit, which a detour through a double would not preserve.
  const WriteCase usage[] = {
      {"empty", "{}", R"({"pauseAtPercent":5,"smartAutoComplete":false,"cutoffDefaultRevision":2})"},
      {"the largest revision", R"({"cutoffDefaultRevision":18446744073709551615,"pauseAtPercent":10.0})",
       R"({"pauseAtPercent":10,"smartAutoComplete":false,"cutoffDefaultRevision":18446744073709551615})"},
  };
  record_cases::expect_writes(usage, RECORD_READER(usage_limits_from_value), usage_limits_to_value);
}

// The wording separates two kinds of refusal. A whole number outside the range is an invalid
// value, even when written as a double such as -3.0, while a fraction such as 70.5 or anything
// that is not a number is an invalid type.
TEST(SettingsGroups, TakeOnlyWholeNumbersInRange) {
  const FailCase context[] = {
      {"not an object", "[]", "invalid type: sequence, expected struct ContextSettings"},
      {"negative", R"({"threshold":-1})", "invalid value: integer `-1`, expected u32"},
      {"too large", R"({"threshold":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"too large as a double", R"({"threshold":4294967296.0})",
       "invalid value: floating point `4294967296.0`, expected u32"},
      {"negative as a double", R"({"threshold":-3.0})", "invalid value: floating point `-3.0`, expected u32"},
      {"a fraction", R"({"threshold":70.5})", "invalid type: floating point `70.5`, expected u32"},
      {"text", R"({"threshold":"70"})", "invalid type: string \"70\", expected u32"},
      {"null", R"({"threshold":null})", "invalid type: null, expected u32"},
      {"a switch null", R"({"autoCompact":null})", "invalid type: null, expected a boolean"},
      {"repeated", R"({"threshold":1,"threshold":2})", "duplicate field `threshold`"},
  };
  record_cases::expect_failures(context, RECORD_READER(context_settings_from_value));
  // 2^64 is one more than a u64 can hold, and the message shows it as a floating point number
  // because it has already become one by then. The two members have different limits: 5000000000
  // is too large for the percent but would fit the revision.
  const FailCase usage[] = {
      {"not an object", "true", "invalid type: boolean `true`, expected struct UsageLimits"},
      {"a revision of 2^64", R"({"cutoffDefaultRevision":18446744073709551616})",
       "invalid value: floating point `1.8446744073709552e19`, expected u64"},
      {"a negative revision", R"({"cutoffDefaultRevision":-2})", "invalid value: integer `-2`, expected u64"},
      {"a percent beyond u32", R"({"pauseAtPercent":5000000000})", "invalid value: integer `5000000000`, expected u32"},
  };
  record_cases::expect_failures(usage, RECORD_READER(usage_limits_from_value));
  // The helper takes one reader per call, so each remaining group needs a table of its own.
  const FailCase others[] = {
      {"execution", R"({"maxToolCallsBetweenUpdates":true})", "invalid type: boolean `true`, expected u32"},
  };
  record_cases::expect_failures(others, RECORD_READER(execution_settings_from_value));
  const FailCase subagents[] = {
      {"subagents", R"({"maxConcurrent":1.5})", "invalid type: floating point `1.5`, expected u32"},
  };
  record_cases::expect_failures(subagents, RECORD_READER(subagent_settings_from_value));
}

}  // namespace
}  // namespace brackmoor::core
