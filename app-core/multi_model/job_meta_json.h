// A subagent job's JSON form: the record as the registry file keeps it and
// as the models and the front end read it.
#pragma once

#include "app-core/core/core_names.h"

#include <boost/json/fwd.hpp>

namespace brackmoor::core {

struct SubagentJobSnapshot;

/// The job's members in their stated order: "id", "parentChatId",
/// "projectId", "chatId", "name", "status", "startedAt", "finishedAt",
/// "result", "resultTruncated", "resultCharacters", "error", "mode", "role",
/// "providerId", "providerName", "modelId", "modelName", "effort",
/// "assignment", "details"; an absent value is written as null. Null as a
/// whole when a text of the job (its details included) is not valid UTF-8,
/// which no JSON text can carry.
bj::value job_meta_to_value(const SubagentJobSnapshot& job);

}  // namespace brackmoor::core
