/*
 * Turns a GitError into the sentence shown to the user and into a CoreError.
 */
#include "git/records/git_error.h"

namespace brackmoor::git {

std::string GitError::display() const {
  switch (kind) {
    case Kind::Cancelled:
      return kGitCancelledText;
    case Kind::TimedOut:
      return kGitTimedOutText;
    case Kind::Failed:
      // Only this kind carries its own text; the others have fixed sentences.
      break;
  }
  return text;
}

common::CoreError git_error_to_user_error(const GitError& error) {
  if (error.kind == GitError::Kind::Cancelled) return common::CoreError::cancelled(kGitCancelledText);
  return common::CoreError::service(error.display());
}

}  // namespace brackmoor::git
