// The blocking body of the desktop's project-work methods over a scratch
// store: the argument readers and their defaults, save against update, and
// the worklist note the core puts into a turn.
#include "engine/project_work/project_work_actions.h"

#include "app-core/cancel/cancel.h"
#include "common/async/blocking_pool.h"
#include "common/async/runtime.h"
#include "common/json/json.h"
#include "common/os/tests/temp_dir.h"
#include "records/project_work/project_work_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

namespace brackmoor::engine::project_work_unit {
// A namespace of its own: the engine's test files are compiled in batches.
namespace project_work_actions_test {

using common::CoreErrorKind;

/// The board's method of that name.
const ProjectWorkMethod& method_named(std::string_view name) {
  // The board's methods are found by exact name in the table, and the reference returned points
  // into that table, so it stays valid after the call.
  const auto* found = std::find_if(kProjectWorkMethods.begin(), kProjectWorkMethods.end(),
                                   [&](const ProjectWorkMethod& method) { return method.name == name; });
  // A misspelt name ends the test with that name in the exception instead of dereferencing the end
  // of the table.
  if (found == kProjectWorkMethods.end()) throw std::invalid_argument(std::string(name));
  return *found;
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty store and its
// first item is ACT-0001. Calls go to the blocking body directly, with no pool between, and use
// project "p1".
class ProjectWorkActionsTest : public ::testing::Test {
 protected:
  /// The method's answer as written, or "error: " and its text.
  std::string act(std::string_view method, std::string_view args) {
    // The arguments must be a valid JSON object, since the parse result is dereferenced unchecked.
    // It is a temporary that lives until the call has returned.
    auto answer =
        handle_project_work_action(method_named(method), common::json::parse(args)->as_object(), *store, "p1", scope);
    return answer ? common::json::to_string(*answer) : "error: " + answer.error().text();
  }
  // Follows a JSON pointer into the answer and gives the value as JSON text, so a string comes
  // back with its quotes: a ref reads "\"ACT-0001\"" and a revision 2 reads "2". A refusal and a
  // pointer that finds nothing stay distinguishable.
  std::string member(std::string_view method, std::string_view args, std::string_view pointer) {
    auto answer =
        handle_project_work_action(method_named(method), common::json::parse(args)->as_object(), *store, "p1", scope);
    if (!answer) return "error: " + answer.error().text();
    boost::system::error_code ignored;
    const bj::value* value = answer->find_pointer(pointer, ignored);
    return value ? common::json::to_string(*value) : "absent";
  }

  // Declared before the store, so the folder exists when the store opens and is removed only after
  // the fixture's store handle is gone.
  common::os::testing::TempDir data;
  std::shared_ptr<records::ProjectWorkStore> store = *records::open_project_work_store(data.path());
  core::CancelHandle scope = core::new_cancel_scope();
};

TEST_F(ProjectWorkActionsTest, SaveAddsOrUpdatesAndTheRequestsOwnMembersNeverReachTheItem) {
  // An empty ref counts as no ref, so save adds an item instead of looking one up.
  EXPECT_EQ(member("project-work-save", R"({"ref":"","projectId":"p1","title":"t"})", "/ref"), "\"ACT-0001\"");
  // Update never falls back to adding: the same empty ref that save accepts is refused here.
  EXPECT_EQ(act("project-work-update", R"({"ref":"","title":"u"})"), "error: Choose an Action Item to update.");
  // With a ref that names an item, save becomes an update, and the matching revision 1 moves on to
  // 2.
  EXPECT_EQ(member("project-work-save", R"({"ref":"ACT-0001","projectId":"p1","expectedRevision":1,"title":"u"})",
                   "/revision"),
            "2");
  // 3.0 is no revision; -1 is one, and stale.
  EXPECT_EQ(member("project-work-update", R"({"ref":"ACT-0001","expectedRevision":3.0,"title":"v"})", "/revision"), "3");
  // The 3.0 above was dropped as no integer, so that update ran without a revision check and moved
  // 2 to 3. Here -1 is kept, compared with the stored 3 and refused.
  EXPECT_EQ(act("project-work-update", R"({"ref":"ACT-0001","expectedRevision":-1,"title":"w"})"),
            "error: Action Item changed since it was read. Reload it before updating.");
  // Called without the helpers because they flatten an error to its text, and this check needs its
  // kind.
  auto refused =
      handle_project_work_action(method_named("project-work-get"),
                                 *common::json::parse(R"({"ref":"ACT-0009"})")->if_object(), *store, "p1", scope);
  EXPECT_EQ(refused.error().kind(), CoreErrorKind::Storage);
}

TEST_F(ProjectWorkActionsTest, PageArgumentsFallBackAndTheStoreBoundsThem) {
  // One open item, so a filter that matches shows 1 and one that does not shows 0.
  act("project-work-save", R"({"title":"a"})");
  // Values of the wrong kind or below zero (-5, 1.5, a status of 7) fall back to the defaults and
  // still list the item. The limits 0 and 101 pass the reader unchanged and are refused by the
  // store, whose range is 1 to 100.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", R"({"items":1,"total":1})"},
      {R"({"limit":-5,"offset":1.5})", R"({"items":1,"total":1})"},
      {R"({"status":"fixed"})", R"({"items":0,"total":0})"},
      {R"({"limit":0})", "error: Use a limit of 1–100 and a nonnegative offset."},
      {R"({"limit":101})", "error: Use a limit of 1–100 and a nonnegative offset."},
      {R"({"status":7})", R"({"items":1,"total":1})"},
  };
  for (const auto& [args, expected] : cases) {
    // The page's length and the total are joined into one text, so a single comparison covers both
    // as well as the refusals.
    auto answer = handle_project_work_action(method_named("project-work-list"), common::json::parse(args)->as_object(),
                                             *store, "p1", scope);
    const std::string got = answer ? R"({"items":)" + std::to_string(answer->at("items").as_array().size()) +
                                         R"(,"total":)" + common::json::to_string(answer->at("total")) + "}"
                                   : "error: " + answer.error().text();
    EXPECT_EQ(got, expected) << args;
  }
  // A limit that is text falls back too. The total is 0 because saving an item files no report.
  EXPECT_EQ(member("project-work-reports", R"({"limit":"x"})", "/total"), "0");
}

TEST_F(ProjectWorkActionsTest, TheWorklistNoteNamesTheSelectedItemWithinItsBound) {
  // 5000 characters of details are far more than the selected item's share of the note, which
  // forces the cut.
  act("project-work-save", R"({"title":"Long","details":")" + std::string(5000, 'd') + "\"}");
  // The ref is given in lower case, yet the note shows it as stored, ACT-0001.
  auto note = handle_project_work_action(method_named("core:project-work-context"),
                                         common::json::parse(R"({"actionItemRef":"act-0001"})")->as_object(), *store,
                                         "p1", scope);
  ASSERT_TRUE(note) << note.error().text();
  const std::string text(note->as_string());
  const std::string heading(kWorklistNoteHeading);
  ASSERT_TRUE(text.starts_with(heading + "Selected Action Item ACT-0001 (open): Long\nFinding: ddd"));
  // The selected item's part is cut at 2200 characters. Its fixed text, from "Selected" through
  // "Finding: ", takes 52 of them, which leaves 2148 of the 5000 d's.
  EXPECT_EQ(text.substr(heading.size(), 2200), "Selected Action Item ACT-0001 (open): Long\nFinding: " +
                                                    std::string(2200 - 52, 'd'));
  // The list of items follows the cut directly, with no separator, so it starts at exactly 2200
  // past the heading.
  EXPECT_EQ(text.substr(heading.size() + 2200, 22), "Project Action Items: ");

