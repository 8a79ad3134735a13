// What a finished command teaches about the environment: classification by
// table (dash's "not found", Unicode white space, the 1,000-byte command,
// unfinished results, the probe forms), the recording on the message and in
// project memory through the core test support's strict host, and the
// outcome-record predicate.
#include "app-core/environment/failed_commands.h"

#include "app-core/core/tests/support/core_test.h"
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::core {
namespace {

using testing::CoreTest;
using testing::parse;

// One row of the classification table: a command, its tool result as JSON text, and the summary
// expected for the pair.
struct ClassifyCase {
  const char* name;
  std::string command;
  std::string result;
  /// kind, resourceType, capability and path as written, or "" for nothing.
  std::string expected;
  // GoogleTest finds this by argument-dependent lookup and prints the row's name for the parameter
  // instead of its raw bytes.
  friend void PrintTo(const ClassifyCase& row, std::ostream* out) { *out << row.name; }
};

// Reduces an operation to four fields in a fixed order. The observation time is left out because
// it comes from the clock and would differ between runs; the command and the quote have their own
// test below. An operation without a path shows null in the last place.
std::string summary(const std::optional<bj::object>& operation) {
  if (!operation) return "";
  return common::json::to_string(bj::array{operation->at("kind"), operation->at("resourceType"),
                                           operation->at("capability"), operation->at("path")});
}

class Classification : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(Classification, ByTable) {
  EXPECT_EQ(summary(classify_failed_command(GetParam().command, parse(GetParam().result))), GetParam().expected);
}

// Three bytes for "ls " and 997 for the filler make exactly 1,000, the longest command still
// classified; the row that adds one more "x" expects nothing.
const std::string kThousand = "ls " + std::string(997, 'x');

// Many rows come in pairs that differ in one point. The same "not found" output counts with code
// 127 but not with code 2, and a running or pending status outweighs a failing code or error flag.
// Codes 0 and 1.5 are no failure, even with a matching phrase. The later rows cover successful
// probes, where a line break inside the command ends the match. Row names become test names, so
// they keep to letters and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, Classification,
    ::testing::Values(
        ClassifyCase{"dash_not_found", "nosuchprog", R"({"status":"failed","code":127,"output":"/bin/sh: 1: nosuchprog: not found\n"})",
                     R"(["missing","executable","nosuchprog",null])"},
        ClassifyCase{"dash_not_found_needs_127", "nosuchprog", R"({"status":"failed","code":2,"output":"/bin/sh: 1: nosuchprog: not found"})", ""},
        ClassifyCase{"command_not_found", "npm test", R"({"isError":true,"stderr":"bash: npm: command not found"})",
                     R"(["missing","executable","npm",null])"},
        ClassifyCase{"no_module_named", "python3 app.py", R"({"exitCode":1,"stderr":"ModuleNotFoundError: No module named 'Flask'"})",
                     R"(["missing","package","Flask",null])"},
        ClassifyCase{"message_object_output", "node app.js", R"({"error":{"message":"Error: Cannot find module \"left-pad\""}})",
                     R"(["missing","package","left-pad",null])"},
        ClassifyCase{"windows_word", "Get-ChildItem", R"({"code":1,"output":"Get-ChildItem is not recognized"})",
                     R"(["compatibility","executable","Get-ChildItem",null])"},
        ClassifyCase{"cmd_in_capitals", "CMD /c dir", R"({"code":1,"output":"CMD: command not found"})",
                     R"(["compatibility","executable","CMD",null])"},
        ClassifyCase{"drive_path", "type C:\\x", R"({"code":1,"output":"type: command not found"})",
                     R"(["compatibility","executable","type",null])"},
        ClassifyCase{"exec_format", "./tool", R"({"code":126,"output":"./tool: Exec format error"})",
                     R"(["compatibility","executable","./tool",null])"},
        ClassifyCase{"running_is_never_classified", "npm test", R"({"status":"running","code":127,"output":"npm: command not found"})", ""},
        ClassifyCase{"pending_is_never_classified", "npm test", R"({"status":"pending","isError":true,"output":"command not found"})", ""},
        ClassifyCase{"exit_code_zero_is_no_failure", "npm test", R"({"exitCode":0,"output":"command not found"})", ""},
        ClassifyCase{"fraction_code_is_no_failure", "npm test", R"({"code":1.5,"output":"command not found"})", ""},
        ClassifyCase{"failure_without_a_phrase", "make", R"({"code":2,"output":"make: *** [all] Error 2"})", ""},
        ClassifyCase{"no_output", "npm test", R"({"code":127,"output":"  "})", ""},
        ClassifyCase{"thousand_bytes", kThousand, R"({"code":127,"output":"ls: command not found"})",
                     R"(["missing","executable","ls",null])"},
        ClassifyCase{"thousand_and_one_bytes", kThousand + "x", R"({"code":127,"output":"ls: command not found"})", ""},
        ClassifyCase{"unicode_space_splits_the_word", "npm\u3000test", R"({"code":127,"output":"npm: command not found"})",
                     R"(["missing","executable","npm",null])"},
        ClassifyCase{"which_discovery", "which node", R"({"code":0,"output":"/usr/bin/node\n"})",
                     R"(["discovery","executable","node","/usr/bin/node"])"},
        ClassifyCase{"where_with_a_drive", "where node", R"({"code":0,"output":"C:\\node\\node.exe"})",
                     R"(["discovery","executable","node","C:\\node\\node.exe"])"},
        ClassifyCase{"command_v_with_unicode_space", "command\u00A0-v\u2003git", R"({"code":0,"output":"/usr/bin/git"})",
                     R"(["discovery","executable","git","/usr/bin/git"])"},
        ClassifyCase{"line_end_is_not_the_end", "which node\nrm x", R"({"code":0,"output":"/usr/bin/node"})", ""},
        ClassifyCase{"version", "node --version", R"({"code":0,"output":"v20.1.0"})", R"(["version","executable","node",null])"},
        ClassifyCase{"package", "npm ls react --depth=0", R"({"code":0,"output":"react@18.2.0"})",
                     R"(["package","package","react",null])"},
        ClassifyCase{"module_resolution", "node -p require.resolve('express')", R"({"code":0,"output":"/app/node_modules/express/index.js"})",
                     R"(["discovery","package","express","/app/node_modules/express/index.js"])"},
        ClassifyCase{"other_success", "echo command not found", R"({"code":0,"output":"command not found"})", ""},
        ClassifyCase{"not_an_object", "npm test", R"("npm: command not found")", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClassificationQuote, KeepsEighteenHundredCharactersAndTheResultsOwnForm) {
  // The output is 11 + 1,900 + 11 = 1,922 characters long, so a quote of 1,800 ends inside the
  // filler and the second path lies beyond it.
  const std::string output = "/usr/bin/x\n" + std::string(1'900, 'e') + "\n/late/path";
  // The blanks and the tab around the command check that the stored command is trimmed.
  auto operation = classify_failed_command("  which x \t", bj::object{{"code", 0}, {"stdout", output}});
  ASSERT_TRUE(operation);
  EXPECT_EQ(operation->at("command"), "which x");
  EXPECT_EQ(operation->at("quote").as_string().size(), 1'800u);
  EXPECT_EQ(operation->at("path"), "/usr/bin/x");
  // A Boost.JSON object iterates in insertion order, so this comparison fixes the order of the
  // members as well as their names.
  std::vector<std::string> keys;
  for (const auto& member : *operation) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "resourceType", "capability", "command", "quote", "path",
                                            "observedAt"}));
}

