// Markdown skill files: an optional YAML metadata block between two "---"
// lines, then the instructions. Checking a submitted text and deriving the
// skill's name and description from it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/errors/core_error.h"

namespace brackmoor::core {

/// What a skill file says about itself.
struct SkillMetadata {
  std::string name;         ///< at most 100 characters
  std::string description;  ///< at most 350 characters

  friend bool operator==(const SkillMetadata&, const SkillMetadata&) = default;
};

/// Checks a Markdown skill text and derives its name and description.
///
/// The name comes from the metadata's `name`, else the first level-one
/// heading of the body, else `fallback_name`; the description from the
/// metadata's `description`, else the first non-empty body line without its
/// leading number signs, else "Custom project instructions". Every failure is
/// CoreError Invalid with a sentence for the user. No side effects; never
/// throws.
std::expected<SkillMetadata, common::CoreError> parse_skill_markdown(std::string_view text,
                                                                     std::string_view fallback_name);

}  // namespace brackmoor::core
