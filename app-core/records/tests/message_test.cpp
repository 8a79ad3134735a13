/*
 * Pins down how a chat message is read from JSON and written back, including the order of members
 * and the exact error texts. The table tests hand their cases to the runners in record_cases,
 * which read each input from a borrowed and from an owned value and, for successful cases, read
 * the written form again. The remaining tests work on Message directly: copying, assigning and
 * comparing its optional members, and looking up field names.
 */
#include "app-core/records/message.h"

#include "app-core/records/tests/record_cases.h"

namespace brackmoor::core {
namespace {

using record_cases::FailCase;
using record_cases::WriteCase;

// The reader is overloaded, and a bare overloaded name cannot be deduced as a template argument.
// The lambda from the macro leaves the choice of overload to each call.
const auto kReadMessage = RECORD_READER(message_from_value);

TEST(MessageRecord, WritesItsFieldsInTableOrderThenItsExtraMembers) {
  // The id, role, content and at members are written even when the last two are empty, while the
  // others appear only when they hold something. An unknown member such as steeringStatus follows
  // at. For a repeated extra key, x:1, y:true, x:[2] is written as x:[2], y:true: the later value
  // moves into the earlier place.
  const WriteCase cases[] = {
      {"only id and role", R"({"role":"user","id":"m1"})", R"({"id":"m1","role":"user","content":"","at":""})"},
      {"every field, read out of order",
       R"({"steeringStatus":"sending","at":"2024-05-01T10:00:00.000Z","multiModel":{"role":"primary"},)"
       R"("usageTotals":{"input":12,"cost":0.25},"steering":true,"automated":true,"error":"boom","provider":"p",)"
       R"("model":"m","attachments":[{"name":"a.txt"}],"images":["img-1"],"toolResults":[{"id":"t"}],)"
       R"("changes":[],"activities":[{"id":"a1","status":"done"}],"flow":[{"type":"text"}],"thinking":"hmm",)"
       R"("status":"completed","content":"Hello \"you\"\n","role":"assistant","id":"m2","zeta":null})",
       R"({"id":"m2","role":"assistant","content":"Hello \"you\"\n","status":"completed","thinking":"hmm",)"
       R"("flow":[{"type":"text"}],"activities":[{"id":"a1","status":"done"}],"changes":[],"toolResults":[{"id":"t"}],)"
       R"("images":["img-1"],"attachments":[{"name":"a.txt"}],"model":"m","provider":"p","error":"boom",)"
       R"("automated":true,"steering":true,"usageTotals":{"input":12,"cost":0.25},"multiModel":{"role":"primary"},)"
       R"("at":"2024-05-01T10:00:00.000Z","steeringStatus":"sending","zeta":null})"},
      {"null optionals are absent, empty ones present",
       R"({"id":"m","role":"r","status":null,"thinking":"","flow":null,"activities":[],"usageTotals":null,)"
       R"("multiModel":0,"error":null})",
       R"({"id":"m","role":"r","content":"","thinking":"","activities":[],"multiModel":0,"at":""})"},
      {"false flags are not written", R"({"id":"m","role":"r","automated":false,"steering":false})",
       R"({"id":"m","role":"r","content":"","at":""})"},
      {"an empty usage object is kept", R"({"id":"m","role":"r","usageTotals":{}})",
       R"({"id":"m","role":"r","content":"","usageTotals":{},"at":""})"},
      {"a repeated extra key keeps its first place and its last value",
       R"({"x":1,"id":"m","y":true,"role":"r","x":[2]})",
       R"({"id":"m","role":"r","content":"","at":"","x":[2],"y":true})"},
      {"keys differing in case and the empty key are extra members",
       R"({"id":"m","role":"r","ID":"M","Role":"R","":1})",
       R"({"id":"m","role":"r","content":"","at":"","ID":"M","Role":"R","":1})"},
      {"repeats inside opaque values are not the message's",
       R"({"id":"m","role":"r","flow":[{"k":1,"k":2}],"usageTotals":{"n":1,"n":2}})",
       R"({"id":"m","role":"r","content":"","flow":[{"k":2}],"usageTotals":{"n":2},"at":""})"},
  };
  // The written text is also read and written once more, so each expected form has to reproduce
  // itself exactly.
  record_cases::expect_writes(cases, kReadMessage, message_to_value);
}

