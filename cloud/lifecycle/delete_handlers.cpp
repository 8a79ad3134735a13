/*
 * Deletes remote files in two calls joined by a stored plan. plan_cloud_deletion looks the ids up
 * among the browsed entries in the storage's caches, sorts what it finds and stores it there under
 * a new token. delete_planned_cloud_files takes that plan back by token and runs
 * delete_cloud_entry through run_driver_step, one file at a time. The entries recorded in the plan
 * are what the remote files are compared with before they go.
 */
#include "cloud/lifecycle/delete_handlers.h"

#include "cloud/lifecycle/cloud_request.h"
#include "cloud/lifecycle/cloud_service_context.h"
#include "cloud/lifecycle/cloud_storage.h"
#include "cloud/lifecycle/connection_handlers.h"
#include "cloud/lifecycle/driver_step.h"
#include "cloud/store/connection_views.h"
#include "common/async/run_until_cancelled.h"
#include "common/text/ids.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <set>
#include <utility>

namespace brackmoor::cloud {

namespace bj = boost::json;
using common::Result;
using common::async::CancellationToken;
using common::async::Task;

namespace {

// Refuses the whole call; a failure of one planned file goes through deletion_result instead and
// does not end the run.
std::unexpected<common::CoreError> deletion_refusal(const CloudError& error) {
  return std::unexpected(cloud_error_text(error));
}

// One file's line of the answer.
bj::object deletion_result(const CloudEntry& entry, const std::expected<void, CloudError>& outcome) {
  bj::object result;
  result.emplace("name", entry.name);
  result.emplace("deleted", outcome.has_value());
  if (!outcome) result.emplace("error", fmt_cloud_error(outcome.error()));
  return result;
}

}  // namespace

// Measured on the steady clock, so setting the system time neither prolongs nor ends a plan.
// Created at 10 s, a plan passes at 310 s and fails just after.
bool delete_plan_fresh(std::chrono::steady_clock::time_point created, std::chrono::steady_clock::time_point now) {
  return now - created <= kDeletePlanLife;
}

// Works out the lower-case key once per entry instead of in the comparator. Names "b.txt" (id 2),
// "A.txt" (id 9) and "a.txt" (id 1) come out as "a.txt", "A.txt", "b.txt": the two equal keys are
// settled by id.
void sort_for_deletion(std::vector<CloudEntry>& entries) {
  std::vector<std::pair<std::string, CloudEntry>> keyed;
  keyed.reserve(entries.size());
  for (CloudEntry& entry : entries) {
    // The key has to be made before the entry is moved into the pair on the next line.
    std::string key = common::text::to_lower(entry.name);
    keyed.emplace_back(std::move(key), std::move(entry));
  }
  std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second.id < b.second.id;
  });
  entries.clear();
  for (auto& [key, entry] : keyed) entries.push_back(std::move(entry));
}

Task<std::expected<void, CloudError>> delete_cloud_entry(const CloudDriver& driver, CloudEntry entry,
                                                         CancellationToken cancel) {
  // The token is passed on here without a move because the deletion below still needs it.
  auto listing = driver.list_entries(entry.parent, cancel);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  const auto found = std::ranges::find(*listed, entry.id, &CloudEntry::id);
  if (found == listed->end() || found->folder) co_return std::unexpected(CloudErrorKind::RemoteUnavailable);
  // One difference is enough to refuse: the same size with another etag is already a changed file.
  if (found->revision != entry.revision || found->etag != entry.etag || found->size != entry.size ||
      found->modified != entry.modified) {
    co_return std::unexpected(CloudErrorKind::RemoteChanged);
  }
  auto deleting = driver.delete_file(std::move(entry), std::move(cancel));
  co_return co_await std::move(deleting);
}

Task<Result<bj::value>> plan_cloud_deletion(CloudStorage& storage, std::string id, std::vector<std::string> file_ids) {
  if (!storage.unlocked()) co_return deletion_refusal(CloudErrorKind::AppLocked);
  // The set drops repeated ids, so "a", "a", "b" count as two against the limit.
  const std::set<std::string> distinct(file_ids.begin(), file_ids.end());
  if (distinct.empty() || distinct.size() > kMostSelectedFiles)
    co_return deletion_refusal(CloudErrorKind::SelectionCount);
  std::vector<CloudEntry> entries;
  for (const std::string& file_id : distinct) {
    if (!storage.unlocked()) co_return deletion_refusal(CloudErrorKind::AppLocked);
    auto entry = storage.caches().browsed_entry(id, file_id);
    // One unknown id or folder refuses the whole plan; nothing has been stored yet.
    if (!entry || entry->folder) co_return deletion_refusal(CloudErrorKind::NotFromBrowser);
    entries.push_back(std::move(*entry));
  }
  sort_for_deletion(entries);
  // The name of the connection goes into the answer, and a connection that no longer exists stops
  // the plan before a token is made.
  auto connection = co_await find_cloud_connection(storage, id);
  if (!connection) co_return deletion_refusal(connection.error());

  std::string token = common::text::new_uuid_v4();
  bj::array names;
  // Names are copied out before the entries move into the plan, in the order in which the results
  // will come.
  for (const CloudEntry& entry : entries) names.emplace_back(entry.name);
  storage.caches().store_delete_plan(token, PendingDeletePlan{.connection_id = std::move(id),
                                                              .entries = std::move(entries),
                                                              .created_at = std::chrono::steady_clock::now()});
  bj::object plan;
  plan.emplace("token", std::move(token));
  plan.emplace("names", std::move(names));
  plan.emplace("provider", connection->name);
  co_return bj::value(std::move(plan));
}

Task<Result<bj::value>> delete_planned_cloud_files(CloudStorage& storage, CloudServiceContext& context,
                                                   std::string token, CancellationToken cancel) {
  if (!storage.unlocked()) co_return deletion_refusal(CloudErrorKind::AppLocked);
  // The plan is taken out before its age is checked, so a stale one is used up too. An unknown
  // token and an expired plan get the same refusal.
  std::optional<PendingDeletePlan> plan = storage.caches().take_delete_plan(token);
  if (!plan || !delete_plan_fresh(plan->created_at, std::chrono::steady_clock::now())) {
    co_return deletion_refusal(CloudErrorKind::DeleteConfirmationExpired);
  }
  bj::array results;
  for (const CloudEntry& entry : plan->entries) {
    // Withdrawn between files: nothing of what was done is answered.
    if (cancel.is_cancelled()) co_return deletion_refusal(CloudErrorKind::Cancelled);
    // The lambda borrows the entry and the token; both outlive the step because it is awaited
    // within this iteration.
    auto deleting = run_driver_step<void>(
        storage, context, plan->connection_id, cancel,
        [&entry, &cancel](const CloudDriver& driver) { return delete_cloud_entry(driver, entry, cancel); });
    const auto outcome = co_await std::move(deleting);
    // A failed file becomes a line and the loop goes on: with the second of three changed, the
    // lines read true, false with an error, true. A cancellation during the last file is likewise
    // reported in its line, since no further check follows.
    results.emplace_back(deletion_result(entry, outcome));
  }
  co_return bj::value(std::move(results));
}

}  // namespace brackmoor::cloud
