/*
 * Gates every file tool call and routes it to the function that does the work. run_file_tool packs
 * its parameters into a context and calls dispatch_file_tool, which returns at the first failed
 * check, so a tool runs only with a known name, an opened root, sufficient access and an argument
 * object. Reading tools yield a bare JSON value that is wrapped here; writing tools build their
 * own output, including the change.
 */
#include "files/engine/file_tool.h"

#include "files/engine/reading_tools.h"
#include "files/engine/writing_tools.h"
#include "files/paths/project_root.h"

#include <boost/json/object.hpp>

namespace brackmoor::files {

namespace {

/// A reading tool's answer as a tool output: no change.
std::expected<FileToolOutput, FileError> read_only_output(std::expected<boost::json::value, FileError> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return FileToolOutput{std::nullopt, std::move(*result), false};
}

}  // namespace

// The result points into the constant kFileTools table, so it stays valid for the whole run and is
// not the caller's to free.
const FileToolName* find_file_tool(std::string_view name) {
  for (const FileToolName& tool : kFileTools) {
    if (name == tool.name) return &tool;
  }
  return nullptr;
}

bool is_file_tool(std::string_view name) { return find_file_tool(name) != nullptr; }

std::expected<FileToolOutput, FileError> dispatch_file_tool(const FileToolContext& context, std::string_view tool,
                                                            const boost::json::value& arguments,
                                                            const CancelCheck& cancel) {
  if (auto stop = check_cancelled(cancel); !stop) return std::unexpected(std::move(stop.error()));
  const FileToolName* named = find_file_tool(tool);
  if (named == nullptr) return std::unexpected(FileError{kUnknownToolText, FileErrorKind::UnknownTool});
  // The root is opened before access is looked at, so a folder error wins over an access refusal.
  auto root = open_project_root(context.project_folder);
  if (!root) return std::unexpected(std::move(root.error()));

  const bool writes = named->writes;
  if (writes && context.access == ToolAccess::ReadOnly) {
    return std::unexpected(FileError{kReadOnlyAccessText, FileErrorKind::NotPermitted});
  }
  // The approved flag counts only under Approval: ReadOnly was refused above even with it set, and
  // Free passes without it.
  if (writes && context.access == ToolAccess::Approval && !context.approved) {
    return std::unexpected(FileError{kApprovalRequiredText, FileErrorKind::ApprovalNeeded});
  }
  if (!arguments.is_object()) {
    return std::unexpected(FileError{kArgumentsNotObjectText, FileErrorKind::InvalidArgument});
  }
  const boost::json::object& object = arguments.get_object();

  if (tool == kReadFileTool) return read_only_output(read_file_tool(*root, object, cancel));
  if (tool == kListFilesTool) return read_only_output(list_files_tool(*root, object, cancel));
  if (tool == kSearchFilesTool) return read_only_output(search_files_tool(*root, object, cancel));
  if (tool == kWriteFileTool) return write_file_tool(context.data_folder, *root, object, cancel);
  // The name is known to be in kFileTools, so only edit_file is left here. A tool added to that
  // table needs its own branch above, or its calls would end up in this one.
  return edit_file_tool(context.data_folder, *root, object, cancel);
}

std::expected<FileToolOutput, FileError> run_file_tool(std::string_view project_folder,
                                                       const std::filesystem::path& data_folder, bool approved,
                                                       ToolAccess access, std::string_view tool,
                                                       const boost::json::value& arguments, const CancelCheck& cancel) {
  // Access comes before approved here, the reverse of the parameter order, because the members are
  // filled in declaration order.
  const FileToolContext context{std::string(project_folder), data_folder, access, approved};
  return dispatch_file_tool(context, tool, arguments, cancel);
}

}  // namespace brackmoor::files
