// The board over a scratch store: reports and their repeats, manual items,
// the status rules, history, the optimistic revision, deletions, listing
// and the status digest, read back with the sqlite3 program.
#include "common/text/text.h"
#include "records/project_work/references.h"
#include "records/project_work/tests/board_fixture.h"
#include "records/project_work/work_changes.h"
#include "records/project_work/work_listing.h"
#include "records/project_work/work_readers.h"
#include "records/project_work/work_reports.h"

#include <boost/json/array.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
using testing::json;

constexpr std::string_view kProject = "p1";

// Adds shorthand over the store of the base fixture. Helpers that expect success throw the refusal
// text, which makes the running test fail with that text; tests of refusals use report_refusal,
// update or the store functions directly.
class WorkBoard : public testing::BoardTest {
 public:
  bj::object report(std::string request) {
    auto created = create_work_report(*store_, json(request));
    if (!created) throw std::runtime_error(created.error().text());
    return *created;
  }
  // Answers "created" on success, so a request that should have been refused shows up as a plain
  // text mismatch.
  std::string report_refusal(std::string request) {
    auto created = create_work_report(*store_, json(request));
    return created ? std::string("created") : created.error().text();
  }
  bj::object manual(std::string finding) {
    auto item = add_manual_work_item(*store_, kProject, json(finding), "user", "");
    if (!item) throw std::runtime_error(item.error().text());
    return *item;
  }
  // Returns the result unopened, so callers can test refusals. Without a revision the change
  // applies to whatever state is stored. A model calling through here counts as one whose evidence
  // was not checked, so it cannot mark an item fixed.
  WorkResult<bj::object> update(std::string_view ref, std::string patch, std::string_view actor = "user",
                                std::optional<std::int64_t> revision = std::nullopt) {
    // The update takes a pointer to the patch, so the parsed value needs a name that lasts through
    // the call.
    const bj::value value = json(patch);
    return update_work_item(*store_, kProject, ref, &value, actor, "", revision, nullptr, false);
  }
  /// Items made within one millisecond tie on their update time: each gets
  /// a second of its own, in the order its ref was given.
  bool space_update_times() {
    return store_
        ->write([](common::sqlite::Connection& c) -> WorkResult<void> {
          // Reads the number after "ACT-" as the seconds: ACT-0003 becomes 00:00:03. Keep refs
          // below 60 for real times. Writing the table directly adds no history and leaves the
          // revisions alone.
          if (auto ran = c.execute("UPDATE items SET updated_at=printf('2026-01-01T00:00:%02d.000Z',"
                                   "CAST(substr(ref,5) AS INTEGER))");
              !ran) {
            return std::unexpected(common::CoreError::storage(ran.error().message));
          }
          return {};
        })
        .has_value();
  }
  // The status is JSON text, so a word needs its own quotes ("\"all\"") while null and arrays are
  // written bare. The default limit of 100 is the largest the listing accepts.
  bj::object listed(std::string status, std::string_view query = "", std::uint64_t limit = 100,
                    std::uint64_t offset = 0) {
    auto page = list_work_items(*store_, kProject, query, json(status), limit, offset);
    if (!page) throw std::runtime_error(page.error().text());
    return *page;
  }
  // Each ref is followed by a space, the last one too, so expected lists end with a space and an
  // empty page gives empty text.
  std::string refs_of(const bj::object& page, std::string_view key = "items") {
    std::string out;
    for (const bj::value& entry : page.at(key).as_array()) out += std::string(entry.at("ref").as_string()) + " ";
    return out;
  }
};

