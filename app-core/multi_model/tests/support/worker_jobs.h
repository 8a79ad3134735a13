// A Multi-Model worker job as the registry would hand it out while it runs.
#pragma once

#include "app-core/core/subagent_service.h"

#include <string>
#include <utility>

namespace brackmoor::core::testing {

/// A secondary worker's job in chat "c1" of project "p1", running in worker
/// chat "w1" on "Coder Large" of "Acme Cloud" with high effort, assignment 1.
inline SubagentJobSnapshot worker_job(std::string id, std::string status) {
  SubagentJobSnapshot job;
  job.id = std::move(id);
  job.status = std::move(status);
  job.mode = "multi-model";
  job.name = "Secondary · Coder Large · Fix login";
  job.parent_chat_id = "c1";
  job.project_id = "p1";
  job.chat_id = "w1";
  job.started_at = "2026-01-01T00:00:00.000Z";
  job.role = "secondary";
  job.provider_id = "acme";
  job.provider_name = "Acme Cloud";
  job.model_id = "coder-l";
  job.model_name = "Coder Large";
  job.effort = "high";
  job.assignment = 1;
  return job;
}

}  // namespace brackmoor::core::testing
