/*
 * Pins down the texts and selections built from messages, jobs, command results, chats and skills
 * by comparing them with literal expected values. Several tests walk a table: JSON text is parsed,
 * passed on as a message or a plain value, and checked under a label that names the failing row.
 * Writing jobs goes through a collaborator, so a strict mock takes its place and fixes the order
 * of calls. The expected strings repeat lead phrases, separators and line breaks exactly, so a
 * change of wording in the implementation has to be made here too.
 */
#include "app-core/core/turn_neighbours.h"
#include "app-core/turn_texts/turn_texts.h"
#include "common/json/json.h"
#include "common/testing/json_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::core {
namespace {

namespace cj = common::json;

// Goes through message_from_value, so the cases start from the stored JSON form and not from
// fields filled by hand. The check is an EXPECT because the fatal ASSERT macros of GoogleTest need
// a function that returns void; after a failed read the test carries on with a default Message.
Message transcript_message(std::string_view text) {
  auto message = message_from_value(common::testing::parse(text));
  EXPECT_TRUE(message.has_value()) << text;
  return message ? std::move(*message) : Message();
}

TEST(MessagePromptText, AnInternalPromptTextWinsEvenWhenEmpty) {
  // A text under internalPrompt replaces the content even when empty, so the third row yields ""
  // and not "shown". The number 7 and null are not texts, and those rows fall back to the content.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"m","role":"user","content":"shown"})", "shown"},
      {R"({"id":"m","role":"user","content":"shown","internalPrompt":"hidden"})", "hidden"},
      {R"({"id":"m","role":"user","content":"shown","internalPrompt":""})", ""},
      {R"({"id":"m","role":"user","content":"shown","internalPrompt":7})", "shown"},
      {R"({"id":"m","role":"user","content":"shown","internalPrompt":null})", "shown"},
  };
  for (const auto& [message, text] : cases) {
    EXPECT_EQ(message_prompt_text(transcript_message(message)), text) << message;
  }
}

TEST(TranscriptEntry, KeepsSpokenMessagesAndAppendsWhatTheModelMayNeed) {
  struct Case {
    const char* what;
    const char* message;
    const char* entry;  ///< the entry's compact text, or null for none
  };
  // Rows compare the whole serialized entry, so key order counts, and so does dropping members
  // such as at and status. Row u4 has a usable internalPrompt but blank content, and still gives
  // no entry. In u5 only f1 and f4 have a cloud value other than null; the name of f4 is the
  // number 7, which becomes an empty text and leaves ": f4". Row a8 lists its members in another
  // order than the output, to show that answers, cloud files and saved results are appended in a
  // fixed order.
  const Case cases[] = {
      {"plain user message", R"({"id":"u1","role":"user","content":"Fix it","at":"T","status":"done"})",
       R"({"id":"u1","role":"user","content":"Fix it"})"},
      {"assistant with internal prompt", R"({"id":"a1","role":"assistant","content":"Done","internalPrompt":"X"})",
       R"({"id":"a1","role":"assistant","content":"X"})"},
      {"other role", R"({"id":"s1","role":"system","content":"rules"})", nullptr},
      {"with an error", R"({"id":"a2","role":"assistant","content":"half","error":"boom"})", nullptr},
      {"empty content", R"({"id":"u2","role":"user","content":""})", nullptr},
      {"content of Unicode white space only", R"({"id":"u3","role":"user","content":" \u00a0\u3000\n"})", nullptr},
      {"blank content, prompt text notwithstanding", R"({"id":"u4","role":"user","content":" ","internalPrompt":"x"})",
       nullptr},
      {"collected answers",
       R"({"id":"a3","role":"assistant","content":"Ok","questionAnswers":[{"q":"Which?","a":1.0}]})",
       R"({"id":"a3","role":"assistant","content":"Ok\nUser answers collected during this response: [{\"q\":\"Which?\",\"a\":1.0}]"})"},
      {"no answers collected", R"({"id":"a4","role":"assistant","content":"Ok","questionAnswers":[]})",
       R"({"id":"a4","role":"assistant","content":"Ok"})"},
      {"answers not a list", R"({"id":"a5","role":"assistant","content":"Ok","questionAnswers":{"q":1}})",
       R"({"id":"a5","role":"assistant","content":"Ok"})"},
      {"cloud references only for cloud files",
       R"({"id":"u5","role":"user","content":"See","attachments":[
            {"id":"f1","name":"a.txt","cloud":{"mode":"edit"},"workingPath":"/w/a.txt"},
            {"id":"f2","name":"b.txt"},
            {"id":"f3","name":"c.txt","cloud":null},
            {"id":"f4","name":7,"cloud":{"mode":"reference"},"workingPath":3}]})",
       R"({"id":"u5","role":"user","content":"See\nCloud file references (use read_attachment to fetch when needed): a.txt: f1; editable local path /w/a.txt; : f4; temporary read-only reference"})"},
      {"no cloud files", R"({"id":"u6","role":"user","content":"See","attachments":[{"id":"f2","name":"b.txt"}]})",
       R"({"id":"u6","role":"user","content":"See"})"},
      {"saved results",
       R"({"id":"a6","role":"assistant","content":"Ran","toolResults":[{"tool":"run_command","id":"r1"},{"id":"r2"}]})",
       R"({"id":"a6","role":"assistant","content":"Ran\nSaved tool results from this message: run_command: r1; : r2. Read them with read_tool_result when precise details are needed."})"},
      {"no saved results", R"({"id":"a7","role":"assistant","content":"Ran","toolResults":[]})",
       R"({"id":"a7","role":"assistant","content":"Ran"})"},
      {"all three in order",
       R"({"id":"a8","role":"assistant","content":"All","toolResults":[{"tool":"t","id":"r"}],
           "attachments":[{"id":"f","name":"n","cloud":{}}],"questionAnswers":["yes"]})",
       R"({"id":"a8","role":"assistant","content":"All\nUser answers collected during this response: [\"yes\"]\nCloud file references (use read_attachment to fetch when needed): n: f; temporary read-only reference\nSaved tool results from this message: t: r. Read them with read_tool_result when precise details are needed."})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto entry = transcript_entry(transcript_message(c.message));
    // Rows that expect no entry end here, so the fatal check below applies only to rows that must
    // have one.
    if (c.entry == nullptr) {
      EXPECT_FALSE(entry.has_value());
      continue;
    }
    // Fatal because the next step dereferences the optional. A failure leaves the test, so the
    // remaining rows are not run.
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(cj::to_string(*entry), c.entry);
  }
}

