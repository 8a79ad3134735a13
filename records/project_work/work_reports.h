// Creating review reports: a checked request stored in one transaction, each
// finding linked to the project's item of the same fingerprint or made a new
// Action Item, and a repeated request answered with the report it repeats.
#pragma once

#include "common/sqlite/sqlite.h"
#include "records/project_work/work_inputs.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::records {

class ProjectWorkStore;

inline constexpr std::string_view kReportRequestReusedText =
    "This report request ID was already used with different contents.";

/// The text whose SHA-256 is a report's fingerprint: title, summary, every
/// finding whole, the predecessor's id, the linked items' sorted ids and the
/// reviewer.
std::string report_canonical_text(const ReviewReportInput& input, const std::string* previous_report_id,
                                  const std::vector<std::string>& linked_item_ids);

/// Checks `request` before anything is locked, then stores it: the report
/// with its items and "created", "deduplicated", "createdItems" and
/// "linkedExistingItems". A refusal or failure stores nothing.
WorkResult<boost::json::object> create_work_report(ProjectWorkStore& store, const boost::json::value& request);

/// Stores a checked request in the write frame.
WorkResult<boost::json::object> store_work_report(ProjectWorkStore& store, const ReviewReportInput& input);

/// The body of the write frame, on a connection inside its transaction.
WorkResult<boost::json::object> insert_work_report(common::sqlite::Connection& connection,
                                                   const ReviewReportInput& input);

}  // namespace brackmoor::records