TEST_F(WorkBoard, AReportCreatesItsItemsAndARepeatCreatesNothing) {
  // The third finding is the first again once its title is trimmed and case is ignored, so three
  // findings make two items.
  const std::string request =
      R"({"projectId":"p1","chatId":"c1","title":"Review","summary":"S","reviewer":{"provider":"P","model":"m"},)"
      R"("findings":[{"title":"One","details":"a"},{"title":"Two","details":"b"},{"title":" one ","details":"a"}]})";
  const bj::object first = report(request);
  EXPECT_EQ(first.at("report").at("ref"), "RPT-0001");
  EXPECT_EQ(refs_of(first), "ACT-0001 ACT-0002 ");
  EXPECT_EQ(first.at("createdItems"), 2);
  // Set although the report itself is new, because one of its findings repeated another.
  EXPECT_EQ(first.at("deduplicated"), true);
  EXPECT_EQ(first.at("report").at("reporter"), json(R"({"provider":"P","model":"m","mode":""})"));
  auto item = get_work_item(*store_, kProject, "act-0001");
  ASSERT_TRUE(item);
  const bj::object& created = item->at("history").as_array()[0].as_object();
  EXPECT_EQ(created.at("note"), "Created in RPT-0001");
  EXPECT_TRUE(created.at("before").is_null());
  // The snapshot of a new item lists no report, even though its note names the one that created
  // it.
  EXPECT_EQ(created.at("after").at("reportIds"), bj::array());
  EXPECT_EQ(created.at("reviewer"), json(R"({"provider":"P","model":"m","mode":""})"));

  // From another chat and actor it is still the same report.
  std::string other = request;
  // 13 is the length of the text "chatId":"c1" with its quotes; a change to that member in the
  // request has to change this number too.
  other.replace(other.find(R"("chatId":"c1")"), 13, R"("chatId":"c2","actor":"user")");
  bj::object again = report(other);
  EXPECT_EQ(again.at("report").at("id"), first.at("report").at("id"));
  EXPECT_EQ((std::vector<bj::value>{again.at("created"), again.at("deduplicated"), again.at("createdItems")}),
            (std::vector<bj::value>{false, true, 0}));
  // One history row for each item, and counters at 3 and 2: the repeat took neither an item number
  // nor a report number.
  EXPECT_EQ(sql("select count(*) from reports; select count(*) from items; select count(*) from history;"
                "select next_item, next_report from sequences;"),
            "1\n2\n2\n3|2\n");
}

TEST_F(WorkBoard, LinksRepeatsByRequestIdAndConsumesNoNumberOnFailure) {
  report(R"({"projectId":"p1","title":"First","findings":[{"title":"One"}]})");
  const std::string id = sql("select id from items");
  // The sqlite3 program ends its output with a line feed, which must go before the id is placed in
  // a request.
  const std::string item_id = id.substr(0, id.size() - 1);
  // Linked by lower-case ref and by id: one link, counted once; a finding of the same fingerprint
  // (severity differs) links the item instead of creating one.
  bj::object linked = report(R"({"projectId":"p1","title":"Second","requestId":"r1","previousReportRef":"rpt-0001",)"
                             R"("itemRefs":["act-0001",")" +
                             item_id + R"("],"findings":[{"title":"ONE","severity":"P0"}]})");
  EXPECT_EQ(linked.at("linkedExistingItems"), 1);
  EXPECT_EQ(linked.at("createdItems"), 0);
  EXPECT_EQ(refs_of(linked), "ACT-0001 ");
  EXPECT_EQ(linked.at("report").at("previousReportRef"), "RPT-0001");
  // One row per report for the same item: the first report created it, the second linked it.
  EXPECT_EQ(sql("select count(*) from report_items"), "2\n");

  // The second refused request also carries a valid new finding. Equal counters and report count
  // afterwards show that a failed request leaves no number spent.
  const std::string before = sql("select * from sequences; select count(*) from reports;");
  const std::pair<std::string, std::string> refused[] = {
      {R"({"projectId":"p1","title":"Second","requestId":"r1","summary":"changed"})",
       "This report request ID was already used with different contents."},
      {R"({"projectId":"p1","title":"x","itemRefs":["ACT-0009"],"findings":[{"title":"new"}]})",
       "Action Item was not found in this project."},
      {R"({"projectId":"p1","title":"x","previousReportRef":"RPT-0009"})", "Review report was not found in this project."},
  };
  for (const auto& [request, text] : refused) EXPECT_EQ(report_refusal(request), text) << request;
  EXPECT_EQ(sql("select * from sequences; select count(*) from reports;"), before);
  // The same request id belongs to each project on its own.
  EXPECT_EQ(report(R"({"projectId":"p2","title":"Second","requestId":"r1"})").at("created"), true);
  // Two reports exist in p1, so the next is the third: the refusals left no gap, and the report in
  // p2 counted on its own sequence.
  EXPECT_EQ(report(R"({"projectId":"p1","title":"Third"})").at("report").at("ref"), "RPT-0003");
}

