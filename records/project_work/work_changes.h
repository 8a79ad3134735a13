// Changing the board once it holds items and reports: a user's manual item,
// item updates by a user or a model at the revision they read (a model's
// "fixed" only on saved check results the host has verified), deletions and
// a report's open or closed status. Each change is one write transaction,
// and every change of an item leaves a history row with its state before
// and after.
#pragma once

#include "records/project_work/work_inputs.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::records {

class ProjectWorkStore;

inline constexpr std::string_view kManualItemActorText =
    "Manual items require a user action; models create review reports.";
inline constexpr std::string_view kSupplyUpdateText = "Supply an Action Item update.";
inline constexpr std::string_view kInvalidUpdateActorText = "Invalid update actor.";
inline constexpr std::string_view kFieldNotEditableText = "This Action Item field cannot be edited.";
inline constexpr std::string_view kItemChangedText = "Action Item changed since it was read. Reload it before updating.";
inline constexpr std::string_view kItemChangedBeforeDeleteText =
    "This item changed since you opened it. Refresh before deleting.";
inline constexpr std::string_view kInvalidRevisionText = "Invalid Action Item revision.";
inline constexpr std::string_view kInvalidStatusText = "Invalid Action Item status.";
inline constexpr std::string_view kFixNeedsResolutionText = "Marking fixed requires a resolution note.";
inline constexpr std::string_view kModelFixNeedsEvidenceText =
    "Model fixes require a verification summary and host-validated evidence references.";
inline constexpr std::string_view kReopenNeedsNoteText = "Reopening an item requires a note explaining why.";
inline constexpr std::string_view kDismissNeedsReasonText = "Dismissing an item requires a reason.";
inline constexpr std::string_view kInvalidReportStatusText = "Report status must be open or closed.";

/// The host's check of the saved results a model cites for a fix, given the
/// references in the order cited and the item as last read: success, or the
/// refusal. It writes nothing.
using FixEvidenceCheck =
    std::function<WorkResult<void>(const std::vector<std::string>& references, const boost::json::object& item)>;

/// A user's new item from a finding: the item with history and "created",
/// "deduplicated"; an item of the same fingerprint is answered instead.
WorkResult<boost::json::object> add_manual_work_item(ProjectWorkStore& store, std::string_view project_id,
                                                     const boost::json::value& finding, std::string_view actor,
                                                     std::string_view chat_id);

/// Applies `patch` (absent when null) as `actor`; the item with history.
WorkResult<boost::json::object> update_work_item(ProjectWorkStore& store, std::string_view project_id,
                                                 std::string_view reference, const boost::json::value* patch,
                                                 std::string_view actor, std::string_view chat_id,
                                                 std::optional<std::int64_t> expected_revision,
                                                 const boost::json::value* reviewer, bool evidence_checked);

/// update_work_item as the user.
WorkResult<boost::json::object> update_work_item_as_user(ProjectWorkStore& store, std::string_view project_id,
                                                         std::string_view reference, const boost::json::value* patch,
                                                         std::string_view chat_id,
                                                         std::optional<std::int64_t> expected_revision,
                                                         const boost::json::value* reviewer);

/// A model's update: a "fixed" status is checked against the cited saved
/// results first, and the item must still be at the revision then read.
WorkResult<boost::json::object> update_work_item_as_model(ProjectWorkStore& store, std::string_view project_id,
                                                          std::string_view reference, const boost::json::value* patch,
                                                          std::string_view chat_id,
                                                          std::optional<std::int64_t> expected_revision,
                                                          const boost::json::value* reviewer,
                                                          const FixEvidenceCheck& check_evidence);

/// Removes the item, its links and its history: {"deleted": true, "ref"}.
WorkResult<boost::json::object> delete_work_item(ProjectWorkStore& store, std::string_view project_id,
                                                 std::string_view reference,
                                                 std::optional<std::int64_t> expected_revision);

/// Removes the report and its links; its items stay: {"deleted": true, "ref"}.
WorkResult<boost::json::object> delete_work_report(ProjectWorkStore& store, std::string_view project_id,
                                                   std::string_view reference);

/// Sets the report "open" or "closed"; the report with its items.
WorkResult<boost::json::object> set_work_report_status(ProjectWorkStore& store, std::string_view project_id,
                                                       std::string_view reference, std::string_view status);

}  // namespace brackmoor::records
