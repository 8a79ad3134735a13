// The board's read-only views beyond one record: a page of a project's
// Action Items by status and text, a page of its review reports by text,
// and the short status digest placed into a model's context.
#pragma once

#include "records/project_work/work_inputs.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace brackmoor::records {

class ProjectWorkStore;

inline constexpr std::string_view kPageLimitText = "Use a limit of 1–100 and a nonnegative offset.";
/// Bytes of the status digest at most.
inline constexpr std::size_t kStatusSummaryBytes = 1400;

/// The LIKE pattern that finds `text` literally anywhere (ESCAPE '\').
std::string like_contains_pattern(std::string_view text);

/// {"items", "total", "nextOffset"}: the page of the project's items whose
/// status the filter names and whose title, details, ref or category holds
/// the query, most severe first, then newest, then by ref.
WorkResult<boost::json::object> list_work_items(ProjectWorkStore& store, std::string_view project_id,
                                                std::string_view query, const boost::json::value& status,
                                                std::uint64_t limit, std::uint64_t offset);

/// {"reports", "total", "nextOffset"}: the page of the project's reports
/// whose title, summary or ref holds the query, newest first.
WorkResult<boost::json::object> search_work_reports(ProjectWorkStore& store, std::string_view project_id,
                                                    std::string_view query, std::uint64_t limit,
                                                    std::uint64_t offset);

/// The counts per status and the first eight active items, cut to 1,400
/// bytes; empty for a project without items.
WorkResult<std::string> work_status_summary(ProjectWorkStore& store, std::string_view project_id);

}  // namespace brackmoor::records