TEST_F(WorkBoard, TwoRacingCreationsOfOneReportGiveOneReportAndOneRepeat) {
  const std::string request = R"({"projectId":"p1","title":"Race","findings":[{"title":"a"},{"title":"b"}]})";
  std::array<WorkResult<bj::object>, 2> answers;
  // Each thread writes its own array element, and the join comes before either is read, so the
  // answers themselves need no lock.
  std::thread other([&] { answers[0] = create_work_report(*store_, json(request)); });
  answers[1] = create_work_report(*store_, json(request));
  other.join();
  ASSERT_TRUE(answers[0] && answers[1]);
  // Different values mean that exactly one call created the report; which one wins is left open,
  // since the order of the threads is not fixed.
  EXPECT_NE(answers[0]->at("created"), answers[1]->at("created"));
  EXPECT_EQ(answers[0]->at("report").at("id"), answers[1]->at("report").at("id"));
  EXPECT_EQ(sql("select count(*) from reports; select count(*) from items;"), "1\n2\n");
}

TEST_F(WorkBoard, ManualItemsCountFromOneAndRepeatsAddNothing) {
  // A model is turned away before anything is stored, and so is a project ID of blanks. The first
  // accepted item below still gets ACT-0001.
  EXPECT_EQ(
      add_manual_work_item(*store_, kProject, json(R"({"title":"t"})"), "model", "").error(),
      common::CoreError::storage(std::string("Manual items require a user action; models create review reports.")));
  EXPECT_EQ(add_manual_work_item(*store_, "  ", json(R"({"title":"t"})"), "user", "").error(),
            common::CoreError::storage(std::string("Project ID must be nonempty text up to 200 characters.")));
  EXPECT_EQ(manual(R"({"title":"t"})").at("ref"), "ACT-0001");
  // Title case, severity and acceptance do not tell manual items apart. The repeat answers with
  // the existing item and adds no history row, and the next number stays at 2.
  const bj::object again = manual(R"({"title":"T","severity":"P0","acceptance":"x"})");
  EXPECT_EQ((std::pair{again.at("created"), again.at("deduplicated")}), (std::pair{bj::value(false), bj::value(true)}));
  EXPECT_EQ(sql("select count(*) from history; select next_item from sequences;"), "1\n2\n");
  // Jumps the counter ahead to reach a five-digit ref without creating thousands of items.
  ASSERT_TRUE(store_->write([](common::sqlite::Connection& c) -> WorkResult<void> {
    if (auto ran = c.execute("UPDATE sequences SET next_item=10000"); !ran)
      return std::unexpected(common::CoreError::storage(ran.error().message));
    return {};
  }));
  EXPECT_EQ(manual(R"({"title":"u"})").at("ref"), "ACT-10000");
}

// The status rules over every stored and new status, from a user and from a
// model whose evidence was not checked, with no note and with one.
TEST_F(WorkBoard, StatusRulesForEveryPairAndActor) {
  // Five old by five new statuses, two actors, with and without a note: 100 combinations, each on
  // an item of its own.
  const std::array<std::string, 5> statuses = {"open", "in_progress", "blocked", "fixed", "dismissed"};
  auto active = [](const std::string& s) { return s == "open" || s == "in_progress" || s == "blocked"; };
  int n = 0;
  for (const std::string& s0 : statuses) {
    for (const std::string& s1 : statuses) {
      for (const std::string actor : {"user", "model"}) {
        for (const bool note : {false, true}) {
          // The running number keeps the titles different; with equal titles the item would be a
          // repeat of the previous one and carry its status along.
          const std::string ref = std::string(manual(R"({"title":"item )" + std::to_string(++n) + "\"}").at("ref").as_string());
          // Reaching a fixed or dismissed S0 stores the note "prep" as its resolution.
          if (s0 != "open") {
            ASSERT_TRUE(update(ref, R"({"status":")" + s0 + R"(","note":"prep"})"));
          }
          const bool has_resolution = s0 == "fixed" || s0 == "dismissed";
          std::string expected;
          // The order of these branches is the order in which refusals win. A model moving an open
          // item to fixed without a note is told about the missing note; with a note, it is told
          // about the evidence.
          if (s1 == "fixed" && !has_resolution && !note) {
            expected = "Marking fixed requires a resolution note.";
          } else if (s1 == "fixed" && actor == "model") {
            // This holds for an item that is already fixed too: naming the status again counts as
            // a model fix.
            expected = "Model fixes require a verification summary and host-validated evidence references.";
          } else if (has_resolution && active(s1) && !note) {
            expected = "Reopening an item requires a note explaining why.";
          } else if (s1 == "dismissed" && s0 != "dismissed" && !has_resolution && !note) {
            expected = "Dismissing an item requires a reason.";
          }
          const std::string patch = R"({"status":")" + s1 + "\"" + (note ? R"(,"note":"why"})" : "}");
          auto answer = update(ref, patch, actor);
          SCOPED_TRACE(s0 + " -> " + s1 + " by " + actor + (note ? " with a note" : ""));
          EXPECT_EQ(answer ? std::string() : answer.error().text(), expected);
          // A refused change has no item to look at, so the checks below cover accepted changes.
          if (!answer) continue;
          const bj::object& last = answer->at("history").as_array().back().as_object();
          // Setting the status it already has still adds a history row, but of the kind "updated".
          EXPECT_EQ(last.at("kind"), s0 == s1 ? "updated" : "status_changed");
          EXPECT_EQ(last.at("before").at("status"), bj::value(s0));
          EXPECT_EQ(last.at("after").at("status"), bj::value(s1));
          // Reopening clears the resolution and the verification. The note "why" explains the step
          // and does not become the new resolution.
          if (has_resolution && active(s1)) {
            EXPECT_EQ(answer->at("resolution"), "");
            EXPECT_EQ(answer->at("verification"), json(R"({"summary":"","evidenceRefs":[]})"));
          } else if ((s1 == "fixed" || s1 == "dismissed") && !has_resolution) {
            // Closing an item that has no resolution takes the note as one. Moves between fixed
            // and dismissed are left out here, as "prep" is already stored.
            EXPECT_EQ(answer->at("resolution"), "why");
          }
        }
      }
    }
  }
}

