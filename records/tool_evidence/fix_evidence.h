// The check behind a model's "fixed": every saved result it cites must be a
// real check of this project, saved after the item's last change, whose
// outcome can be read and shows success. It reads and never writes.
#pragma once

#include "common/errors/core_error.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::records {

class ToolEvidenceStore;

inline constexpr std::string_view kAttachEvidenceText = "Attach saved verification results before marking an item fixed.";
inline constexpr std::string_view kNoItemTimestampText = "The item's verification timestamp is unavailable.";
inline constexpr std::string_view kEvidenceOtherProjectText = "Verification evidence must belong to this project.";
inline constexpr std::string_view kBookkeepingEvidenceText =
    "Use a saved check result, not a planning or bookkeeping result.";
inline constexpr std::string_view kStaleEvidenceText =
    "Run a fresh check after the item's latest update before marking it fixed.";
inline constexpr std::string_view kMissingEvidenceOwnerText = "Missing evidence owner.";
inline constexpr std::string_view kUncheckableEvidenceText =
    "Choose a concise verification result whose outcome can be checked.";
inline constexpr std::string_view kFailedEvidenceText =
    "That saved check is incomplete or failed. Verify the fix successfully first.";

/// Finds a saved result's summary among the chats of a project (its
/// "chatId" set to the chat that holds it); none when no chat holds it.
using SavedResultLookup =
    std::function<std::optional<boost::json::value>(std::string_view project_id, std::string_view result_id)>;

/// Whether a saved result of `tool` can never count as a check.
bool is_bookkeeping_tool(std::string_view tool);

/// Success when every one of 1 to 20 references names a passing check;
/// otherwise the first refusal, in the order of the references.
common::Status check_fix_evidence(ToolEvidenceStore& store, const SavedResultLookup& lookup,
                                  std::string_view project_id, const std::vector<std::string>& references,
                                  const boost::json::object& item);

}  // namespace brackmoor::records
