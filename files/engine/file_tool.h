// The file engine's entry point for the models' five file tools: the checks
// every call passes (stop, tool name, project folder, access, argument
// shape) and the hand-off to read_file, list_files, search_files,
// write_file or edit_file. Blocking: callers run it on the blocking pool.
#pragma once

#include "files/access/file_error.h"
#include "files/access/read_limited.h"
#include "files/saved_changes/file_change.h"

#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::files {

inline constexpr const char* kUnknownToolText = "Unknown tool.";
inline constexpr const char* kReadOnlyAccessText = "This chat has read-only access.";
inline constexpr const char* kApprovalRequiredText = "This change requires approval in the app.";
inline constexpr const char* kArgumentsNotObjectText = "Tool arguments must be an object.";

/// What a chat's access allows the writing tools; the values are fixed codes.
enum class ToolAccess : std::uint8_t {
  ReadOnly = 0,  ///< "read": writes and edits are refused
  Approval = 1,  ///< "ask": each write or edit needs the user's approval first
  Free = 2,      ///< "workspace" and "full": allowed without asking
};

/// What the file-tools provider hands the engine for one call.
struct FileToolContext {
  std::string project_folder;         ///< the chat's project folder; may be empty
  std::filesystem::path data_folder;  ///< the engine's data folder, home of "saved-changes"
  ToolAccess access = ToolAccess::ReadOnly;  ///< the chat's access
  bool approved = false;              ///< the user approved this very call (with Approval)
};

/// What a file tool gives back.
struct FileToolOutput {
  /// The recorded change of a write or edit; none for the reading tools.
  std::optional<FileChange> change;
  /// The JSON value returned to the model.
  boost::json::value result;
  /// The stop came just after a write or edit was committed; the change stands.
  bool cancelled_after_commit = false;
};

/// The five tools' names, written here once.
inline constexpr std::string_view kListFilesTool = "list_files";
inline constexpr std::string_view kReadFileTool = "read_file";
inline constexpr std::string_view kSearchFilesTool = "search_files";
inline constexpr std::string_view kWriteFileTool = "write_file";
inline constexpr std::string_view kEditFileTool = "edit_file";

/// One file tool: its name and whether it changes the project.
struct FileToolName {
  std::string_view name;
  bool writes = false;
};

/// The file tools, the reading ones first.
inline constexpr std::array<FileToolName, 5> kFileTools{{{kListFilesTool, false},
                                                         {kReadFileTool, false},
                                                         {kSearchFilesTool, false},
                                                         {kWriteFileTool, true},
                                                         {kEditFileTool, true}}};

/// The file tool of that name; none for any other name.
const FileToolName* find_file_tool(std::string_view name);

/// True for the names of kFileTools.
bool is_file_tool(std::string_view name);

/// Runs one file tool. Checks in order: a stop ("Operation was cancelled."),
/// the tool name ("Unknown tool."), the project folder ("Choose a project
/// folder first."), for write_file and edit_file the access ("This chat has
/// read-only access.", "This change requires approval in the app."), and
/// the arguments ("Tool arguments must be an object."); then the tool's own
/// refusals. Every failure is a FileError whose message is meant for the model.
std::expected<FileToolOutput, FileError> dispatch_file_tool(const FileToolContext& context, std::string_view tool,
                                                            const boost::json::value& arguments,
                                                            const CancelCheck& cancel);

/// dispatch_file_tool with the context given field by field.
std::expected<FileToolOutput, FileError> run_file_tool(std::string_view project_folder,
                                                       const std::filesystem::path& data_folder, bool approved,
                                                       ToolAccess access, std::string_view tool,
                                                       const boost::json::value& arguments, const CancelCheck& cancel);

}  // namespace brackmoor::files
