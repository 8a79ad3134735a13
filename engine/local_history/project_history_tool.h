// The model tool "project_history": the five history actions of the chat's
// project through the checked local history entry. A read-only chat may
// look but not record a checkpoint; an "ask" chat needs no approval.
#pragma once

#include "app-core/core/tool_provider.h"
#include "engine/local_history/local_history_service.h"

namespace brackmoor::engine::local_history_unit {

inline constexpr const char* kProjectHistoryTool = "project_history";
inline constexpr const char* kReadOnlyCheckpointText = "Read-only chats cannot create checkpoints.";

/// The tool's one definition.
bj::object project_history_definition();

/// The tool over the shared service.
class ProjectHistoryTool final : public core::ToolProvider {
 public:
  explicit ProjectHistoryTool(LocalHistoryHandle service) : service_(std::move(service)) {}

  // core::ToolProvider
  bj::array definitions(const core::ToolScope& scope) override;
  /// A cancelled call, an action outside the tool's five and a checkpoint
  /// from a read-only chat are refused before anything is opened.
  Task<Result<core::ToolOutcome>> call(std::string name, bj::value arguments, core::ToolCallContext context) override;

 private:
  LocalHistoryHandle service_;
};

}  // namespace brackmoor::engine::local_history_unit