  // Leaves the board empty, so the next note holds the heading and the unavailable text but no
  // list of items.
  act("project-work-delete", R"({"ref":"ACT-0001"})");
  EXPECT_EQ(act("core:project-work-context", R"({"actionItemRef":"ACT-0001"})"),
            common::json::to_string(bj::value(heading + std::string(kSelectedItemUnavailableText))));
  // A ref that is not text counts as nothing selected: the heading stands alone, without the
  // unavailable text.
  EXPECT_EQ(act("core:project-work-context", R"({"actionItemRef":7})"), common::json::to_string(bj::value(heading)));
}

TEST_F(ProjectWorkActionsTest, AWorkerThatNeverRunsAnswersItsStoppedText) {
  common::async::Runtime runtime;
  // Stopped before the handler is called, so work handed to this pool is never run.
  common::async::BlockingPool stopped(1);
  stopped.stop();
  ProjectWorkActionParts parts;
  parts.store = store;
  parts.blocking_pool = &stopped;
  const std::vector<core::HostMethodRow> rows = project_work_host_methods(parts);
  ASSERT_EQ(rows.size(), 12u);
  const core::HostMethodRow& save = *std::find_if(rows.begin(), rows.end(), [](const core::HostMethodRow& row) {
    return row.name == "project-work-save";
  });
  // The project id matches the fixture's "p1", so an item saved by mistake would show up in the
  // list at the end.
  core::HostActionContext context{.chat_id = std::nullopt,
                                  .project = core::ChatProject{.id = "p1", .name = "P", .root = "/tmp"},
                                  .access = std::nullopt,
                                  .scope = scope};
  auto outcome = runtime.block_on(save.handler(*common::json::parse(R"({"title":"t"})")->if_object(), context));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), CoreErrorKind::Service);
  EXPECT_EQ(outcome.error().text(), "Project records worker stopped.");
  // Reads the store directly rather than through the stopped pool, which shows that the refused
  // save left nothing behind.
  EXPECT_EQ(member("project-work-list", R"({"status":"all"})", "/total"), "0");
}

TEST_F(ProjectWorkActionsTest, ACancelledRequestReadsNothing) {
  // The reason given here becomes the text of the answer.
  core::cancel_with_reason(scope, "gone");
  EXPECT_EQ(act("project-work-save", R"({"title":"a"})"), "error: gone");
  // A cancelled scope stays cancelled, so looking into the store afterwards takes a new one.
  scope = core::new_cancel_scope();
  EXPECT_EQ(member("project-work-list", R"({"status":"all"})", "/total"), "0");
}

}  // namespace project_work_actions_test
}  // namespace brackmoor::engine::project_work_unit
