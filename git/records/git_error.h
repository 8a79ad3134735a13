// The one error of the Git layer: a fixed sentence, a cancellation or a
// time-out, and how the engine's entries turn it into their own error.
#pragma once

#include "common/errors/core_error.h"

#include <expected>
#include <string>
#include <utility>

namespace brackmoor::git {

inline constexpr const char* kGitCancelledText = "Git operation cancelled.";
inline constexpr const char* kGitTimedOutText = "Git provider request timed out.";

struct GitError {
  enum class Kind { Failed, Cancelled, TimedOut };
  Kind kind = Kind::Failed;
  /// The sentence of a Failed error.
  std::string text;

  static GitError failed(std::string text) { return GitError{Kind::Failed, std::move(text)}; }
  static GitError cancelled() { return GitError{Kind::Cancelled, {}}; }
  static GitError timed_out() { return GitError{Kind::TimedOut, {}}; }

  /// What the user reads.
  std::string display() const;
  bool operator==(const GitError&) const = default;
};

template <class T>
using GitResult = std::expected<T, GitError>;
using GitStatus = std::expected<void, GitError>;

/// The failure as a GitResult of any type.
inline std::unexpected<GitError> git_failure(std::string text) { return std::unexpected(GitError::failed(std::move(text))); }

/// Cancelled stays Cancelled with "Git operation cancelled."; everything
/// else is a Service error with the display text.
common::CoreError git_error_to_user_error(const GitError& error);

}  // namespace brackmoor::git
