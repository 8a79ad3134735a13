/*
 * Checks path text by its characters alone and never looks at the file system, so a result says
 * nothing about links or whether the path exists. parse_file_path runs parse_relative_path and
 * adds one check; is_plain_component applies the name rules to a single name, without the UTF-8
 * test. join_components goes back to text and uses "/" whichever separator came in.
 */
#include "files/paths/relative_path.h"

#include "common/text/text.h"

namespace brackmoor::files {

namespace {

FileError relative_path_refusal() { return {kUseRelativePathText, FileErrorKind::PathRefused}; }

bool is_path_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::expected<RelativePath, FileError> parse_relative_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::unexpected(relative_path_refusal());
  if (!text.empty() && is_path_separator(text.front())) return std::unexpected(relative_path_refusal());

  RelativePath components;
  std::size_t start = 0;
  // The bound includes text.size() so that the part after a last separator is visited too. For
  // "a/" start runs 0, 2, 3: "a" is kept, the empty part at 2 is skipped, and 3 ends the loop.
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !is_path_separator(text[end])) ++end;
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(FileError{kPathTraversalText, FileErrorKind::PathRefused});
    if (part.find(':') != std::string_view::npos || !common::text::is_valid_utf8(part)) {
      return std::unexpected(relative_path_refusal());
    }
    components.emplace_back(part);
  }
  return components;
}

std::expected<RelativePath, FileError> parse_file_path(std::string_view text) {
  auto components = parse_relative_path(text);
  // A refusal from the parser passes through unchanged.
  if (components && components->empty()) {
    return std::unexpected(FileError{kProvideFilePathText, FileErrorKind::InvalidArgument});
  }
  return components;
}

bool is_plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  }
  return true;
}

std::string join_components(const RelativePath& components) {
  std::string joined;
  for (const auto& component : components) {
    if (!joined.empty()) joined += '/';
    joined += component;
  }
  return joined;
}

}  // namespace brackmoor::files
