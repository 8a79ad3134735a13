// Delegation's part in a Multi-Model turn: a primary that ends its response
// while its worker still runs waits for the worker host-side and is resumed
// with its report, at most three times before the worker is stopped; and a
// turn that failed or was cancelled stops its working workers at its end.
#pragma once

#include "app-core/core/turn_participant.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace brackmoor::core {

inline constexpr const char* kWaitingForWorkerTitle = "Waiting for secondary worker";
inline constexpr const char* kReviewingWorkerTitle = "Reviewing secondary result";
/// Review continuations of one response before a running worker is stopped.
inline constexpr std::uint32_t kMaxReviewContinuations = 3;
/// How long the turn's end waits for each stopped Multi-Model worker.
inline constexpr std::uint64_t kWorkerSettleWaitMs = 15000;

/// The user message that resumes the primary with a worker's report.
std::string review_continuation_prompt(const bj::value& report, std::uint32_t n);

/// Delegation's part in one turn; none for a turn without a Multi-Model pair.
std::optional<TurnPart> begin_worker_review(const TurnView& turn, const std::string& prompt);

}  // namespace brackmoor::core
