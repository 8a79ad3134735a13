/*
 * Pins down the JSON form of the smaller stored records, from selections and projects to quota
 * pauses. Each test gives a table of inputs with their exact written form and a table of inputs
 * with their exact error text to the shared runners. The records differ in three ways that the
 * tables make visible: whether unknown members are kept or dropped, whether an absent value is
 * written as null or left out, and which fields are required. A few direct checks cover field name
 * lookup and a second way of writing a selection.
 */
#include "app-core/records/model_info.h"
#include "app-core/records/multi_model.h"
#include "app-core/records/project.h"
#include "app-core/records/queued_prompt.h"
#include "app-core/records/quota_pause.h"
#include "app-core/records/selection.h"
#include "app-core/records/sidebar.h"

#include "app-core/records/tests/record_cases.h"

namespace brackmoor::core {
namespace {

using record_cases::FailCase;
using record_cases::WriteCase;

TEST(SelectionRecord, DropsOtherMembersAndRequiresProviderAndModel) {
  // A selection keeps no extra members, so note and x vanish. That also makes a repeated x
  // harmless, while a repeated providerId is refused in the failures below.
  const WriteCase writes[] = {
      {"other members dropped, effort defaults", R"({"modelId":"m","note":1,"providerId":"p"})",
       R"({"providerId":"p","modelId":"m","effort":""})"},
      {"a repeated unknown key does not matter", R"({"providerId":"p","x":1,"modelId":"m","x":2,"effort":"high"})",
       R"({"providerId":"p","modelId":"m","effort":"high"})"},
  };
  record_cases::expect_writes(writes, RECORD_READER(selection_from_value), selection_to_value);
  // An effort left out becomes an empty text, but an effort of null is an error: null does not
  // stand for absent here. When nothing is given, providerId is named before modelId.
  const FailCase failures[] = {
      {"not an object", "null", "invalid type: null, expected struct Selection"},
      {"empty", "{}", "missing field `providerId`"},
      {"no model", R"({"providerId":"p"})", "missing field `modelId`"},
      {"effort null", R"({"providerId":"p","modelId":"m","effort":null})", "invalid type: null, expected a string"},
      {"provider twice", R"({"providerId":"p","modelId":"m","providerId":"q"})", "duplicate field `providerId`"},
  };
  record_cases::expect_failures(failures, RECORD_READER(selection_from_value));
  // A selection can be written by two functions, and both must produce the same text, including
  // the empty effort.
  EXPECT_EQ(common::json::to_string(serialize_selection(Selection{"p", "m", ""})),
            R"({"providerId":"p","modelId":"m","effort":""})");
}

TEST(ProjectRecord, KeepsItsSettingsAmongTheExtraMembers) {
  // Only the id is required; name, path and access are written as empty texts when absent. The
  // member gitProviderId is not in the project's own table, so it survives as an extra and moves
  // behind access, although it came first in the input.
  const WriteCase writes[] = {
      {"only an id", R"({"id":"p1"})", R"({"id":"p1","name":"","path":"","access":""})"},
      {"git link kept after access",
       R"({"gitProviderId":"gh","access":"full","path":"/src/app","name":"App","id":"p1"})",
       R"({"id":"p1","name":"App","path":"/src/app","access":"full","gitProviderId":"gh"})"},
  };
  record_cases::expect_writes(writes, RECORD_READER(project_from_value), project_to_value);
  const FailCase failures[] = {
      {"no id", R"({"name":"App"})", "missing field `id`"},
      {"path a number", R"({"id":"p","path":0})", "invalid type: integer `0`, expected a string"},
  };
  record_cases::expect_failures(failures, RECORD_READER(project_from_value));
}

TEST(SidebarRecord, OpensBothSectionsByDefault) {
  // No field is required, so an empty object is a valid sidebar. A missing flag means open, which
  // makes it necessary to write false explicitly. The width is kept as an extra member.
  const WriteCase writes[] = {
      {"empty", "{}", R"({"skillsExpanded":true,"projectsExpanded":true,"collapsedProjects":[]})"},
      {"closed sections and extras",
       R"({"width":280,"collapsedProjects":["p1","p2"],"projectsExpanded":false,"skillsExpanded":false})",
       R"({"skillsExpanded":false,"projectsExpanded":false,"collapsedProjects":["p1","p2"],"width":280})"},
  };
  record_cases::expect_writes(writes, RECORD_READER(sidebar_from_value), sidebar_to_value);
  // A single wrong element fails the whole list: with ["p1",2] the error describes the 2 and "p1"
  // is not kept.
  const FailCase failures[] = {
      {"a project id that is no text", R"({"collapsedProjects":["p1",2]})",
       "invalid type: integer `2`, expected a string"},
      {"ids not in a list", R"({"collapsedProjects":"p1"})", "invalid type: string \"p1\", expected a sequence"},
      {"a flag null", R"({"skillsExpanded":null})", "invalid type: null, expected a boolean"},
  };
  record_cases::expect_failures(failures, RECORD_READER(sidebar_from_value));
}

TEST(MultiModelRecord, WritesAbsentRestoreAndWorkerAsNullButLeavesUpdatedAtOut) {
  // Only the two models are required, and the mode is off unless enabled says otherwise. The
  // nested selections follow their own rules, so an absent effort is filled in as an empty text
  // inside primary, secondary and restoreSelection alike.
  const WriteCase writes[] = {
      {"the two models only",
       R"({"secondary":{"providerId":"b","modelId":"y"},"primary":{"providerId":"a","modelId":"x","effort":"low"}})",
       R"({"enabled":false,"primary":{"providerId":"a","modelId":"x","effort":"low"},)"
       R"("secondary":{"providerId":"b","modelId":"y","effort":""},"restoreSelection":null,"workerChatId":null})"},
      {"every field and an extra",
       R"({"mode":"review","updatedAt":"2024-05-01T10:00:00.000Z","workerChatId":"w","enabled":true,)"
       R"("restoreSelection":{"providerId":"r","modelId":"z"},"primary":{"providerId":"a","modelId":"x"},)"
       R"("secondary":{"providerId":"b","modelId":"y"}})",
       R"({"enabled":true,"primary":{"providerId":"a","modelId":"x","effort":""},)"
       R"("secondary":{"providerId":"b","modelId":"y","effort":""},)"
       R"("restoreSelection":{"providerId":"r","modelId":"z","effort":""},"workerChatId":"w",)"
       R"("updatedAt":"2024-05-01T10:00:00.000Z","mode":"review"})"},
  };
  record_cases::expect_writes(writes, RECORD_READER(multi_model_from_value), multi_model_to_value);
  // Errors from a nested selection come through with their own text and no hint of which member
  // they belong to. The repeat row has providerId once in the primary and twice in the secondary:
  // only a repeat within the same object counts.
  const FailCase failures[] = {
      {"no primary", R"({"secondary":{"providerId":"b","modelId":"y"}})", "missing field `primary`"},
      {"no secondary", R"({"primary":{"providerId":"b","modelId":"y"}})", "missing field `secondary`"},
      {"a primary without model", R"({"primary":{"providerId":"a"},"secondary":{"providerId":"b","modelId":"y"}})",
       "missing field `modelId`"},
      {"a null primary", R"({"primary":null,"secondary":{"providerId":"b","modelId":"y"}})",
       "invalid type: null, expected struct Selection"},
      {"a restore selection that is no object",
       R"({"primary":{"providerId":"a","modelId":"x"},"secondary":{"providerId":"b","modelId":"y"},"restoreSelection":3})",
       "invalid type: integer `3`, expected struct Selection"},
      {"a repeat inside the secondary",
       R"({"primary":{"providerId":"a","modelId":"x"},"secondary":{"providerId":"b","providerId":"c","modelId":"y"}})",
       "duplicate field `providerId`"},
  };
  record_cases::expect_failures(failures, RECORD_READER(multi_model_from_value));
  // The lookup is exact in case, so "UpdatedAt" falls to Extra although updatedAt is a field.
  EXPECT_EQ(multi_model_field_index("restoreSelection"), MultiModelField::RestoreSelection);
  EXPECT_EQ(multi_model_field_index("UpdatedAt"), MultiModelField::Extra);
}

TEST(ModelInfoRecord, WritesTheContextWindowInFloatingPointForm) {
  // The window is held as a floating-point number, so the input 200000 comes back as 200000.0, and
  // reading that form again changes nothing. An absent window is written as null. Tools default to
  // true, so a model that cannot use them has to say so.
  const WriteCase writes[] = {
      {"a whole context window", R"({"id":"m","contextWindow":200000})",
       R"({"id":"m","name":"","efforts":[],"contextWindow":200000.0,"tools":true})"},
      {"no context window", R"({"id":"m"})", R"({"id":"m","name":"","efforts":[],"contextWindow":null,"tools":true})"},
      {"every field and extras",
       R"({"referencePricing":{"input":0.5},"tools":false,"contextWindow":1.5e300,"efforts":["low","high"],)"
       R"("name":"Model M","id":"m","wireId":"m-1"})",
       R"({"id":"m","name":"Model M","efforts":["low","high"],"contextWindow":1.5e300,"tools":false,)"
       R"("referencePricing":{"input":0.5},"wireId":"m-1"})"},
  };
  // The writer's result only has to be something to_string accepts, so this record's differently
  // named writer fits the same runner.
  record_cases::expect_writes(writes, RECORD_READER(model_info_from_value), write_model_info_record);
  // The window must be a JSON number: a text such as "128k" is refused, not interpreted. An absent
  // efforts list is read as empty, but a null one is an error.
  const FailCase failures[] = {
      {"no id", R"({"name":"x"})", "missing field `id`"},
      {"a context window in text", R"({"id":"m","contextWindow":"128k"})",
       "invalid type: string \"128k\", expected f64"},
      {"an effort that is no text", R"({"id":"m","efforts":["low",1]})",
       "invalid type: integer `1`, expected a string"},
      {"efforts null", R"({"id":"m","efforts":null})", "invalid type: null, expected a sequence"},
      {"tools in text", R"({"id":"m","tools":"yes"})", "invalid type: string \"yes\", expected a boolean"},
  };
  record_cases::expect_failures(failures, RECORD_READER(model_info_from_value));
}

TEST(QueuedPromptRecord, WritesEveryFieldAlwaysAndFalseSteeringToo) {
  // Unlike a message, which leaves out a false steering flag, a queued prompt writes it. The
  // elements of attachmentNames are kept as they come, be they objects, texts or numbers, and the
  // unknown origin moves to the end.
  const WriteCase writes[] = {
      {"id and prompt only", R"({"prompt":"next","id":"q"})",
       R"({"id":"q","prompt":"next","imageIds":[],"fileIds":[],"attachmentNames":[],"steering":false,"at":""})"},
      {"attachment names of any kind and an extra",
       R"({"id":"q","prompt":"p","origin":"remote","attachmentNames":[{"id":"f1","name":"a.txt"},"b.png",3],)"
       R"("fileIds":["f1"],"imageIds":["i1"],"steering":true,"at":"2024-05-01T10:00:00.000Z"})",
       R"({"id":"q","prompt":"p","imageIds":["i1"],"fileIds":["f1"],"attachmentNames":[{"id":"f1","name":"a.txt"},"b.png",3],)"
       R"("steering":true,"at":"2024-05-01T10:00:00.000Z","origin":"remote"})"},
  };
  record_cases::expect_writes(writes, RECORD_READER(queued_prompt_from_value), queued_prompt_to_value);
  // The two id lists accept nothing but texts, in contrast to attachmentNames, where only the list
  // itself is checked. With both required fields missing, id is the one reported.
  const FailCase failures[] = {
      {"neither id nor prompt", "{}", "missing field `id`"},
      {"no prompt", R"({"id":"q"})", "missing field `prompt`"},
      {"an image id that is no text", R"({"id":"q","prompt":"p","imageIds":[null]})",
       "invalid type: null, expected a string"},
      {"attachment names not in a list", R"({"id":"q","prompt":"p","attachmentNames":{}})",
       "invalid type: map, expected a sequence"},
  };
  record_cases::expect_failures(failures, RECORD_READER(queued_prompt_from_value));
  EXPECT_EQ(queued_prompt_field_index("attachmentNames"), QueuedPromptField::AttachmentNames);
  // Differs from imageIds in one capital letter, and that is enough to make it an extra member.
  EXPECT_EQ(queued_prompt_field_index("imageids"), QueuedPromptField::Extra);
}

TEST(PauseWindowRecord, DropsOtherMembersAndWritesAnAbsentResetAsNull) {
  // Like a selection, a window keeps no extra members, so label is dropped. The reset time is a
  // floating-point value: 1718000000000 is written as 1718000000000.0, and an absent one as null.
  const WriteCase writes[] = {
      {"no reset time", R"({"id":"five_hour"})", R"({"id":"five_hour","resetsAt":null})"},
      {"a whole reset time and a dropped member", R"({"label":"x","resetsAt":1718000000000,"id":"weekly"})",
       R"({"id":"weekly","resetsAt":1718000000000.0})"},
  };
  record_cases::expect_writes(writes, RECORD_READER(pause_window_from_value), pause_window_to_value);
  // The reset time may be missing, but if present it must be a number; the text "soon" is refused.
  const FailCase failures[] = {
      {"no id", R"({"resetsAt":1})", "missing field `id`"},
      {"a reset time in text", R"({"id":"w","resetsAt":"soon"})", "invalid type: string \"soon\", expected f64"},
  };
  record_cases::expect_failures(failures, RECORD_READER(pause_window_from_value));
}

TEST(QuotaPauseRecord, WritesItsStartAsAnIntegerAndOptionalTailsWhenPresent) {
  // Two kinds of absence meet in this record. The accountKey and lastMessageId members are written
  // as null, while waitReason, role, providerId, roles and assignment are left out altogether. A
  // null in the input counts as absent for both kinds. The start is a signed integer, so a
  // negative value survives, whereas the reset times inside windows keep their fraction.
  const WriteCase writes[] = {
      {"only the context key", R"({"contextKey":"k"})",
       R"({"contextKey":"k","accountKey":null,"windows":[],"lastMessageId":null,"pausedAt":0})"},
      {"every field and an extra",
       R"({"note":"n","assignment":{"task":1},"roles":["primary"],"providerId":"p","role":"worker",)"
       R"("waitReason":"Waiting for a fresh account reading.","pausedAt":-1718000000000,"lastMessageId":"m9",)"
       R"("windows":[{"id":"five_hour","resetsAt":1718000000000.5},{"id":"weekly"}],"accountKey":"acct","contextKey":"k"})",
       R"({"contextKey":"k","accountKey":"acct","windows":[{"id":"five_hour","resetsAt":1718000000000.5},)"
       R"({"id":"weekly","resetsAt":null}],"lastMessageId":"m9","pausedAt":-1718000000000,)"
       R"("waitReason":"Waiting for a fresh account reading.","role":"worker","providerId":"p","roles":["primary"],)"
       R"("assignment":{"task":1},"note":"n"})"},
      {"null optionals", R"({"contextKey":"k","accountKey":null,"waitReason":null,"roles":null})",
       R"({"contextKey":"k","accountKey":null,"windows":[],"lastMessageId":null,"pausedAt":0})"},
  };
  record_cases::expect_writes(writes, RECORD_READER(quota_pause_from_value), quota_pause_to_value);
  // The start must be written as an integer: even 2.0 is refused, although its value is whole. The
  // number 9223372036854775808 is one more than a signed 64-bit integer can hold, so it is
  // reported as an invalid value and not as an invalid type. One window without an id fails the
  // whole record, even after a good one.
  const FailCase failures[] = {
      {"no context key", R"({"pausedAt":1})", "missing field `contextKey`"},
      {"a fractional start", R"({"contextKey":"k","pausedAt":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {"a whole start in floating-point form", R"({"contextKey":"k","pausedAt":2.0})",
       "invalid type: floating point `2.0`, expected i64"},
      {"a start beyond the signed range", R"({"contextKey":"k","pausedAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"a window without id", R"({"contextKey":"k","windows":[{"id":"a"},{"resetsAt":1}]})", "missing field `id`"},
      {"windows null", R"({"contextKey":"k","windows":null})", "invalid type: null, expected a sequence"},
  };
  record_cases::expect_failures(failures, RECORD_READER(quota_pause_from_value));
  EXPECT_EQ(quota_pause_field_index("pausedAt"), QuotaPauseField::PausedAt);
  EXPECT_EQ(quota_pause_field_index("assignment"), QuotaPauseField::Assignment);
  // The lookup knows only the spelling used in the JSON, so the form with an underscore is treated
  // as an unknown member.
  EXPECT_EQ(quota_pause_field_index("paused_at"), QuotaPauseField::Extra);
}

}  // namespace
}  // namespace brackmoor::core
