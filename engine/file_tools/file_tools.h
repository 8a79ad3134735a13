// The models' five file tools as a tool family: their definitions, the
// chat's access, the user's approval of a change, and the hand-off of the
// work to the file engine on the blocking pool.
#pragma once

#include "app-core/core/approvals.h"
#include "app-core/core/tool_provider.h"
#include "common/errors/core_error.h"
#include "files/engine/file_tool.h"

#include <filesystem>
#include <optional>
#include <string_view>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::engine::file_tools_unit {

namespace bj = boost::json;
using common::Result;
using common::async::Task;

inline constexpr const char* kUnknownFilesystemToolText = "Unknown filesystem tool.";
inline constexpr const char* kInvalidAccessPolicyText = "Invalid chat access policy.";
using core::kUserDeclinedText;
inline constexpr const char* kFilesystemWorkerStoppedText = "Filesystem worker stopped unexpectedly.";

/// The file engine's access code for a chat's access text: "read",
/// "ask", "workspace" or "full"; none for any other text.
std::optional<files::ToolAccess> file_tool_access(std::string_view access);

/// The five tools of files::kFileTools.
class FileToolProvider final : public core::ToolProvider {
 public:
  /// Works on `data_folder`'s saved-changes store and runs the file work
  /// on `blocking_pool`, which must outlive every call.
  FileToolProvider(std::filesystem::path data_folder, common::async::BlockingPool& blocking_pool);

  // core::ToolProvider
  /// The five definitions, the same for every scope.
  bj::array definitions(const core::ToolScope& scope) override;
  /// Checks the name and the chat's access, asks the user to approve a
  /// write or edit of an "ask" chat, and runs the tool; a change is sent as
  /// a "file-change" event before the result is returned.
  Task<Result<core::ToolOutcome>> call(std::string name, bj::value arguments, core::ToolCallContext context) override;

 private:
  std::filesystem::path data_folder_;
  common::async::BlockingPool& blocking_pool_;
};

}  // namespace brackmoor::engine::file_tools_unit
