// The path rules of file sets: relative, "/"-separated, no drive, no
// control characters, each component a plain name.
#pragma once

#include <expected>
#include <string_view>

#include "local-git/store/local_git_error.h"

namespace brackmoor::local_git {

/// Longest relative path in a file set.
inline constexpr std::size_t kMaxRelativePath = 4096;
/// Longest path component.
inline constexpr std::size_t kMaxPathComponent = 255;

/// A relative path of 1 to 4,096 bytes whose every component passes
/// validate_path_component.
std::expected<void, LocalGitError> validate_relative_path(std::string_view path);

/// One component: 1 to 255 bytes, not "." or "..", no "/", "\", NUL or control character.
std::expected<void, LocalGitError> validate_path_component(std::string_view component);

}  // namespace brackmoor::local_git