// Records one fixed failure through a host whose environment and memory answers are members. The
// handlers read those members at call time, so a test can change an answer before or after it
// opens the core.
class RecordingTest : public CoreTest {
 protected:
  RecordingTest() {
    host->environment.on_probe_environment = [this](const ProjectRef&, const bj::value&) { return environment; };
    host->chat_index.on_project_memory_operation = [this](std::string_view operation, std::string_view project_id,
                                                          std::string_view chat_id, const std::vector<Chat>& chats,
                                                          const bj::object& args) -> Result<bj::value> {
      // Keeps each memory request as one object for later checks, with the chats reduced to their
      // count.
      memory_calls.push_back(bj::object{{"operation", operation}, {"projectId", project_id}, {"chatId", chat_id},
                                        {"chats", static_cast<std::uint64_t>(chats.size())}, {"args", args}});
      return memory_answer;
    };
  }

  // Varies only the message and the receipt id; chat, command and result stay the same, so
  // differences between calls come from those two or from the host's answers.
  Status record(const std::shared_ptr<AppCore>& core, std::string message_id, std::string receipt_id) {
    return run(record_environment_failure(core, "c1", std::move(message_id), "nosuchprog",
                                          parse(R"({"status":"failed","code":127,"output":"/bin/sh: 1: nosuchprog: not found"})"),
                                          std::move(receipt_id)));
  }

