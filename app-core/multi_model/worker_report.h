// What the primary model learns of a worker's assignment: the details
// condensed from the worker chat's messages, and the report built from the
// job with guidance chosen by its status. Both are pure and cannot fail: a
// missing or mistyped input reads as its default.
#pragma once

#include "app-core/core/core_names.h"

#include <boost/json/fwd.hpp>

#include <span>

namespace brackmoor::core {

struct Message;

/// The job's details from the messages of one assignment, oldest first:
/// "messageId", "model", "provider" (of the last assistant message, else
/// null), "changedPaths" (one entry per path in first-seen order with its
/// latest change; at most 60), "changedPathCount", "evidence" (the last 20
/// saved tool results), "failedTools" (the last 5 failed tool activities),
/// "usageTotals", "error"; clipped, with "clipped": true, when its compact
/// text passes 24,000 bytes.
bj::object summarize_changed_paths(std::span<const Message> messages);

/// The report on a worker job given in its JSON form (job_meta_to_value,
/// with details as summarize_changed_paths makes them): "id", "status",
/// "finished", "worker", "title", "assignment", "summary",
/// "summaryTruncated", "changedPaths", "changedPathCount", "evidence",
/// "failedTools", "error" and "next", the guidance for the status.
bj::object worker_report_json(const bj::value& job);

}  // namespace brackmoor::core
