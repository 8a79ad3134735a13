/*
 * Pins the exact JSON text of the answers that cloud operations write. Each test fills a record,
 * sends it through its to_json function and compares the serialized text, so member order,
 * escaping and the absence of empty optionals are checked along with the values.
 */
#include "cloud/records/operation_answers.h"
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace brackmoor::cloud {
namespace {

std::string answer_text(const bj::object& object) { return common::json::to_string(object); }

// Both optionals are empty here, so the text has to end right after "readOnly", with no null in
// their place.
TEST(StagedFileForm, AReferenceIsReadOnlyAndCarriesNoContent) {
  const StagedFile reference{"l1",         "notes.md",  "chat", CloudAttachment{"c1", "l1", "reference"},
                             std::nullopt, std::nullopt};
  EXPECT_EQ(answer_text(staged_file_to_json(reference)),
            R"({"id":"l1","kind":"file","name":"notes.md","chatId":"chat",)"
            R"("cloud":{"connectionId":"c1","linkId":"l1","mode":"reference"},"readOnly":true})");
}

TEST(StagedFileForm, AnEditCarriesItsWorkingPathAndNoteAndIsWritable) {
  const StagedFile edit{"l2",
                        "a.txt",
                        "chat",
                        CloudAttachment{"c1", "l2", "edit"},
                        ".brackmoor-cloud/l2/a.txt",
                        "Editable cloud working copy: .brackmoor-cloud/l2/a.txt. Edit this local file using project "
                        "tools. The user publishes it explicitly to Work."};
  EXPECT_EQ(answer_text(staged_file_to_json(edit)),
            R"({"id":"l2","kind":"file","name":"a.txt","chatId":"chat",)"
            R"("cloud":{"connectionId":"c1","linkId":"l2","mode":"edit"},"readOnly":false,)"
            R"("workingPath":".brackmoor-cloud/l2/a.txt","content":"Editable cloud working copy: )"
            R"(.brackmoor-cloud/l2/a.txt. Edit this local file using project tools. The user publishes it )"
            R"(explicitly to Work."})");
  // Only the exact mode "reference" is read-only.
  StagedFile other = edit;
  // The comparison with "reference" is case-sensitive, so a capital R makes the file writable.
  other.cloud.mode = "Reference";
  // With both optionals cleared "readOnly" becomes the last member, which the ends_with check with
  // its closing brace relies on.
  other.working_path.reset();
  other.content.reset();
  EXPECT_TRUE(answer_text(staged_file_to_json(other)).ends_with(R"("readOnly":false})"));
}

TEST(DeletePlanForm, AlwaysHasItsThreeMembersInOrder) {
  // The second name contains quotes, which must come out escaped inside the array.
  EXPECT_EQ(answer_text(delete_plan_to_json(DeletePlan{"tok", {"b.txt", "a \"q\".txt"}, "Work"})),
            R"({"token":"tok","names":["b.txt","a \"q\".txt"],"provider":"Work"})");
  // An empty plan still writes its members: "names" is [] and the texts are "".
  EXPECT_EQ(answer_text(delete_plan_to_json(DeletePlan{})), R"({"token":"","names":[],"provider":""})");
}

TEST(UploadResultForm, WritesSkippedAndErrorOnlyWhenPresent) {
  struct Case {
    UploadResult result;
    std::string text;
  };
  // The last two cases tell a skipped flag of true from one of false: both are written, and just
  // an empty optional drops the member.
  const Case cases[] = {
      {UploadResult{"a.txt", true, std::nullopt, std::nullopt}, R"({"name":"a.txt","uploaded":true})"},
      {UploadResult{"a.txt", false, std::nullopt, "Invalid upload filename."},
       R"({"name":"a.txt","uploaded":false,"error":"Invalid upload filename."})"},
      {UploadResult{"a.txt", false, true, std::nullopt}, R"({"name":"a.txt","uploaded":false,"skipped":true})"},
      {UploadResult{"a.txt", false, false, "x"}, R"({"name":"a.txt","uploaded":false,"skipped":false,"error":"x"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer_text(upload_result_to_json(c.result)), c.text);
}

}  // namespace
}  // namespace brackmoor::cloud
