// Test data kept beside the tests in the source tree.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace brackmoor::common::testing {

/// `path` (as __FILE__ gives it: relative to the source folder, since the
/// build maps that folder away) under the source folder that ctest names in
/// BRACKMOOR_SOURCE_DIR; under the working folder when run by hand.
inline std::filesystem::path source_file(std::string_view path) {
  const std::filesystem::path relative(path);
  if (relative.is_absolute()) return relative;
  const char* root = std::getenv("BRACKMOOR_SOURCE_DIR");
  return root && *root ? std::filesystem::path(root) / relative : relative;
}

}  // namespace brackmoor::common::testing