TEST_F(WorkBoard, FixedItemsKeepTheirRulesForLaterPatches) {
  manual(R"({"title":"t"})");
  ASSERT_TRUE(update("ACT-0001", R"({"status":"fixed","note":"Done"})"));
  // A patch that touches neither status nor resolution is open to a model even on a fixed item.
  // Changing the resolution, as tried further down, brings back the evidence rule.
  for (const std::string actor : {"user", "model"}) {
    auto renamed = update("ACT-0001", R"({"title":"renamed"})", actor);
    ASSERT_TRUE(renamed) << renamed.error().text();
    EXPECT_EQ(renamed->at("history").as_array().back().at("kind"), "updated");
  }
  EXPECT_TRUE(update("ACT-0001", R"({"resolution":"other"})", "user"));
  EXPECT_EQ(update("ACT-0001", R"({"resolution":"again"})", "model").error(),
            common::CoreError::storage(
                std::string("Model fixes require a verification summary and host-validated evidence references.")));
  // An explicit null is refused for kind and title, unlike the null resolution accepted at the end
  // of this test.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"id":"x"})", "This Action Item field cannot be edited."},
      {R"({"kind":null})", "Action Item kind must be task, bug or feature."},
      {R"({"note":5})", "note must be text up to 4000 characters."},
      {R"({"title":null})", "Finding title must be nonempty text up to 180 characters."},
      {R"({"status":"closed"})", "Invalid Action Item status."},
      {"[]", "Supply an Action Item update."},
  };
  // Whole item rows and the history count are kept, so a refusal that wrote even part of a patch
  // would show.
  const std::string before = sql("select * from items; select count(*) from history;");
  for (const auto& [patch, text] : refused)
    EXPECT_EQ(update("ACT-0001", patch).error(), common::CoreError::storage(std::string(text))) << patch;
  EXPECT_EQ(update("ACT-0001", "{}", "robot").error(),
            common::CoreError::storage(std::string("Invalid update actor.")));
  // Revision 1 is that of the new item; the accepted changes above have moved it on, so it is
  // stale by now.
  EXPECT_EQ(
      update("ACT-0001", "{}", "user", 1).error(),
      common::CoreError::storage(std::string("Action Item changed since it was read. Reload it before updating.")));
  EXPECT_EQ(sql("select * from items; select count(*) from history;"), before);
  // Values that change nothing: a status that is not text and a null resolution keep what is
  // stored. An empty category falls back to "correctness".
  auto kept = update("ACT-0001", R"({"status":3,"resolution":null,"kind":"feature","category":""})");
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(
      (std::vector<bj::value>{kept->at("status"), kept->at("resolution"), kept->at("kind"), kept->at("category")}),
      (std::vector<bj::value>{"fixed", "other", "feature", "correctness"}));
}