// The job test sets expectations on job_meta_to_value alone. Wrapped in StrictMock, a call to one
// of the other mocked methods fails the test.
class JobsNeighbours : public TurnNeighbours {
 public:
  MOCK_METHOD(std::string, base_instructions,
              (const bj::value&, std::string_view, std::string_view, std::string_view, std::string_view,
               std::string_view),
              (override));
  MOCK_METHOD(std::string, multi_model_instructions, (const bj::value&, std::string_view), (override));
  MOCK_METHOD(std::string, latest_assignment_note, (const bj::array&), (override));
  MOCK_METHOD(void, check_tool_loop, (LoopGuardState&, std::string_view, const bj::value&, const bj::value&),
              (override));
  // The return type needs its own parentheses: the comma inside std::pair would otherwise split it
  // into two macro arguments.
  MOCK_METHOD((std::pair<std::string, bool>), clip_layer_to_budget, (std::string, std::uint64_t), (override));
  MOCK_METHOD(void, build_message_flow, (Message&, const bj::object&), (override));
  MOCK_METHOD(Task<bool>, request_approval, (std::shared_ptr<AppCore>, bj::object, CancelHandle), (override));
  MOCK_METHOD(Task<Result<std::optional<bj::object>>>, ask_user_questions,
              (std::shared_ptr<AppCore>, std::string, std::string, std::string, bj::object, CancelHandle, bool),
              (override));
  MOCK_METHOD(bj::value, message_model_meta, (const ResolvedModel&), (override));
  MOCK_METHOD(bj::array, worker_tool_definitions, (), (override));
  MOCK_METHOD(bj::value, job_meta_to_value, (const SubagentJobSnapshot&), (override));
  MOCK_METHOD(void, update_message_worker, (AppCore&, std::string_view, std::string_view, const bj::value&),
              (override));
  MOCK_METHOD(bj::object, worker_report_json, (const bj::value&), (override));
};

TEST(JobsToJson, WritesEachJobInOrderWithNullForOneThatCannotBeWritten) {
  ::testing::StrictMock<JobsNeighbours> neighbours;
  // Runs before an expectation is set, so under StrictMock an empty list must return without
  // calling the neighbour.
  EXPECT_TRUE(jobs_to_json(neighbours, {}).empty());
  const std::vector<SubagentJobSnapshot> jobs = {
      {.id = "j1", .status = "running", .mode = "multi-model"},
      {.id = "j2", .status = "completed", .mode = ""},
      {.id = "j3", .status = "failed", .mode = ""},
  };
  ::testing::InSequence order;
  // The InSequence object above ties these expectations together in job order, and each accepts
  // one call, matched by the job's id. The answer for j2 is null, which must keep its second place
  // in the array so that positions still match the jobs.
  for (const auto& job : jobs) {
    auto written = job.id == "j2" ? bj::value(nullptr) : bj::value(bj::object{{"id", job.id}, {"status", job.status}});
    EXPECT_CALL(neighbours, job_meta_to_value(::testing::Field(&SubagentJobSnapshot::id, job.id)))
        .WillOnce(::testing::Return(written));
  }
  EXPECT_EQ(cj::to_string(jobs_to_json(neighbours, jobs)),
            R"([{"id":"j1","status":"running"},null,{"id":"j3","status":"failed"}])");
}

