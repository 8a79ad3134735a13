// Deleting cloud files in two steps: a plan of files the browser showed,
// kept under a fresh token for the user to confirm, then the confirmation,
// which deletes the planned files one after another, each only while it is
// still the file that was listed. A plan is used once and lives 300 s.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/records/cloud_link.h"
#include "cloud/store/cloud_driver.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

namespace brackmoor::cloud {

class CloudServiceContext;
class CloudStorage;

/// How long a delete plan can be confirmed.
inline constexpr std::chrono::seconds kDeletePlanLife{300};

/// Whether a plan made at `created` may be carried out at `now` (300 s
/// exactly still may).
bool delete_plan_fresh(std::chrono::steady_clock::time_point created, std::chrono::steady_clock::time_point now);

/// Deletion order: by the names in full Unicode lower case, then by id,
/// both as bytes; stable.
void sort_for_deletion(std::vector<CloudEntry>& entries);

/// Lists the entry's folder and deletes the entry when it is still there
/// as it was listed: RemoteUnavailable when it is gone (or is a folder now),
/// RemoteChanged when its revision, tag, size or time changed.
common::async::Task<std::expected<void, CloudError>> delete_cloud_entry(const CloudDriver& driver, CloudEntry entry,
                                                                        common::async::CancellationToken cancel);

/// "cloud-delete-plan": {"token", "names", "provider"} for the distinct
/// `file_ids`, each one a file a listing of the connection showed.
common::async::Task<common::Result<boost::json::value>> plan_cloud_deletion(CloudStorage& storage, std::string id,
                                                                            std::vector<std::string> file_ids);

/// "cloud-delete": the plan under `token`, taken out and, while fresh,
/// carried out; one {"name", "deleted"[, "error"]} per file in plan order.
common::async::Task<common::Result<boost::json::value>> delete_planned_cloud_files(
    CloudStorage& storage, CloudServiceContext& context, std::string token, common::async::CancellationToken cancel);

}  // namespace brackmoor::cloud
