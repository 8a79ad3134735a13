// The two detection rows over a real core and real probe programs: which
// executable each takes, the saved setting behind "native-detect", and how
// refusals and cancellation come back.
#include "engine/claude_detection/claude_detection_unit.h"

#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"
#include "common/json/json.h"
#include "providers/claude_cli/claude_detection.h"
#include "providers/claude_cli/tests/support/probe_scripts.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace brackmoor::engine::claude_detection_unit {
// A namespace of its own: the engine's test files are compiled in batches.
namespace claude_detection_unit_test {

using common::CoreError;
using common::Result;
namespace bj = boost::json;

// Two small scripts stand in for the real program and print different versions, so the path and
// version in a reply show which of them was run.
class ClaudeDetectionRowsTest : public core::testing::CoreTest {
 protected:
  ClaudeDetectionRowsTest()
      : saved(scratch.write_script("saved/claude", "echo '2.1.10 (Claude Code)'\n").string()),
        chosen(scratch.write_script("chosen/claude", "echo '2.1.11 (Claude Code)'\n").string()) {}

  /// A core whose "nativeClaude" setting names the saved program, bound to the cell.
  void bind_core() {
    // The setting is saved with "enabled" false: the fallback uses its path even while Claude Code
    // is switched off.
    core = open_sample();
    with_workspace(*core, [&](core::WorkspaceState& workspace) {
      workspace.settings["nativeClaude"] = bj::object{{"enabled", false}, {"executable", saved}};
    });
    ASSERT_TRUE(cell->bind_application_core(core));
  }

  // Throws instead of returning when the name is unknown, as there would be no row to refer to; a
  // mistyped name then fails the test at once.
  const core::HostMethodRow& row(std::string_view name) const {
    for (const auto& row : unit.host_methods) {
      if (row.name == name) return row;
    }
    throw std::runtime_error("no row " + std::string(name));
  }

  // Runs a row's handler as a host call would, with the arguments written as JSON. Arguments that
  // do not parse to an object are a mistake in the test and throw, while the handler's own errors
  // are returned for the test to compare.
  Result<bj::value> call(std::string_view method, std::string args_text, core::CancelHandle scope = {}) {
    auto args = common::json::parse(args_text);
    if (!args || !args->is_object()) throw std::runtime_error("bad arguments " + args_text);
    core::HostActionContext context;
    context.scope = std::move(scope);
    auto outcome = run(row(method).handler(args->get_object(), std::move(context)));
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return std::move(outcome->value);
  }

  /// The path and version the reply names, or the refusal's text.
  std::string answer(std::string_view method, std::string args_text) {
    // Folds a reply into one text, such as the chosen path followed by " 2.1.11 (Claude Code)",
    // with "-" when there is no version. A refusal starts with "refused", so it cannot pass for a
    // path.
    auto reply = call(method, std::move(args_text));
    if (!reply) return "refused " + reply.error().display();
    const bj::object& found = reply->as_object();
    return std::string(found.at("path").as_string()) + " " +
           (found.at("version").is_string() ? std::string(found.at("version").as_string()) : "-");
  }