TEST(CommandOutputTexts, TakesTextsAndMessagesInKeyOrder) {
  // The keys decide what is read and in which order; the member order of the result plays no part.
  // The second row below lists error first, yet its text comes last, and extra is ignored because
  // it is not a key.
  constexpr std::array<std::string_view, 5> keys = {"stdout", "stderr", "output", "text", "error"};
  struct Case {
    const char* result;
    std::vector<std::string> texts;
  };
  // The empty stdout in the first row is kept as a text, while stderr adds nothing because its
  // object has no message. The third row gathers values that give nothing: a number, null, an
  // array and an object whose message is a number. A result that is not an object gives an empty
  // list.
  const Case cases[] = {
      {R"({"stdout":"","stderr":{"code":1},"error":{"message":"not found"}})", {"", "not found"}},
      {R"({"error":"late","text":"mid","output":"early","extra":"x"})", {"early", "mid", "late"}},
      {R"({"stdout":3,"stderr":null,"output":["a"],"text":{"message":4}})", {}},
      {R"("just text")", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command_output_texts(common::testing::parse(c.result), keys), c.texts) << c.result;
  }
}

TEST(ProjectUserChats, LeavesOutOtherProjectsAndInternalChats) {
  // Six copies of one fresh record, so the chats differ only in what is set below.
  std::vector<Chat> chats(6, new_chat_record());
  const std::array<std::pair<const char*, const char*>, 6> ids = {
      {{"c1", "p1"}, {"c2", "p2"}, {"c3", "p1"}, {"c4", "p1"}, {"c5", "p1"}, {"c6", "p1"}}};
  for (std::size_t i = 0; i < chats.size(); ++i) {
    chats[i].id = ids[i].first;
    chats[i].project_id = ids[i].second;
    chats[i].title = std::string("Title ") + ids[i].first;
  }
  // Indexes 2 to 4 are c3, c4 and c5, all in p1. Each gets a single flag, so a filter that misses
  // one of the three lets that chat through. c2 gets no flag and drops out by its project alone,
  // which leaves c1 and c6.
  chats[2].internal_agent = true;
  chats[3].internal_native = true;
  chats[4].multi_model_worker = true;
  Project project;
  project.id = "p1";
  const std::vector<ProjectUserChat> expected = {{"c1", "Title c1"}, {"c6", "Title c6"}};
  EXPECT_EQ(project_user_chats(chats, project), expected);
}

TEST(IsProjectSpecific, NeedsTheProjectScopeAndTheSameProjectIdText) {
  // Each failing row breaks one condition: a missing, different or null projectId, another scope,
  // a scope in the wrong case, and an array that holds the right words but is not an object.
  const std::pair<const char*, bool> cases[] = {
      {R"({"scope":"project","projectId":"p1"})", true},
      {R"({"scope":"project"})", false},
      {R"({"scope":"project","projectId":"p2"})", false},
      {R"({"scope":"project","projectId":null})", false},
      {R"({"scope":"global","projectId":"p1"})", false},
      {R"({"scope":"Project","projectId":"p1"})", false},
      {R"(["project","p1"])", false},
  };
  for (const auto& [specific, expected] : cases) {
    EXPECT_EQ(is_project_specific(common::testing::parse(specific), "p1"), expected) << specific;
  }
}

TEST(ReviewSkillOrder, AStableSortPutsTheReviewSkillFirstAndKeepsTheRest) {
  std::vector<Skill> skills;
  // The id ending in -x shows that ids are compared whole and not by prefix: it must stay between
  // a and b.
  for (const char* id : {"a", "builtin-project-review-x", "b", "builtin-project-review", "c"}) {
    Skill skill;
    skill.id = id;
    skills.push_back(skill);
  }
  // The projection gives false for the review skill and true for the other four, and false sorts
  // before true. The four equal keys keep their input order only because the sort is stable.
  std::ranges::stable_sort(skills, std::less<>(), review_skill_order);
  std::vector<std::string> order;
  for (const Skill& skill : skills) order.push_back(skill.id);
  EXPECT_EQ(order, (std::vector<std::string>{"builtin-project-review", "a", "builtin-project-review-x", "b", "c"}));
}

}  // namespace
}  // namespace brackmoor::core
