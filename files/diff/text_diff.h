// Line diffs of two versions of one text file: the added and removed line
// counts and a unified-diff patch, as stored with every recorded change.
#pragma once

#include "files/access/file_error.h"
#include "files/access/read_limited.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::files {

/// The outcome of comparing two texts.
struct TextDiff {
  std::string patch;            ///< the unified patch, headed by the separator and the two file lines
  std::uint64_t additions = 0;  ///< lines only in the new text
  std::uint64_t deletions = 0;  ///< lines only in the old text

  friend bool operator==(const TextDiff&, const TextDiff&) = default;
};

/// The step budget of one comparison; past it, ranges not yet split are
/// only trimmed at both ends and their middles count as removed and added.
inline constexpr std::uint64_t kDiffStepBudget = 60'000'000;
/// The cancel check is asked each time the step counter passes a multiple of this.
inline constexpr std::uint64_t kDiffCancelPollSteps = 1'000'000;

/// The lines of `text`: each ends just after its "\n"; a last piece without
/// one is a line too. Nothing is normalised ("\r\n" keeps its "\r"); an
/// empty text has no lines. The views point into `text`.
std::vector<std::string_view> split_text_lines(std::string_view text);

/// Compares `old_text` with `new_text` line by line (a missing text counts
/// as empty) and writes the patch for `path` with three lines of context.
/// The only failure is "Operation was cancelled." (Cancelled), asked once
/// before matching and then at every millionth step.
std::expected<TextDiff, FileError> diff_text_lines(std::string_view path, std::optional<std::string_view> old_text,
                                                   std::optional<std::string_view> new_text,
                                                   const CancelCheck& cancel);

}  // namespace brackmoor::files