  // Must stay ahead of the two paths: members are initialised in declaration order, and both
  // scripts are written into this folder.
  providers::testing::ScratchFolder scratch;
  const std::string saved;
  const std::string chosen;
  // Starts without a core. The unit below shares this cell, so a core bound later is seen by rows
  // that already exist.
  std::shared_ptr<core::CoreHandleCell> cell = std::make_shared<core::CoreHandleCell>();
  core::Unit unit = make_claude_detection_unit(cell);
  std::shared_ptr<core::AppCore> core;
};

TEST_F(ClaudeDetectionRowsTest, TheDesktopAndTheCoreEachHaveTheirRow) {
  ASSERT_EQ(unit.host_methods.size(), 2U);
  EXPECT_EQ(row("native-detect").reach, core::HostMethodReach::Window);
  EXPECT_EQ(row("core:native-detect").reach, core::HostMethodReach::Internal);
  for (const auto& row : unit.host_methods) {
    EXPECT_TRUE(row.handler);
    EXPECT_FALSE(row.placeholder);
  }
}

struct RequestCase {
  std::string name;
  std::string method;
  std::string args;  // "$chosen" stands for the chosen program's path
  // True when the saved program should answer with 2.1.10, false when the chosen one should with
  // 2.1.11.
  bool saved_answers;
};

TEST_F(ClaudeDetectionRowsTest, OnlyTheDesktopsRowFallsBackToTheSavedExecutable) {
  bind_core();
  const RequestCase cases[] = {
      {"named", "native-detect", R"({"executable":"$chosen"})", false},
      {"named with spaces around", "native-detect", R"({"executable":"  $chosen\t"})", false},
      {"blank", "native-detect", R"({"executable":"   "})", true},
      {"missing", "native-detect", "{}", true},
      {"not a text", "native-detect", R"({"executable":42})", true},
      {"named, for the core", "core:native-detect", R"({"executable":" $chosen "})", false},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::string args = row.args;
    // The 7 is the length of "$chosen". Only the placeholder is replaced, so the spaces and the
    // tab around it stay in the argument for the trimming to remove.
    if (const auto at = args.find("$chosen"); at != std::string::npos) args.replace(at, 7, chosen);
    EXPECT_EQ(answer(row.method, args), (row.saved_answers ? saved + " 2.1.10" : chosen + " 2.1.11") + " (Claude Code)");
  }
  // The core's own check searches instead: whatever the machine holds, never the saved program.
  auto searched = call("core:native-detect", R"({"executable":"   "})");
  ASSERT_TRUE(searched);
  EXPECT_NE(searched->as_object().at("path").as_string(), saved);
}

TEST_F(ClaudeDetectionRowsTest, TheReplyIsTheDetectionsRecord) {
  bind_core();
  // Nothing is written at this path, so the detection finds no program there.
  const std::string missing = (scratch / "missing/claude").string();
  // A program that is not found is still a successful reply, whose record carries the text and the
  // installation link; only refusals and cancellation come back as errors.
  auto reply = call("native-detect", R"({"executable":")" + missing + R"("})");
  ASSERT_TRUE(reply);
  EXPECT_EQ(common::json::to_string(*reply),
            common::json::to_string(providers::claude_detection_json(
                providers::ClaudeDetection{false, missing, std::nullopt, providers::kClaudeNotFoundText,
                                           providers::kClaudeInstallationUrl})));
}

TEST_F(ClaudeDetectionRowsTest, RefusalsAreInvalidInputAndCancellationIsCancelled) {
  bind_core();
  for (const std::string method : {"native-detect", "core:native-detect"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(call(method, R"({"executable":"/usr/bin/node"})"),
              Result<bj::value>(std::unexpected(CoreError::invalid(providers::kNotClaudeExecutableText))));
    core::CancelHandle scope = core::new_cancel_scope();
    // Cancelled before the call, so the outcome does not hang on timing. The program named is one
    // that would otherwise answer, and the expected text is the detection's own, not the reason
    // given here.
    core::cancel_with_reason(scope, "Stopped.");
    EXPECT_EQ(call(method, R"({"executable":")" + chosen + R"("})", scope),
              Result<bj::value>(std::unexpected(CoreError::cancelled(providers::kClaudeRequestCancelledText))));
  }
}

TEST_F(ClaudeDetectionRowsTest, TheSavedExecutableNeedsTheCore) {
  // No core is bound in this test, so falling back to the setting fails before any detection
  // starts.
  EXPECT_EQ(call("native-detect", "{}"),
            Result<bj::value>(std::unexpected(CoreError::invalid("The application core is not available."))));
  // With a program named, the same row never asks the cell for the core and answers as usual.
  EXPECT_EQ(answer("native-detect", R"({"executable":")" + chosen + R"("})"), chosen + " 2.1.11 (Claude Code)");
}

}  // namespace claude_detection_unit_test
}  // namespace brackmoor::engine::claude_detection_unit
