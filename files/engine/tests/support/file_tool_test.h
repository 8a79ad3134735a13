// A fixture for file-tool tests: a scratch project, argument objects from
// JSON texts, and the error values the tools answer with.
#pragma once

#include "common/testing/json_text.h"
#include "files/access/file_error.h"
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

  ProjectDir dir;
};

/// The error a tool call should have failed with.
inline FileError file_error(FileErrorKind kind, std::string_view message) { return {std::string(message), kind}; }

}  // namespace brackmoor::files::testing