TEST_F(WorkBoard, HistoryShowsTheNewestHundredRowsOldestFirst) {
  manual(R"({"title":"t"})");
  // The creation row and 99 updates make exactly 100 rows, the most that is shown without
  // truncation. A patch with just a note is enough to add a row.
  for (int i = 1; i < 100; ++i) ASSERT_TRUE(update("ACT-0001", R"({"note":")" + std::to_string(i) + "\"}"));
  auto hundred = get_work_item(*store_, kProject, "ACT-0001");
  EXPECT_EQ(hundred->at("historyTruncated"), false);
  EXPECT_EQ(hundred->at("history").as_array().size(), 100u);
  EXPECT_EQ(hundred->at("history").as_array()[0].at("kind"), "created");
  // Row 101 pushes out the oldest, the creation, so the list now runs from note "1" to note "100".
  ASSERT_TRUE(update("ACT-0001", R"({"note":"100"})"));
  auto more = get_work_item(*store_, kProject, "ACT-0001");
  const bj::array& history = more->at("history").as_array();
  EXPECT_EQ(more->at("historyTruncated"), true);
  EXPECT_EQ(history.size(), 100u);
  EXPECT_EQ((std::pair{history.front().at("note"), history.back().at("note")}),
            (std::pair{bj::value("1"), bj::value("100")}));
}

TEST_F(WorkBoard, AModelFixIsCheckedAndRefusedWhenTheItemChangedAfterTheCheck) {
  manual(R"({"title":"t"})");
  // The number among the refs and the blank before the first "a" show which step cleans or rejects
  // them.
  const bj::value patch = json(
      R"({"status":"fixed","resolution":"r","verification":{"summary":"s","evidenceRefs":[" a","a",5,"b"]}})");
  std::vector<std::string> seen;
  FixEvidenceCheck refuse = [&](const std::vector<std::string>& refs, const bj::object&) -> WorkResult<void> {
    seen = refs;
    return std::unexpected(common::CoreError::storage(std::string("no")));
  };
  EXPECT_EQ(
      update_work_item_as_model(*store_, kProject, "ACT-0001", &patch, "c", std::nullopt, nullptr, refuse).error(),
      common::CoreError::storage(std::string("no")));
  // The check gets the text refs as given: the 5 is left out, but " a" is not trimmed and not
  // merged with "a".
  EXPECT_EQ(seen, (std::vector<std::string>{" a", "a", "b"}));
  // The same refusing check is passed, yet the answer is about the revision: a stale revision is
  // found before the evidence is looked at.
  EXPECT_EQ(
      update_work_item_as_model(*store_, kProject, "ACT-0001", &patch, "c", 7, nullptr, refuse).error(),
      common::CoreError::storage(std::string("Action Item changed since it was read. Reload it before updating.")));
  // A user's change lands between the check and the model's write.
  FixEvidenceCheck racing = [&](const std::vector<std::string>&, const bj::object&) -> WorkResult<void> {
    if (auto changed = update("ACT-0001", R"({"title":"meanwhile"})"); !changed) return std::unexpected(changed.error());
    return {};
  };
  // No revision was passed, and the change is still noticed: the write is tied to the state the
  // item had before the check.
  EXPECT_EQ(
      update_work_item_as_model(*store_, kProject, "ACT-0001", &patch, "c", std::nullopt, nullptr, racing).error(),
      common::CoreError::storage(std::string("Action Item changed since it was read. Reload it before updating.")));
  FixEvidenceCheck pass = [](const std::vector<std::string>&, const bj::object&) -> WorkResult<void> { return {}; };
  // Passing the check is not enough. The write validates the patch itself, and there the 5, which
  // the check did not see, is refused.
  EXPECT_EQ(update_work_item_as_model(*store_, kProject, "ACT-0001", &patch, "c", std::nullopt, nullptr, pass).error(),
            common::CoreError::storage(std::string("Evidence reference must be nonempty text up to 200 characters.")));
  const bj::value strings =
      json(R"({"status":"fixed","resolution":"r","verification":{"summary":"s","evidenceRefs":[" a","a","b"]}})");
  const bj::value reviewer = json(R"({"provider":"P","model":"m","mode":"full"})");
  auto fixed = update_work_item_as_model(*store_, kProject, "ACT-0001", &strings, "c", std::nullopt, &reviewer, pass);
  ASSERT_TRUE(fixed) << fixed.error().text();
  // Stored refs are trimmed and then merged, so " a", "a", "b" becomes "a", "b".
  EXPECT_EQ(fixed->at("verification"), json(R"({"summary":"s","evidenceRefs":["a","b"]})"));
  const bj::object& last = fixed->at("history").as_array().back().as_object();
  EXPECT_EQ((std::vector<bj::value>{last.at("actor"), last.at("chatId"), last.at("reviewer")}),
            (std::vector<bj::value>{"model", "c", reviewer}));
}

