// The subagents as a unit: the front end's commands on a chat's subagent
// jobs, the delegation tools that a turn serves with the turn itself, and
// the review of a Multi-Model worker once the primary's rounds end.
#pragma once

#include "app-core/core/core_feature.h"
#include "app-core/core/unit.h"

namespace brackmoor::core {

/// "subagent-list" (served before the front end is ready), "subagent-detail"
/// and "subagent-stop"; the agent_ and worker tools of a turn and the
/// worker review (worker_review.h).
Unit subagents_unit();

/// The feature "subagents" among the engine's units.
CoreFeature subagents_feature();

}  // namespace brackmoor::core
