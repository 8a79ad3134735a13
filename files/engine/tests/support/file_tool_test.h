// A fixture for file-tool tests: a scratch project, argument objects from
// JSON texts, and the error values the tools answer with.
#pragma once

#include "common/os/tests/temp_dir.h"
#include "common/testing/json_text.h"
#include "files/access/file_error.h"
#include "files/engine/file_tool.h"
#include "files/paths/tests/support/project_dir.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <expected>
#include <string_view>

namespace brackmoor::files::testing {

class FileToolTest : public ::testing::Test {
 protected:
  /// The project root as the dispatcher hands it to the tools.
  std::filesystem::path root() const { return dir.project(); }

  /// An argument object written as JSON.
  static boost::json::object args(std::string_view json) { return common::testing::parse(json).as_object(); }

  /// The engine's data folder; its "saved-changes" store holds the recorded texts.
  std::filesystem::path data_folder() const { return data_.path(); }

  /// Runs `tool` through the dispatcher on the project, arguments written as JSON.
  std::expected<FileToolOutput, FileError> call(std::string_view tool, std::string_view json,
                                                ToolAccess access = ToolAccess::Free, bool approved = false,
                                                const CancelCheck& cancel = {}) const {
    const FileToolContext context{dir.project().string(), data_folder(), access, approved};
    return dispatch_file_tool(context, tool, common::testing::parse(json), cancel);
  }

  /// Runs `tool` in a chat that may write, with arguments built by the test.
  std::expected<FileToolOutput, FileError> call_with(std::string_view tool, boost::json::object arguments,
                                                     const CancelCheck& cancel = {}) const {
    const FileToolContext context{dir.project().string(), data_folder(), ToolAccess::Free, false};
    return dispatch_file_tool(context, tool, boost::json::value(std::move(arguments)), cancel);
  }

  ProjectDir dir;

 private:
  common::os::testing::TempDir data_;
};

/// The error a tool call should have failed with.
inline FileError file_error(FileErrorKind kind, std::string_view message) { return {std::string(message), kind}; }

}  // namespace brackmoor::files::testing