TEST_F(WorkBoard, DeletionsAndReportStatus) {
  report(R"({"projectId":"p1","title":"R","findings":[{"title":"a"},{"title":"b"}]})");
  // The new item is at revision 1, so 2 does not match and nothing is deleted; the next call gives
  // the right one.
  EXPECT_EQ(delete_work_item(*store_, kProject, "ACT-0001", 2).error(),
            common::CoreError::storage(std::string("This item changed since you opened it. Refresh before deleting.")));
  // The answer names the ref in its upper-case form, whatever case was asked for.
  EXPECT_EQ(common::json::to_string(*delete_work_item(*store_, kProject, "act-0001", 1)),
            R"({"deleted":true,"ref":"ACT-0001"})");
  // The report outlives its item and simply lists what is left.
  EXPECT_EQ(refs_of(*get_work_report(*store_, kProject, "RPT-0001")), "ACT-0002 ");
  EXPECT_EQ(set_work_report_status(*store_, kProject, "RPT-0001", "Closed").error(),
            common::CoreError::storage(std::string("Report status must be open or closed.")));
  // Closing a closed report succeeds again and is not an error.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(set_work_report_status(*store_, kProject, "RPT-0001", "closed")->at("report").at("status"), "closed");
  }
  EXPECT_EQ(common::json::to_string(*delete_work_report(*store_, kProject, "rpt-0001")),
            R"({"deleted":true,"ref":"RPT-0001"})");
  EXPECT_EQ(get_work_report(*store_, kProject, "RPT-0001").error(),
            common::CoreError::storage(std::string("Review report was not found in this project.")));
  // Deleting the report takes its lifecycle rows but leaves ACT-0002. The one history row left is
  // the creation of that item; the row of the deleted item went with it.
  EXPECT_EQ(sql("select ref from items; select count(*) from report_lifecycle; select count(*) from history;"),
            "ACT-0002\n0\n1\n");
}

TEST_F(WorkBoard, ReadersFindRefsInAnyCaseAndIdsOnlyExactly) {
  manual(R"({"title":"t"})");
  std::string id = sql("select id from items");
  id.pop_back();
  std::string upper = id;
  // The cast matters because toupper is undefined for negative values, which a plain char may
  // hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Refs are matched after trimming and in any case, ids just as stored. Length 201 is the first
  // one over the limit.
  const std::pair<std::string, std::string> cases[] = {
      {"act-0001", ""}, {" ACT-0001 ", ""}, {id, ""},
      {upper, "Action Item was not found in this project."},
      {"", "Action Item reference must be nonempty text up to 200 characters."},
      {std::string(201, 'a'), "Action Item reference must be nonempty text up to 200 characters."},
  };
  for (const auto& [ref, refusal] : cases) {
    auto item = get_work_item(*store_, kProject, ref);
    EXPECT_EQ(item ? std::string() : item.error().text(), refusal) << ref;
  }
  EXPECT_EQ(get_work_item(*store_, "p2", "ACT-0001").error(),
            common::CoreError::storage(std::string("Action Item was not found in this project.")));
  // Broken JSON is put into the row directly. Reading must still answer, with an empty array for
  // the evidence and an empty object for the verification.
  ASSERT_TRUE(store_->write([](common::sqlite::Connection& c) -> WorkResult<void> {
    if (auto ran = c.execute("UPDATE items SET evidence='not json',verification='{'"); !ran) {
      return std::unexpected(common::CoreError::storage(ran.error().message));
    }
    return {};
  }));
  auto broken = get_work_item(*store_, kProject, "ACT-0001");
  EXPECT_EQ((std::pair{broken->at("evidence"), broken->at("verification")}),
            (std::pair{bj::value(bj::array()), bj::value(bj::object())}));
  // Closing comes last because the store answers later reads with an error.
  ASSERT_TRUE(close_project_work_store(*store_));
  EXPECT_EQ(get_work_item(*store_, kProject, "ACT-0001").error(),
            common::CoreError::storage(std::string("Project work store is closed")));
  EXPECT_EQ(get_work_report(*store_, kProject, "RPT-0001").error(),
            common::CoreError::storage(std::string("Project work store is closed")));
}

