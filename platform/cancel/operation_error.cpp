/*
 * Picks the user's text by the error's kind, so a message stored with Cancelled or TimedOut is
 * never shown.
 */
#include "platform/cancel/operation_error.h"

namespace brackmoor::platform {

std::string operation_error_text(const OperationError& error) {
  // Without a default label, compilers can warn about a kind not listed.
  switch (error.kind) {
    case OperationErrorKind::Cancelled:
      return kOperationCancelledText;
    case OperationErrorKind::TimedOut:
      return kOperationTimedOutText;
    case OperationErrorKind::Invalid:
    case OperationErrorKind::Unavailable:
    case OperationErrorKind::Failed:
      break;
  }
  return error.message;
}

}  // namespace brackmoor::platform
