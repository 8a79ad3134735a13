// Semantic versions (semver.org 2.0.0) as the shell's package information
// carries them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brackmoor::shell {

/// A parsed semantic version.
struct SemanticVersion {
  std::uint64_t major = 0;  ///< incompatible changes
  std::uint64_t minor = 0;  ///< compatible additions
  std::uint64_t patch = 0;  ///< compatible fixes
  std::string pre_release;  ///< the identifiers after "-", empty for none
  std::string build;        ///< the metadata after "+", empty for none
  bool operator==(const SemanticVersion&) const = default;
};

/// Parses `text`; the error names what is wrong ("unexpected character '.'
/// while parsing patch version number").
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);

}  // namespace brackmoor::shell
