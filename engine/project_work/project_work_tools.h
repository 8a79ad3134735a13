// The models' eleven project_work_* tools as one tool family: the schema
// document's definitions, the access and approval checks of the destructive
// tools, one blocking task per store operation, the two verification tools
// over the command tools with their results saved as evidence, and the
// board's events after a change.
#pragma once

#include "app-core/core/approvals.h"
#include "app-core/core/tool_provider.h"
#include "common/errors/core_error.h"
#include "records/tool_evidence/fix_evidence.h"

#include <memory>
#include <string_view>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::records {
struct RecordStores;
}  // namespace brackmoor::records

namespace brackmoor::engine::project_work_unit {

namespace bj = boost::json;
using common::Result;
using common::async::Task;

inline constexpr std::string_view kReadOnlyChatText = "This chat has read-only access.";
inline constexpr std::string_view kInvalidAccessPolicyText = "Invalid chat access policy.";
using core::kUserDeclinedText;
inline constexpr std::string_view kDeleteNeedsRevisionText =
    "Deleting an Action Item requires its current positive expectedRevision.";
inline constexpr std::string_view kUnknownProjectWorkToolText = "Unknown project work tool.";
inline constexpr std::string_view kProjectWorkWorkerStoppedText = "Project work worker stopped.";
inline constexpr std::string_view kCheckEvidenceWorkerStoppedText = "Check evidence worker stopped.";

/// The tools' names in the order the family registers them.
inline constexpr std::string_view kProjectWorkToolNames[] = {
    "project_work_list",          "project_work_get",          "project_work_report",
    "project_work_create_report", "project_work_update",       "project_work_close_report",
    "project_work_reopen_report", "project_work_delete_report", "project_work_delete_item",
    "project_work_run_check",     "project_work_check_status"};

/// Whether a tool changes or removes records and so follows the chat's access policy.
bool is_destructive_project_work_tool(std::string_view name);

/// The reviewer record of a call: the provider's name (its id when the name
/// is blank), the model's "resolvedModel" text (else its id) and the access.
bj::object project_work_reviewer(const core::ToolCallContext& context);

/// The blocking body of one store operation (no access or approval checks:
/// the caller made them). Store refusals are Storage errors with their text.
Result<bj::value> dispatch_project_work_tool(std::string_view name, const bj::value& arguments,
                                             std::string_view chat_id, std::string_view project_id,
                                             const bj::object& reviewer, const core::CancelHandle& cancel,
                                             records::RecordStores& stores,
                                             const records::SavedResultLookup& lookup);

class ProjectWorkTools final : public core::ToolProvider {
 public:
  /// `command_tools` serves "run_command" and "command_status"; `blocking_pool`
  /// outlives every call.
  ProjectWorkTools(std::shared_ptr<records::RecordStores> stores, records::SavedResultLookup lookup,
                   std::shared_ptr<core::ToolProvider> command_tools, common::async::BlockingPool& blocking_pool);

  // core::ToolProvider
  /// The eleven definitions, the same for every scope.
  bj::array definitions(const core::ToolScope& scope) override;
  Task<Result<core::ToolOutcome>> call(std::string name, bj::value arguments, core::ToolCallContext context) override;

 private:
  /// A check: the command tool's answer, with its saved record.
  Task<Result<core::ToolOutcome>> run_check(std::string command_tool, bj::value arguments,
                                            core::ToolCallContext context);

  std::shared_ptr<records::RecordStores> stores_;
  records::SavedResultLookup lookup_;
  std::shared_ptr<core::ToolProvider> command_tools_;
  common::async::BlockingPool& blocking_pool_;
};

}  // namespace brackmoor::engine::project_work_unit