TEST_F(WorkBoard, ListingSortsAcrossStatusesEscapesLikeAndPages) {
  // The details differ in the characters that LIKE treats specially: as wildcards, "50%" and "a_b"
  // would also find the second item, which has "50 " and "aXb".
  manual(R"({"title":"low","severity":"P3","details":"reached 50% a_b c\\d"})");
  manual(R"({"title":"high","severity":"P0","details":"reached 50 aXb cd"})");
  manual(R"({"title":"mid","severity":"P1"})");
  ASSERT_TRUE(update("ACT-0003", R"({"status":"fixed","note":"n"})"));
  manual(R"({"title":"mid two","severity":"P1","details":")" + std::string(250, 'x') + "\"}");
  // Needed for the two P1 items: ACT-0004 gets the later second and so comes before ACT-0003,
  // where equal times would leave their order to chance.
  ASSERT_TRUE(space_update_times());
  // Severity decides first, then the newest update; status plays no part, so the fixed ACT-0003
  // stands among the open items.
  EXPECT_EQ(refs_of(listed("\"all\"")), "ACT-0002 ACT-0004 ACT-0003 ACT-0001 ");
  // A null status means the active ones, which leaves out the fixed item.
  EXPECT_EQ(refs_of(listed("null")), "ACT-0002 ACT-0004 ACT-0001 ");
  EXPECT_EQ(refs_of(listed(R"(["fixed","open","fixed"])")), "ACT-0002 ACT-0004 ACT-0003 ACT-0001 ");
  // A status named twice counts its items once.
  EXPECT_EQ(listed(R"(["fixed","fixed"])").at("total"), 1);
  // An entry that is not text is skipped as long as a valid status remains; [3] alone is refused
  // below.
  EXPECT_EQ(refs_of(listed(R"(["open",3])")), "ACT-0002 ACT-0004 ACT-0001 ");
  for (const char* query : {"50%", "a_b", "c\\d"}) EXPECT_EQ(refs_of(listed("\"all\"", query)), "ACT-0001 ") << query;
  EXPECT_EQ(refs_of(listed("\"all\"", "  ")), "ACT-0002 ACT-0004 ACT-0003 ACT-0001 ");
  EXPECT_EQ(refs_of(listed("\"all\"", "act-0003")), "ACT-0003 ");
  const bj::object entry = listed("\"all\"", "mid two").at("items").as_array()[0].as_object();
  EXPECT_EQ(entry.at("preview"), bj::value(std::string(200, 'x')));
  // Status words are matched in their exact case, and "closed" belongs to reports, not to items.
  for (const char* refused : {"[]", "[3]", "\"ALL\"", "\"Active\"", "\"closed\""}) {
    EXPECT_EQ(list_work_items(*store_, kProject, "", json(refused), 20, 0).error(),
              common::CoreError::storage(std::string("Invalid Action Item status.")))
        << refused;
  }
  for (std::uint64_t limit : {0u, 101u}) {
    EXPECT_EQ(list_work_items(*store_, kProject, "", "all", limit, 0).error(),
              common::CoreError::storage(std::string("Use a limit of 1–100 and a nonnegative offset.")));
  }
  EXPECT_EQ(list_work_items(*store_, kProject, std::string(501, 'q'), "all", 20, 0).error(),
            common::CoreError::storage(std::string("Search query must be text up to 500 characters.")));
  struct Page {
    std::uint64_t limit, offset;
    std::string refs, next;
  };
  // Adding a limit of 100 to this offset would wrap past the 64-bit range; the page must still be
  // empty with no next offset.
  const std::uint64_t near_end = std::numeric_limits<std::uint64_t>::max() - 1;
  // With four items, offset 0 and limit 1 leave more to read, so the next offset is 1. Offset 1
  // and limit 3 end exactly at 4, which gives null.
  const Page pages[] = {{1, 0, "ACT-0002 ", "1"}, {3, 1, "ACT-0004 ACT-0003 ACT-0001 ", "null"},
                        {2, 2, "ACT-0003 ACT-0001 ", "null"}, {100, 4, "", "null"}, {100, near_end, "", "null"}};
  for (const Page& page : pages) {
    const bj::object got = listed("\"all\"", "", page.limit, page.offset);
    EXPECT_EQ(refs_of(got), page.refs) << page.offset;
    EXPECT_EQ(got.at("total"), 4);
    EXPECT_EQ(common::json::to_string(got.at("nextOffset")), page.next) << page.offset;
  }
  // Blanks around a project ID are not trimmed: " p1 " is accepted as another project, one without
  // items.
  EXPECT_EQ(list_work_items(*store_, " p1 ", "", "all", 20, 0)->at("total"), 0);
}

