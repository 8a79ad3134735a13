// The built-in catalogue against the definitions written out by hand in
// data/builtin_tool_catalog.jsonl, one compact definition per line, and its
// schemas against the arguments models send.
#include "app-core/tools/builtin_tools.h"
#include "common/json/json.h"
#include "common/json/tool_arguments.h"
#include "common/testing/json_text.h"
#include "common/testing/source_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::core {
namespace {

// Checks the catalogue both as text and as working schemas. The definitions are serialized and
// compared, position by position, with lines read from a data file, and object_schema is tried
// separately for member order. A table of argument strings is then run through the argument
// checker against parameters looked up in a freshly built catalogue.
std::vector<std::string> expected_catalog_lines() {
  const auto path = common::testing::source_file(__FILE__).parent_path() / "data" / "builtin_tool_catalog.jsonl";
  // Binary mode keeps the bytes as stored; a carriage return before the newline would remain in
  // the line and fail the comparison.
  std::ifstream in(path, std::ios::binary);
  // EXPECT is used because a function that returns a value cannot contain a fatal ASSERT. An
  // unopened file gives an empty vector, which the caller's size check then stops on.
  EXPECT_TRUE(in) << path;
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(BuiltinToolCatalog, MatchesTheWrittenDefinitionsByteForByte) {
  const std::vector<std::string> expected = expected_catalog_lines();
  ASSERT_EQ(expected.size(), 17u);
  const bj::array catalog = build_builtin_tool_catalog();
  // Fatal, because the loop indexes both containers with the same i.
  ASSERT_EQ(catalog.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Comparing text makes member order count, which Boost.JSON's object equality ignores.
    EXPECT_EQ(common::json::to_string(catalog[i]), expected[i]) << "definition " << i + 1;
  }
  // A second build must equal the first, so no call may leave state behind that alters the next.
  EXPECT_EQ(build_builtin_tool_catalog(), catalog);
}

TEST(BuiltinToolCatalog, ObjectSchemaKeepsTheGivenOrders) {
  // The names run against alphabetical order, so any sorting would show.
  const bj::object schema =
      object_schema(bj::object{{"zeta", bj::object{{"type", "string"}}}, {"alpha", bj::object{{"type", "integer"}}}},
                    {"zeta", "alpha"});
  EXPECT_EQ(common::json::to_string(schema),
            R"({"type":"object","properties":{"zeta":{"type":"string"},"alpha":{"type":"integer"}},)"
            R"("required":["zeta","alpha"],"additionalProperties":false})");
}

// Returns a reference into the given catalogue, which must outlive it; an unknown name throws and
// fails the test.
const bj::value& tool_parameters(const bj::array& catalog, std::string_view name) {
  for (const bj::value& tool : catalog) {
    if (tool.at("name").as_string() == name) return tool.at("parameters");
  }
  throw std::runtime_error("no built-in tool " + std::string(name));
}

// plan_of(2) gives two pending steps, "step 0" and "step 1", separated by a comma.
std::string plan_of(int steps) {
  std::string text = R"({"steps":[)";
  for (int i = 0; i < steps; ++i) {
    if (i != 0) text += ',';
    text += R"({"step":"step )" + std::to_string(i) + R"(","status":"pending"})";
  }
  return text + "]}";
}

struct ArgumentCase {
  std::string_view tool;
  std::string arguments;
  bool accepted;
};

TEST(BuiltinToolCatalog, SchemasAcceptAndRefuseWhatTheToolsExpect) {
  const bj::array catalog = build_builtin_tool_catalog();
  // Each refused row breaks a single rule, so a wrong verdict points to that rule.
  // {"timeout_ms":0} is within range, for instance, and fails for the missing id alone.
  const ArgumentCase cases[] = {
      // The step limit belongs to the tool, not to the schema.
      {kUpdatePlanTool, plan_of(13), true},
      {kUpdatePlanTool, R"({"steps":[{"step":"a","status":"done"}]})", false},
      {kUpdatePlanTool, R"({"steps":[{"step":"a","status":"pending","note":"x"}]})", false},
      {kAgentListTool, "{}", true},
      {kAgentListTool, R"({"extra":1})", false},
      {kAgentWaitTool, R"({"id":"j1","timeout_ms":30000})", true},
      {kAgentWaitTool, R"({"id":"j1","timeout_ms":30001})", false},
      {kAgentWaitTool, R"({"timeout_ms":0})", false},
      {kLearnProjectMemoryTool, R"({"messageId":"m1","quote":"q","kind":"decision"})", true},
      {kLearnProjectMemoryTool, R"({"messageId":"m1","kind":"fact"})", false},
      {kLearnProjectMemoryTool, R"({"messageId":"m1","quote":"q","topic":")" + std::string(121, 't') + "\"}", false},
      {kRecordProjectOutcomeTool,
       R"({"responseId":"r","approvalMessageId":"a","verdict":"accepted","evidenceRefs":["e"]})", true},
      {kRecordProjectOutcomeTool,
       R"({"responseId":"r","approvalMessageId":"a","verdict":"accepted","evidenceRefs":["1","2","3","4","5","6","7","8","9","10","11"]})",
       false},
      {kReadToolResultTool, R"({"resultId":"r","limit":0})", false},
      {kSearchCurrentChatTool, R"({"query":"x","limit":8})", true},
  };
  for (const ArgumentCase& c : cases) {
    const std::optional<std::string> refusal = common::json::check_tool_arguments(
        common::testing::parse(c.arguments), tool_parameters(catalog, c.tool), "arguments");
    // An empty optional means the arguments were accepted.
    EXPECT_EQ(!refusal.has_value(), c.accepted) << c.tool << " " << c.arguments << ": " << refusal.value_or("");
  }
}

}  // namespace
}  // namespace brackmoor::core