  // Reads the first message of "c1" from the core. Null means that no receipt list exists, which
  // differs from an empty list.
  bj::value receipts(const std::shared_ptr<AppCore>& core) {
    const Chat chat = chat_of(*core, "c1");
    const Message& message = chat.messages.front();
    const bj::value* found = message.extra.if_contains("operationalReceipts");
    return found ? *found : bj::value();
  }

  // The probe's answer. Its "id" is what makes it usable: without it nothing is recorded.
  bj::object environment = parse(R"({"id":"env-1","os":"linux"})").as_object();
  Result<bj::value> memory_answer = bj::value(bj::object{{"saved", true}});
  std::vector<bj::object> memory_calls;
};

// Records the same receipt id twice. The message keeps one receipt, while the memory is asked both
// times, so the guard against duplicates covers the message alone.
TEST_F(RecordingTest, LeavesAReceiptOnceAndAsksMemoryToLearn) {
  auto core = open_sample();
  (void)events->taken();
  EXPECT_TRUE(record(core, "m1", "r-1"));
  EXPECT_TRUE(record(core, "m1", "r-1"));  // the same stored result again
  EXPECT_EQ(common::json::to_string(receipts(core)),
            R"([{"chatId":"c1","messageId":"m1","quote":"/bin/sh: 1: nosuchprog: not found","receiptId":"r-1","kind":"operation"}])");
  // The repeated receipt doesn't hold back the second request.
  ASSERT_EQ(memory_calls.size(), 2u);
  const bj::object& call = memory_calls[0];
  EXPECT_EQ(call.at("operation"), "operation");
  EXPECT_EQ(call.at("projectId"), "p1");
  const bj::object& args = call.at("args").as_object();
  EXPECT_EQ(args.at("kind"), "fact");
  EXPECT_EQ(args.at("topic"), "nosuchprog");
  // The receipt id ties the memory request to the receipt kept on the message.
  EXPECT_EQ(args.at("source").as_object().at("receiptId"), "r-1");
  const bj::object& operation = args.at("metadata").as_object().at("operation").as_object();
  // The probed environment travels inside the operation, next to the kind found by classification.
  EXPECT_EQ(operation.at("environment"), bj::value(environment));
  EXPECT_EQ(operation.at("kind"), "missing");
  const auto sent = events->types();
  // One event for each of the two requests the memory accepted.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "project-memory-changed"), 2);
}

// Runs one past the limit with ids r-0 to r-100. The list keeps the first hundred and turns the
// newcomer away, so its last entry is r-99 and not r-100.
TEST_F(RecordingTest, KeepsAtMostAHundredReceipts) {
  auto core = open_sample();
  for (int i = 0; i < 101; ++i) EXPECT_TRUE(record(core, "m1", "r-" + std::to_string(i)));
  EXPECT_EQ(receipts(core).as_array().size(), 100u);
  EXPECT_EQ(receipts(core).as_array().back().as_object().at("receiptId"), "r-99");
  // The full list doesn't stop the learning: the memory is asked for the 101st failure too.
  EXPECT_EQ(memory_calls.size(), 101u);
}

