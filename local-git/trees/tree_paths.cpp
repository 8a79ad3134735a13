/*
 * Decides whether a string may serve as a relative path or as one component of it.
 * validate_relative_path tests the string as a whole, then hands each piece between slashes to
 * validate_path_component and returns the first error unchanged.
 */
#include "local-git/trees/tree_paths.h"

#include <fmt/format.h>

#include "common/text/text.h"
#include "common/text/control_characters.h"

namespace brackmoor::local_git {

namespace {
constexpr std::string_view kInvalidRelativePathText = "invalid relative Git path {}";
constexpr std::string_view kDriveQualifiedText = "drive-qualified paths are not supported";
constexpr std::string_view kInvalidComponentText = "invalid Git path component {}";

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Control characters are looked for in UTF-8 only; other bytes are no text.
bool has_forbidden_bytes(std::string_view text) {
  // The explicit length 2 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it.
  return !common::text::is_valid_utf8(text) ||
         text.find_first_of(std::string_view("\\\0", 2)) != std::string_view::npos ||
         common::text::has_control_character(text);
}
}  // namespace

std::expected<void, LocalGitError> validate_relative_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxRelativePath || path.front() == '/' || path.front() == '\\' ||
      has_forbidden_bytes(path)) {
    return std::unexpected(
        LocalGitError::invalid_input(fmt::format(fmt::runtime(kInvalidRelativePathText), path)));
  }
  // "C:" and "c:x" are refused here, while "ab:c" passes because its colon is not the second byte.
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
    return std::unexpected(LocalGitError::invalid_input(std::string(kDriveQualifiedText)));
  }
  std::string_view rest = path;
  for (;;) {
    const std::size_t slash = rest.find('/');
    // With no slash left, substr takes the whole remainder. "a//b" and "a/" both produce an empty
    // component, which is refused.
    if (auto valid = validate_path_component(rest.substr(0, slash)); !valid) return valid;
    if (slash == std::string_view::npos) return {};
    rest.remove_prefix(slash + 1);
  }
}

std::expected<void, LocalGitError> validate_path_component(std::string_view component) {
  if (component.empty() || component.size() > kMaxPathComponent || component == "." || component == ".." ||
      component.find('/') != std::string_view::npos || has_forbidden_bytes(component)) {
    return std::unexpected(
        LocalGitError::invalid_input(fmt::format(fmt::runtime(kInvalidComponentText), component)));
  }
  return {};
}

}  // namespace brackmoor::local_git
