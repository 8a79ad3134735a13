// The run of every delegated job, subagent or Multi-Model worker: one turn
// in the job's child chat, its outcome, and its file changes copied to the
// parent's message.
#pragma once

#include "app-core/core/core_names.h"
#include "app-core/core/subagent_service.h"

#include <cstddef>
#include <memory>

namespace brackmoor::core {

class AppCore;

inline constexpr const char* kSubagentPreamble =
    "You are a subagent completing one bounded task for the parent chat. Follow the same project preferences and "
    "access restrictions. You cannot delegate further or control the browser. Coordinate by staying within the files "
    "assigned below; use guarded edits. Poll command jobs and verify results before finishing. Background commands "
    "still running when this task ends will be stopped. Give a concise result, changed paths, tests and remaining "
    "limitations.\n\n";
inline constexpr const char* kDelegatedChatUnavailableText = "Delegated chat is unavailable.";
inline constexpr const char* kNoTextSummaryText = "Task completed without a text summary. Review its activity.";

/// Runs one turn in the job's child chat and forms the job's outcome; never
/// fails (every problem is a failed outcome).
Task<SubagentOutcome> run_worker_assignment(std::shared_ptr<AppCore> core, SubagentRun run, CancelHandle scope);

/// The runner the subagent service calls for a job, holding the core.
SubagentRunner box_worker_launcher(std::shared_ptr<AppCore> core);

/// Copies the file changes of the child chat's messages from `start` on into
/// the parent's message, each with a new id and the job's name, and sends a
/// "file-change" event for each once the core lock is released.
void finish_worker_assignment(AppCore& core, const SubagentRun& run, std::size_t start);

}  // namespace brackmoor::core
