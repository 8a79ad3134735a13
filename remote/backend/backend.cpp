/*
 * Turns each failure kind of the backend into the wire error a client receives.
 */
#include "remote/backend/backend.h"

namespace brackmoor::remote {

ApiError api_error_of(BackendErrorKind kind) noexcept {
  switch (kind) {
    case BackendErrorKind::NotFound:
      return errors::not_found;
    case BackendErrorKind::Forbidden:
      return errors::forbidden;
    case BackendErrorKind::Conflict:
      return errors::conflict;
    case BackendErrorKind::InvalidSelection:
      return errors::invalid_selection;
    case BackendErrorKind::BackendUnavailable:
      return errors::backend_unavailable;
    case BackendErrorKind::OutcomeUnknown:
      return errors::outcome_unknown;
    // Breaks out to share the final return, which also answers a value that matches no enumerator,
    // so a reply always exists.
    case BackendErrorKind::InternalError:
      break;
  }
  return errors::internal_error;
}

}  // namespace brackmoor::remote
