// The usage ledger's summary for the workspace's projects, as the desktop
// host and the remote access service answer it.
#pragma once

#include "app-core/records/project.h"
#include "common/errors/core_error.h"

#include <boost/json/fwd.hpp>

#include <vector>

namespace brackmoor::records {
class UsageLedger;
}  // namespace brackmoor::records

namespace brackmoor::engine::record_stores_unit {

/// The ledger's usage summary with `projects` as the current projects (each
/// as {"id", "name"}): a project the workspace no longer has is marked
/// deleted. A failure of the ledger is a Storage error with its text. Blocks
/// on the ledger's lock and its reads, which are short.
common::Result<boost::json::value> project_usage_report(records::UsageLedger& ledger,
                                                        const std::vector<core::Project>& projects);

}  // namespace brackmoor::engine::record_stores_unit
