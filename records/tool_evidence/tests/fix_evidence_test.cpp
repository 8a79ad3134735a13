// The fix-evidence check over results stored by the evidence writer itself,
// judged by their outcome, their owner, their time and their integrity (a
// file edited with sed afterwards).
#include "records/tool_evidence/fix_evidence.h"

#include "common/json/json.h"
#include "common/text/time.h"
#include "records/tool_evidence/tests/evidence_fixture.h"

#include <boost/json/object.hpp>

#include <map>
#include <string>
#include <vector>

namespace brackmoor::records {
namespace {

namespace bj = boost::json;
using testing::EvidenceTest;
using testing::run_shell;
using testing::shell_quote;

bj::value parsed(std::string_view text) { return *common::json::parse(text); }

// Runs the check against a real store on disk, while the lookup answers from an in-memory map. A
// test can therefore spoil a summary or a stored file separately and see which step refuses it.
class FixEvidence : public EvidenceTest {
 public:
  /// Stores `result` as `tool` in chat-1 of project p1 and answers its id.
  std::string saved(const bj::value& result, std::string_view tool = "run_command") {
    auto summary = write_tool_evidence(store_, "chat-1", tool, result);
    if (!summary) throw std::runtime_error(summary.error().text());
    bj::object listed = summary->to_json();
    listed.erase("chatId");  // the lookup sets the chat that holds it
    summaries_[summary->id] = std::move(listed);
    return summary->id;
  }
  // Answers the refusal text, or an empty string when the evidence is accepted. The default update
  // time of 2000 is older than results stamped by the running test, so freshness passes unless a
  // test sets its own time.
  std::string check(const std::vector<std::string>& refs, std::string updated_at = "2000-01-01T00:00:00.000Z") {
    bj::object item{{"updatedAt", updated_at}};
    auto checked = check_fix_evidence(store_, lookup_, "p1", refs, item);
    return checked ? std::string() : checked.error().text();
  }

