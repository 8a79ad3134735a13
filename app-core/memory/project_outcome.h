// A user's explicit review of a completed response recorded as an outcome
// memory of the project: the provenance of the response, the verdict the
// review's own words support, and whether saved checks back it.
#pragma once

#include "app-core/core/core_names.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace brackmoor::core {

class AppCore;

inline constexpr std::string_view kOutcomeChooseText = "Choose an actual outcome";
inline constexpr std::string_view kOutcomeChatUnavailableText = "Chat unavailable";
inline constexpr std::string_view kOutcomeResponseText = "Choose a completed prior response";
inline constexpr std::string_view kOutcomeReviewText = "Outcome needs a user review message";
inline constexpr std::string_view kOutcomeOrderText = "User review must follow the response";
inline constexpr std::string_view kOutcomeNoProvenanceText = "This older response lacks endpoint provenance";
inline constexpr std::string_view kOutcomeProviderText = "Response provider unavailable";
inline constexpr std::string_view kOutcomeEndpointText = "Response endpoint provenance unavailable";
inline constexpr std::string_view kOutcomeUnsupportedText =
    "The source user message does not explicitly support that outcome";
inline constexpr std::string_view kOutcomeTooManyRefsText = "Too many evidence references";
inline constexpr std::string_view kOutcomeRefsIdsText = "Evidence references must be IDs";
inline constexpr std::string_view kOutcomeForeignEvidenceText = "Evidence must belong to this project";
inline constexpr std::string_view kOutcomeNotACheckText = "Choose an actual completed check";
inline constexpr std::string_view kOutcomeEvidenceUnreadableText = "Evidence outcome unavailable";

/// Whether the review text supports the verdict: no veto, no question and
/// one of the verdict's words.
bool review_supports_verdict(std::string_view review, std::string_view verdict);
/// Whether a stored check's outcome value succeeded.
bool check_succeeded(const bj::value& outcome);

/// Records the outcome of "responseId" reviewed by "approvalMessageId" with
/// "verdict", "category" and "evidenceRefs"; answers what learning answers.
Task<Result<bj::value>> record_project_outcome(AppCore& core, std::string chat_id, bj::object args);

}  // namespace brackmoor::core