TEST_F(RecordingTest, AMissingMessageOnlySkipsTheReceiptAndAProbeWithoutIdRecordsNothing) {
  auto core = open_sample();
  // An unknown message still counts as success, and the memory is asked although no receipt can be
  // stored.
  EXPECT_TRUE(record(core, "no-such-message", "r-1"));
  EXPECT_TRUE(receipts(core).is_null());
  EXPECT_EQ(memory_calls.size(), 1u);

  // The probe handler returns this member, so the next recording sees an environment without an
  // id.
  environment.erase("id");
  EXPECT_TRUE(record(core, "m1", "r-2"));
  EXPECT_TRUE(receipts(core).is_null());
  // Still the one request from the first recording: without an environment id, neither the message
  // nor the memory is touched.
  EXPECT_EQ(memory_calls.size(), 1u);
}

// The two records are independent: a memory error is returned to the caller, yet the receipt isn't
// taken back.
TEST_F(RecordingTest, AMemoryFailureIsTheAnswerAndTheReceiptStays) {
  memory_answer = std::unexpected(common::CoreError::service("Project memory is not available."));
  auto core = open_sample();
  (void)events->taken();
  // Comparing the whole error shows that it is passed on unchanged.
  EXPECT_EQ(record(core, "m1", "r-1"), std::unexpected(common::CoreError::service("Project memory is not available.")));
  EXPECT_EQ(receipts(core).as_array().size(), 1u);
  const auto sent = events->types();
  // The event reports a change in memory, so a refused request sends none.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "project-memory-changed"), 0);
}

// Starts from one record that matches and breaks one condition at a time, so each rejection can be
// put down to a single field.
TEST(OutcomeRecords, MatchOnlyTheVerifiedActiveRecordOfThisModelAndEndpoint) {
  Provider provider;
  provider.id = "prov";
  // The provider's address carries a query while the recorded endpoint has none, and the two still
  // match: the query is left out of the comparison on the provider's side.
  provider.url = "https://api.example/v1?key=1";
  const std::string base =
      R"({"status":"active","text":"q","metadata":{"modelId":"m1","providerId":"prov","endpoint":"https://api.example/v1",)"
      R"("category":"build","approvedQuote":"q","verified":true}})";
  EXPECT_TRUE(memory_matches_outcome("m1", provider, "build", parse(base)));
  // Each pair is a text to find and its replacement. The endpoint entry adds the query to the
  // record, which then no longer matches. The last two check types: the string "true" isn't the
  // boolean, and a numeric model id isn't "m1".
  const std::vector<std::pair<std::string, std::string>> changes = {
      {R"("status":"active")", R"("status":"superseded")"}, {R"("modelId":"m1")", R"("modelId":"m2")"},
      {R"("providerId":"prov")", R"("providerId":"other")"}, {R"(/v1",)", R"(/v1?key=1",)"},
      {R"("category":"build")", R"("category":"test")"},     {R"("approvedQuote":"q")", R"("approvedQuote":"r")"},
      {R"("verified":true)", R"("verified":"true")"},        {R"("modelId":"m1")", R"("modelId":1)"}};
  for (const auto& [from, to] : changes) {
    // A fresh copy for each entry keeps the changes from piling up.
    std::string text = base;
    // If the base text is changed so that an entry isn't found, replace throws std::out_of_range,
    // and the test fails instead of passing on an unchanged record.
    text.replace(text.find(from), from.size(), to);
    EXPECT_FALSE(memory_matches_outcome("m1", provider, "build", parse(text))) << to;
  }
  // A record that isn't an object gives false rather than an error.
  EXPECT_FALSE(memory_matches_outcome("m1", provider, "build", parse("[]")));
}

}  // namespace
}  // namespace brackmoor::core