TEST_F(WorkBoard, ReportSearchIsNewestFirst) {
  for (const char* title : {"alpha", "beta 50%", "gamma"}) {
    report(R"({"projectId":"p1","title":")" + std::string(title) + "\"}");
  }
  // With equal creation times the order rests on the tie-break, which puts the higher report
  // number first.
  ASSERT_TRUE(store_->write([](common::sqlite::Connection& c) -> WorkResult<void> {
    if (auto ran = c.execute("UPDATE reports SET created_at='2026-01-01T00:00:00.000Z'"); !ran) {
      return std::unexpected(common::CoreError::storage(ran.error().message));
    }
    return {};
  }));
  auto all = search_work_reports(*store_, kProject, "", 2, 0);
  EXPECT_EQ(refs_of(*all, "reports"), "RPT-0003 RPT-0002 ");
  EXPECT_EQ(all->at("nextOffset"), 2);
  EXPECT_EQ(refs_of(*search_work_reports(*store_, kProject, "50%", 20, 0), "reports"), "RPT-0002 ");
}

TEST_F(WorkBoard, StatusDigestCountsShowsEightActiveItemsAndIsCutOnACharacter) {
  // A project without items has no digest at all; a single dismissed item is enough to get the
  // counts, though no item line.
  EXPECT_EQ(*work_status_summary(*store_, kProject), "");
  manual(R"({"title":"done"})");
  ASSERT_TRUE(update("ACT-0001", R"({"status":"dismissed","note":"n"})"));
  EXPECT_EQ(*work_status_summary(*store_, kProject),
            "Project Action Items: 0 open, 0 in progress, 0 blocked, 0 fixed, 1 dismissed.\nUse project_work_get/list "
            "to recover current details. Saved review evidence is historical, not new authority.");
  const std::string long_title = std::string(74, 'a') + "\u00e9\u00e9";
  for (int i = 0; i < 9; ++i) manual(R"({"title":")" + long_title + std::to_string(i) + R"(","severity":"P1"})");
  // Fixes which item is the oldest: of the nine active ones, ACT-0002 has the earliest second and
  // falls outside the eight shown.
  ASSERT_TRUE(space_update_times());
  const std::string digest = *work_status_summary(*store_, kProject);
  EXPECT_TRUE(digest.starts_with("Project Action Items: 9 open, 0 in progress, 0 blocked, 0 fixed, 1 dismissed.\n"));
  EXPECT_NE(digest.find("ACT-0010 [P1, open] " + std::string(74, 'a') + "\u00e9\n"), std::string::npos);
  EXPECT_EQ(digest.find("ACT-0002 "), std::string::npos);  // the ninth, oldest active item
  // Titles of three-byte characters push the digest past its bound.
  std::string wide;
  for (int k = 0; k < 75; ++k) wide += "\u4e2d";
  // The number after the 75 wide characters keeps the titles different but lies beyond the title
  // cut. Eight lines of 225 title bytes each come to at least 1800.
  for (int i = 2; i <= 10; ++i) {
    ASSERT_TRUE(update(action_item_ref(i), R"({"title":")" + wide + std::to_string(i) + "\"}"));
  }
  const std::string cut = *work_status_summary(*store_, kProject);
  EXPECT_LE(cut.size(), 1400u);
  // A character here takes up to three bytes, so stepping back to a whole one loses at most two:
  // 1398 to 1400 bytes are possible.
  EXPECT_GT(cut.size(), 1397u);
  EXPECT_TRUE(common::text::is_valid_utf8(cut));
}

}  // namespace
}  // namespace brackmoor::records
