// The lifetime usage summary: every request the ledger holds, counted for
// the whole ledger and for each project that ever had one, with reported
// and estimated usage kept apart. It only reads; nothing is filtered out.
#pragma once

#include "common/errors/core_error.h"
#include "common/sqlite/sqlite.h"

#include <boost/json/fwd.hpp>

#include <array>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace brackmoor::records {

class UsageLedger;

/// The texts every summary carries in its "notes", in this order.
inline constexpr std::array<std::string_view, 5> kUsageSummaryNotes = {
    "Tracking starts on this device when this ledger is created. Earlier context-window readings are not "
    "reconstructed as lifetime usage.",
    "Reported and estimated requests remain separate. Cached input and reasoning output are subsets, not additional "
    "tokens to add to the total.",
    "Cache fields may be unreported; coverage counters distinguish missing detail from reported zero. Totals are not "
    "a billing invoice.",
    "Partial requests contain observed counts for only part of an invocation; lifetime usage is a lower bound when "
    "those occur.",
    "Deleted projects retain their recorded usage. No prompts, responses, credentials, or project paths are stored "
    "in this ledger.",
};

/// The failure of a single-row read that found no row.
inline constexpr std::string_view kQueryReturnedNoRowsText = "Query returned no rows";

/// The workspace's project names by id, from a list of {"id", "name"}
/// objects: elements without a text id and a text name are skipped, and a
/// later element's name wins over an earlier one with the same id.
std::map<std::string, std::string, std::less<>> current_project_names(const boost::json::array& projects);

/// Orders project entries (stable): the larger "totalTokens" of "all"
/// first, then the smaller "projectName" in byte order. A missing name
/// counts as empty text and a missing total as 0.
void sort_project_usage(boost::json::array& entries);

/// The summary of the ledger on `connection`: {"startedAt",
/// "firstTrackedAt", "earliestRecordedAt", "latestRecordedAt", "totals",
/// "projects", "historicalBackfill", "notes"}. `current_projects` (may be
/// null) names the workspace's projects; with it, a project it lacks is
/// marked deleted. SQLite's text when a read fails; no partial summary.
common::Result<boost::json::object> build_usage_summary(common::sqlite::Connection& connection,
                                                        const boost::json::array* current_projects);

/// build_usage_summary under the ledger's lock: also "Usage ledger lock
/// poisoned" or "Usage ledger is closed".
common::Result<boost::json::object> usage_summary(UsageLedger& ledger, const boost::json::array* current_projects);

}  // namespace brackmoor::records
