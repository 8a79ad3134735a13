// Whether a path that Claude Code's own file tools name stays inside the
// project folder, links resolved, and whether a Glob pattern climbs out.
// Only the file system is consulted; nothing is cached between calls.
#pragma once

#include <filesystem>
#include <string_view>

namespace brackmoor::providers {

/// Longest path text that is tested at all; a longer one is refused.
inline constexpr std::size_t kMaxConfinedPathBytes = 4096;

/// True when `path` must be refused: it leaves the canonical form of `root`,
/// also through a link, or the root cannot be resolved. Relative paths are
/// joined to the root; an absolute one must exist when `must_exist` is set
/// (the read tools), else it is judged by its nearest existing ancestor.
bool path_escapes_project(const std::filesystem::path& root, std::string_view path, bool must_exist);

/// True when a Glob pattern is absolute, or climbs with a ".." segment once
/// every backslash is read as "/".
bool glob_pattern_escapes(std::string_view pattern);

/// `path` with "." and empty components dropped and each ".." folding the
/// component before it (nothing above the root); the file system is not read.
std::filesystem::path normalize_path_lexically(const std::filesystem::path& path);

/// Whether one of the pieces of `text` split at every "/" is exactly "..".
bool has_parent_segment(std::string_view text);

}  // namespace brackmoor::providers
