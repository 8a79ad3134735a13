// The model tools on a project's memory: searching it, a handoff of the
// evidence for the current intent, learning an exact quote, and the
// ranking of configured models by the outcomes users approved.
#pragma once

#include "app-core/core/core_names.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace brackmoor::core {

class AppCore;

inline constexpr std::string_view kUnknownMemoryToolText = "Unknown memory decision tool";
inline constexpr std::string_view kHandoffInstructionText =
    "Verify current files and pending work before acting. Historical completion does not prove current state.";
inline constexpr std::string_view kRecommendationBasisText =
    "Configured capabilities and explicitly approved, evidenced outcomes; no fabricated quality scores.";

/// Runs "learn_project_memory", "search_project_memory",
/// "project_memory_handoff" or "recommend_project_worker" for the chat.
Task<Result<bj::value>> run_project_memory_tool(AppCore& core, std::string chat_id, std::string tool,
                                                bj::object args);

/// Whether candidate `a` comes before `b`: more evidence first, then the
/// higher score under IEEE 754 totalOrder.
bool candidate_precedes(const bj::value& a, const bj::value& b);

}  // namespace brackmoor::core