TEST(MessageRecord, RefusesWhatItCannotHold) {
  // The expected texts also fix which error wins when several apply. With both required fields
  // absent, id is named before role. When at is repeated ahead of a second id, the error names at,
  // following the input and not the table. A null is refused for content and automated, although
  // it counts as absent for optional members such as status.
  const FailCase cases[] = {
      {"not an object", R"(["m"])", "invalid type: sequence, expected struct Message"},
      {"no id and no role", R"({"content":"x"})", "missing field `id`"},
      {"no role", R"({"id":"m"})", "missing field `role`"},
      {"case variants are not the fields", R"({"ID":"m","Role":"r"})", "missing field `id`"},
      {"role twice with equal values", R"({"id":"m","role":"r","role":"r"})", "duplicate field `role`"},
      {"the first field repeated in the text", R"({"id":"m","at":"","at":"","id":"n","role":"r"})",
       "duplicate field `at`"},
      {"id a number", R"({"id":5,"role":"r"})", "invalid type: integer `5`, expected a string"},
      {"content null", R"({"id":"m","role":"r","content":null})", "invalid type: null, expected a string"},
      {"status a number", R"({"id":"m","role":"r","status":1.5})",
       "invalid type: floating point `1.5`, expected a string"},
      {"flow an object", R"({"id":"m","role":"r","flow":{}})", "invalid type: map, expected a sequence"},
      {"images a string", R"({"id":"m","role":"r","images":"x"})", "invalid type: string \"x\", expected a sequence"},
      {"automated null", R"({"id":"m","role":"r","automated":null})", "invalid type: null, expected a boolean"},
      {"steering a number", R"({"id":"m","role":"r","steering":1})", "invalid type: integer `1`, expected a boolean"},
      // Members are checked in their order before the required ones.
      {"a wrong member before a missing id", R"({"role":"r","at":7})", "invalid type: integer `7`, expected a string"},
  };
  record_cases::expect_failures(cases, kReadMessage);
}

// The members kept on the heap are values like the others: a copy owns its
// own, assignment and comparison look at the values, and an empty member
// stays apart from an empty value.
TEST(MessageRecord, MembersOnTheHeapCopyAndCompareAsValues) {
  Message original;
  original.id = "m";
  original.flow = bj::array{"a"};
  // Present but empty, which is a different state from absent; the comparisons further down depend
  // on it.
  original.thinking = "";
  Message copy = original;
  EXPECT_EQ(copy, original);
  // Both edits work in place through the copy's members. If the copy shared their heap storage,
  // the original would show "b" and "more" as well.
  copy.flow->push_back("b");
  copy.thinking->append("more");
  EXPECT_EQ(*original.flow, bj::array{"a"});
  EXPECT_EQ(original.thinking, "");
  EXPECT_NE(copy, original);

  copy = original;  // into members that hold values already
  EXPECT_EQ(copy, original);
  // Only the id is set and it matches the original's, so the later inequality comes from flow and
  // thinking alone.
  Message empty;
  empty.id = "m";
  copy = empty;  // and back to empty
  EXPECT_FALSE(copy.flow.has_value());
  EXPECT_FALSE(copy.thinking);
  EXPECT_NE(copy, original);  // absent is not the empty text
  // An absent text equals nullopt but not "", so comparing with an empty string does not detect
  // absence.
  EXPECT_TRUE(copy.thinking == std::nullopt);
  EXPECT_FALSE(copy.thinking == "");

  // The original is not used after this point, since its members may have been emptied by the
  // move.
  Message moved = std::move(original);
  EXPECT_EQ(*moved.flow, bj::array{"a"});
  // The member accepts a whole std::optional as well as a plain text, and nullopt clears it again.
  // Asking an empty one for its value throws, as std::optional does.
  copy.error = std::optional<std::string>("boom");
  EXPECT_EQ(copy.error.value_or("none"), "boom");
  copy.error = std::nullopt;
  EXPECT_EQ(copy.error.value_or("none"), "none");
  EXPECT_THROW((void)copy.error.value(), std::bad_optional_access);
}

TEST(MessageRecord, FieldIndexComparesExactly) {
  EXPECT_EQ(message_field_index("id"), MessageField::Id);
  EXPECT_EQ(message_field_index("toolResults"), MessageField::ToolResults);
  EXPECT_EQ(message_field_index("usageTotals"), MessageField::UsageTotals);
  EXPECT_EQ(message_field_index("at"), MessageField::At);
  // Near misses in case, spelling and trailing space fall to Extra, and so does steeringStatus,
  // which is why the writing test finds it behind the table's own members.
  for (const char* other : {"", "ID", "tool_results", "at ", "steeringStatus"})
    EXPECT_EQ(message_field_index(other), MessageField::Extra) << other;
}

}  // namespace
}  // namespace brackmoor::core