  std::map<std::string, bj::object> summaries_;
  // Reads the map at call time, so later edits to an entry show up in the next check.
  SavedResultLookup lookup_ = [this](std::string_view project, std::string_view id) -> std::optional<bj::value> {
    auto found = summaries_.find(std::string(id));
    if (project != "p1" || found == summaries_.end()) return std::nullopt;
    // The chat is set on a copy; the map entry stays without an owner, which the ownerless case
    // below relies on.
    bj::object copy = found->second;
    copy["chatId"] = "chat-1";
    return bj::value(std::move(copy));
  };
};

TEST_F(FixEvidence, JudgesEachSavedOutcome) {
  const std::string failed = std::string(kFailedEvidenceText);
  const std::string uncheckable = std::string(kUncheckableEvidenceText);
  // An empty second value means accepted. {"ok":0} passes because only a boolean false counts,
  // while {"error":[]} fails because an array counts as set even when empty.
  const std::pair<const char*, std::string> cases[] = {
      {R"({"status":"completed","exitCode":0,"code":0})", ""},
      {R"({"exitCode":1})", failed},
      {R"({"code":3})", failed},
      {R"({"status":"timed-out"})", failed},
      {R"({"status":"running"})", failed},
      {R"({"type":"https","status":204})", ""},
      {R"({"type":"https","status":404})", failed},
      {R"({"type":"http","status":404})", ""},
      {R"({"error":""})", ""},
      {R"({"error":null})", ""},
      {R"({"error":{}})", failed},
      {R"({"error":[]})", failed},
      {R"({"isError":true})", failed},
      {R"({"ok":0})", ""},
      {R"({"ok":false})", failed},
      {R"({"success":false})", failed},
      {R"("just words")", ""},
      {R"([1,2])", ""},
  };
  for (const auto& [outcome, refusal] : cases) {
    EXPECT_EQ(check({saved(parsed(outcome))}), refusal) << outcome;
  }
  // Past the 64,000 characters read, a long result is cut inside its JSON.
  EXPECT_EQ(check({saved(bj::object{{"out", std::string(64'001, 'x')}})}), uncheckable);
  // 63,990 characters and two quotation marks make 63,992, which fits in one page, so the text
  // parses whole; being no object, it passes.
  EXPECT_EQ(check({saved(bj::value(std::string(63'990, 'x')))}), "");
}

TEST_F(FixEvidence, ChecksCountOwnerToolAndTimeBeforeTheOutcome) {
  const std::string good = saved(parsed(R"({"status":"completed","code":0})"));
  const std::string bad = saved(parsed(R"({"code":1})"));
  EXPECT_EQ(check({}), kAttachEvidenceText);
  // Repeats are counted singly: 21 copies of one good id are too many, 20 are accepted.
  EXPECT_EQ(check(std::vector<std::string>(21, good)), kAttachEvidenceText);
  EXPECT_EQ(check(std::vector<std::string>(20, good)), "");
  EXPECT_EQ(check({good}, "yesterday"), kNoItemTimestampText);
  EXPECT_EQ(check({"missing"}), kEvidenceOtherProjectText);
  // The first name is caught by its prefix, the others by the list. Code 0 would pass, so the tool
  // name alone causes the refusal.
  for (const char* tool : {"project_work_run_check", "update_plan", "read_tool_result", "secret_list"}) {
    EXPECT_EQ(check({saved(parsed(R"({"code":0})"), tool)}), kBookkeepingEvidenceText) << tool;
  }
  EXPECT_EQ(check({saved(parsed(R"({"code":0})"), "command_status")}), "");
  // The first failing reference decides; later ones are not looked at.
  EXPECT_EQ(check({good, bad, "missing"}), kFailedEvidenceText);
  EXPECT_EQ(check({"missing", bad}), kEvidenceOtherProjectText);

  // Times are instants at millisecond precision, whatever their offset.
  const std::string at = summaries_[good].at("at").as_string().c_str();
  const std::int64_t ms = *common::text::parse_rfc3339_ms(at);
  EXPECT_EQ(check({good}, at), "");
  // One millisecond after the result was saved is enough to make it stale.
  EXPECT_EQ(check({good}, common::text::format_rfc3339_ms(ms + 1)), kStaleEvidenceText);
  // The clock reading moves two hours on and its Z becomes +02:00, so 05:00Z turns into
  // 07:00+02:00: the same instant, though the text sorts later.
  const std::string shifted = common::text::format_rfc3339_ms(ms + 2 * 3600 * 1000);
  EXPECT_EQ(check({good}, shifted.substr(0, shifted.size() - 1) + "+02:00"), "");
  summaries_[good].erase("at");
  EXPECT_EQ(check({good}), kStaleEvidenceText);
}

TEST_F(FixEvidence, ATamperedOrForeignFileIsRefusedWithTheReadersText) {
  const std::string id = saved(parsed(R"({"status":"completed","code":0,"output":"ok"})"));
  // The edit keeps the length, so the character count still agrees and only the digest can expose
  // it.
  run_shell("sed -i 's/ok/OK/g' " + shell_quote(file_of(id).string()));
  EXPECT_EQ(check({id}), kToolEvidenceIntegrityText);
  const std::string other = saved(parsed(R"({"code":0})"));
  // Names chat-2 for a result stored under chat-1, so the refusal comes from the reader, not from
  // the lookup step.
  SavedResultLookup elsewhere = [&](std::string_view, std::string_view) -> std::optional<bj::value> {
    bj::object summary = summaries_[other];
    summary["chatId"] = "chat-2";
    return bj::value(std::move(summary));
  };
  bj::object item{{"updatedAt", "2000-01-01T00:00:00.000Z"}};
  EXPECT_EQ(check_fix_evidence(store_, elsewhere, "p1", {other}, item).error(),
            common::CoreError::storage(std::string(kToolEvidenceOtherChatText)));
  SavedResultLookup ownerless = [&](std::string_view, std::string_view) -> std::optional<bj::value> {
    return bj::value(summaries_[other]);
  };
  EXPECT_EQ(check_fix_evidence(store_, ownerless, "p1", {other}, item).error(),
            common::CoreError::storage(std::string(kMissingEvidenceOwnerText)));
}

}  // namespace
}  // namespace brackmoor::records
